#include "kernels/anomaly_scores.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace vk {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Running sums of the valid entries, shifted by the first valid value so that
// sums of squares keep their precision: entry i covers rows 0 .. i-1.
struct RunningSums {
    std::vector<double> s1, s2;
    std::vector<int64_t> cnt;
    double shift = 0.0;

    RunningSums(const double* e, int64_t n) : s1(n + 1), s2(n + 1), cnt(n + 1) {
        for (int64_t i = 0; i < n; ++i)
            if (!std::isnan(e[i])) {
                shift = e[i];
                break;
            }
        for (int64_t i = 0; i < n; ++i) {
            const double v = e[i] - shift;
            const bool ok = !std::isnan(v);
            s1[i + 1] = s1[i] + (ok ? v : 0.0);
            s2[i + 1] = s2[i] + (ok ? v * v : 0.0);
            cnt[i + 1] = cnt[i] + (ok ? 1 : 0);
        }
    }

    // Rows [a, b): count, mean (shifted) and sum of squared deviations.
    struct Block {
        int64_t k;
        double mean, ss;
    };
    Block block(int64_t a, int64_t b) const {
        const int64_t k = cnt[b] - cnt[a];
        if (k == 0) return {0, kNaN, kNaN};
        const double m = (s1[b] - s1[a]) / double(k);
        const double ss = std::max(0.0, (s2[b] - s2[a]) - double(k) * m * m);
        return {k, m, ss};
    }
    // Sum over rows [a, b) of (v - c)^2 for a shifted centre c.
    double squares_about(int64_t a, int64_t b, double c) const {
        const double k = double(cnt[b] - cnt[a]);
        return std::max(0.0, (s2[b] - s2[a]) - 2.0 * c * (s1[b] - s1[a]) + k * c * c);
    }
};

// x / scale where scale may be 0: 0 / 0 is 0, anything else infinite.
double ratio(double x, double scale) {
    if (scale > 0.0) return x / scale;
    return x == 0.0 ? 0.0 : kInf;
}

template <class F>
void sliding(const double* e, int64_t n, int64_t w, F&& row) {
    RunningSums rs(e, n);
    for (int64_t i = 0; i < n; ++i) row(i, rs);
}

}  // namespace

void chi_square_scores(const double* e, int64_t n, int64_t w, const double* thr, double* score, double* threshold) {
    sliding(e, n, w, [&](int64_t i, const RunningSums& rs) {
        const int64_t a = std::max<int64_t>(0, i - w + 1);
        const auto ref = rs.block(0, a);
        const int64_t k = rs.cnt[i + 1] - rs.cnt[a];
        threshold[i] = double(k) + thr[i] * std::sqrt(2.0 * double(k));
        if (std::isnan(e[i]) || ref.k < 2) {
            score[i] = kNaN;
            return;
        }
        const double var = ref.ss / double(ref.k - 1);
        score[i] = ratio(rs.squares_about(a, i + 1, ref.mean), var);
    });
}

void q_scores(const double* e, int64_t n, int64_t w, const double* thr, double* score, double* threshold) {
    sliding(e, n, w, [&](int64_t i, const RunningSums& rs) {
        const int64_t a = std::max<int64_t>(0, i - w + 1);
        const auto ref = rs.block(0, a);
        const auto win = rs.block(a, i + 1);
        threshold[i] = thr[i];
        if (std::isnan(e[i]) || ref.k < 2) {
            score[i] = kNaN;
            return;
        }
        const double sd = std::sqrt(ref.ss / double(ref.k - 1) / double(win.k));
        const double z = ratio(std::fabs(win.mean - ref.mean), sd);
        const double tail = std::erfc(z / std::sqrt(2.0));
        score[i] = tail > 0.0 ? -std::log10(tail) : kInf;
    });
}

void window_scores(const double* e, int64_t n, int64_t w, const double* thr, double* score, double* threshold) {
    sliding(e, n, w, [&](int64_t i, const RunningSums& rs) {
        const auto prev = rs.block(std::max<int64_t>(0, i - w), i);
        threshold[i] = thr[i];
        if (std::isnan(e[i]) || prev.k < 2) {
            score[i] = kNaN;
            return;
        }
        const double sd = std::sqrt(prev.ss / double(prev.k - 1));
        score[i] = ratio(std::fabs((e[i] - rs.shift) - prev.mean), sd);
    });
}

void adaptive_window_scores(const double* e, int64_t n, int64_t w, const double* thr, double* score,
                            double* threshold) {
    const double alpha = 2.0 / (double(w) + 1.0);
    double m = 0.0, v = 0.0;
    int64_t seen = 0;
    for (int64_t i = 0; i < n; ++i) {
        const bool warm = seen >= w;
        threshold[i] = warm ? thr[i] * std::sqrt(v) : kNaN;
        if (std::isnan(e[i])) {
            score[i] = kNaN;
            continue;
        }
        score[i] = warm ? std::fabs(e[i] - m) : kNaN;
        if (seen == 0) {
            m = e[i];
        } else {
            const double d = e[i] - m;
            m += alpha * d;
            v = (1.0 - alpha) * (v + alpha * d * d);
        }
        ++seen;
    }
}

std::vector<Interval> contextual_intervals(const double* e, int64_t n, int64_t w, const double* thr) {
    std::vector<double> score(static_cast<size_t>(n)), threshold(static_cast<size_t>(n));
    window_scores(e, n, w, thr, score.data(), threshold.data());
    std::vector<Interval> out;
    for (int64_t i = 0; i < n; ++i) {
        if (!(score[i] > threshold[i])) continue;
        if (!out.empty() && out.back().end == i - 1) {
            out.back().end = i;
            out.back().value = std::max(out.back().value, score[i]);
        } else {
            out.push_back({i, i, score[i]});
        }
    }
    return out;
}

}  // namespace vk
