#include "kernels/anomaly_scores.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace vk {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Count, mean and sum of squared deviations of the valid entries of a run of
// rows. The mean is held as an anchor (one of the run's own values) plus the
// mean offset from it, so runs far from zero keep the precision of their
// spread: every sum below is over offsets from a value of the same run.
struct Stats {
    int64_t k = 0;
    double anchor = 0.0, mu = 0.0, m2 = 0.0;
};

// Difference of the means, b minus a.
double mean_gap(const Stats& a, const Stats& b) { return (b.anchor - a.anchor) + (b.mu - a.mu); }

// Two runs as one (the pairwise update of mean and squared deviations: every
// term is positive, so nothing cancels).
Stats merge(const Stats& a, const Stats& b) {
    if (a.k == 0) return b;
    if (b.k == 0) return a;
    const double inv = 1.0 / double(a.k + b.k);
    const double d = mean_gap(a, b);
    return {a.k + b.k, a.anchor, a.mu + d * (double(b.k) * inv), a.m2 + b.m2 + d * d * (double(a.k) * double(b.k) * inv)};
}

// Windowed statistics of a series in O(n) whatever the window w, without
// running sums over the whole series (whose cancellation loses the spread
// of a window after a large change of level). The rows are cut into blocks
// of L = min(w, n) rows; a window of at most w rows that ends in block j is
// a head of block j, or a tail of block j - 1 and a head of block j. Within
// each block, sums of offsets are kept from its start forwards and from its
// end backwards, each anchored at the first valid value met, which belongs
// to every head (tail) that holds a value. As the anchor is a value of the
// run, the run's sum of squared offsets is at most (k + 1) times its sum of
// squared deviations, so the deviations come out with a relative error of a
// few k^2 ulps whatever the level. The blocks are walked in order with the
// sums of the current and the previous block only, so the memory stays
// O(L) and in cache.
class BlockedSums {
public:
    BlockedSums(const double* e, int64_t n, int64_t w)
        : e_(e), n_(n), L_(std::max<int64_t>(1, std::min(w, n))), head_(L_ + 1), prev_head_(L_ + 1), prev_tail_(L_ + 1) {}

    // Calls row(i) for every row in order. While row i is handled, range(a, b)
    // answers for b = i or i + 1 and prefix(a) for a <= i + 1 with a = 0 or
    // a > i + 1 - L.
    template <class F>
    void rows(F&& row) {
        for (c_ = 0; c_ < n_; c_ += L_) {
            const int64_t end = std::min(n_, c_ + L_);
            if (c_ > 0) {
                // The block before the previous one joins the rows before.
                before_prev_ = merge(before_prev_, from(prev_head_[L_], prev_head_anchor_));
                std::swap(head_, prev_head_);
                prev_head_anchor_ = head_anchor_;
                sweep_tail(c_ - L_, c_);
            }
            sweep_head(c_, end);
            for (int64_t i = c_; i < end; ++i) row(i);
        }
    }

    // Rows [a, b) with b - a <= w and a = max(0, b - w).
    Stats range(int64_t a, int64_t b) const {
        if (b <= c_) return b == c_ && c_ > 0 && a < b ? from(prev_head_[L_], prev_head_anchor_) : Stats{};
        Sums h = head_[b - c_];
        double anchor = head_anchor_;
        if (a < c_) {
            const Sums& t = prev_tail_[a - (c_ - L_)];
            if (t.k > 0) {
                // The head's offsets moved onto the tail's anchor, a value of
                // the window too, so the merged sums keep the same bound.
                const double g = anchor - tail_anchor_;
                const double k = double(h.k);
                h = {t.s1 + h.s1 + k * g, t.s2 + h.s2 + g * (2.0 * h.s1 + k * g), t.k + h.k};
                anchor = tail_anchor_;
            }
        }
        return from(h, anchor);
    }

    // Rows [0, a).
    Stats prefix(int64_t a) const {
        if (a <= 0) return {};
        if (a > c_) return merge(merge(before_prev_, from(prev_head_[L_], prev_head_anchor_)), from(head_[a - c_], head_anchor_));
        return merge(before_prev_, from(prev_head_[a - (c_ - L_)], prev_head_anchor_));
    }

private:
    struct Sums {
        double s1 = 0.0, s2 = 0.0;
        int64_t k = 0;
    };

    static Stats from(const Sums& s, double anchor) {
        if (s.k == 0) return {};
        const double mu = s.s1 / double(s.k);
        return {s.k, anchor, mu, std::max(0.0, s.s2 - s.s1 * mu)};
    }

    // head_[t]: rows [c, c + t).
    void sweep_head(int64_t c, int64_t end) {
        double anchor = kNaN, s1 = 0.0, s2 = 0.0;
        int64_t k = 0;
        head_[0] = {};
        for (int64_t i = c; i < end; ++i) {
            const double x = e_[i];
            if (!std::isnan(x)) {
                if (k == 0) anchor = x;
                const double v = x - anchor;
                s1 += v, s2 += v * v, ++k;
            }
            head_[i + 1 - c] = {s1, s2, k};
        }
        head_anchor_ = anchor;
    }

    // prev_tail_[t]: rows [c + t, end).
    void sweep_tail(int64_t c, int64_t end) {
        double anchor = kNaN, s1 = 0.0, s2 = 0.0;
        int64_t k = 0;
        for (int64_t i = end - 1; i >= c; --i) {
            const double x = e_[i];
            if (!std::isnan(x)) {
                if (k == 0) anchor = x;
                const double v = x - anchor;
                s1 += v, s2 += v * v, ++k;
            }
            prev_tail_[i - c] = {s1, s2, k};
        }
        tail_anchor_ = anchor;
    }

    const double* e_;
    int64_t n_, L_;
    int64_t c_ = 0;  // start of the current block
    std::vector<Sums> head_, prev_head_, prev_tail_;
    double head_anchor_ = kNaN, prev_head_anchor_ = kNaN, tail_anchor_ = kNaN;
    Stats before_prev_;  // rows [0, start of the previous block)
};

// x / scale where scale may be 0: 0 / 0 is 0, anything else infinite.
double ratio(double x, double scale) {
    if (scale > 0.0) return x / scale;
    return x == 0.0 ? 0.0 : kInf;
}

}  // namespace

void chi_square_scores(const double* e, int64_t n, int64_t w, const double* thr, double* score, double* threshold) {
    BlockedSums bs(e, n, w);
    bs.rows([&](int64_t i) {
        const int64_t a = std::max<int64_t>(0, i - w + 1);
        const Stats ref = bs.prefix(a), win = bs.range(a, i + 1);
        threshold[i] = double(win.k) + thr[i] * std::sqrt(2.0 * double(win.k));
        if (std::isnan(e[i]) || ref.k < 2) {
            score[i] = kNaN;
            return;
        }
        // Squared deviations of the window about the reference mean.
        const double d = mean_gap(ref, win);
        const double var = ref.m2 / double(ref.k - 1);
        score[i] = ratio(win.m2 + double(win.k) * d * d, var);
    });
}

void q_scores(const double* e, int64_t n, int64_t w, const double* thr, double* score, double* threshold) {
    BlockedSums bs(e, n, w);
    bs.rows([&](int64_t i) {
        const int64_t a = std::max<int64_t>(0, i - w + 1);
        threshold[i] = thr[i];
        if (std::isnan(e[i])) {
            score[i] = kNaN;
            return;
        }
        const Stats ref = bs.prefix(a);
        if (ref.k < 2) {
            score[i] = kNaN;
            return;
        }
        const Stats win = bs.range(a, i + 1);
        const double sd = std::sqrt(ref.m2 / double(ref.k - 1) / double(win.k));
        const double z = ratio(std::fabs(mean_gap(ref, win)), sd);
        const double tail = std::erfc(z / std::sqrt(2.0));
        score[i] = tail > 0.0 ? -std::log10(tail) : kInf;
    });
}

void window_scores(const double* e, int64_t n, int64_t w, const double* thr, double* score, double* threshold) {
    BlockedSums bs(e, n, w);
    bs.rows([&](int64_t i) {
        threshold[i] = thr[i];
        if (std::isnan(e[i])) {
            score[i] = kNaN;
            return;
        }
        const Stats prev = bs.range(std::max<int64_t>(0, i - w), i);
        if (prev.k < 2) {
            score[i] = kNaN;
            return;
        }
        const double sd = std::sqrt(prev.m2 / double(prev.k - 1));
        score[i] = ratio(std::fabs((e[i] - prev.anchor) - prev.mu), sd);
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
