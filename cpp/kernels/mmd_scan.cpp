// RBF-kernel MMD sums of the alert-window search (see mmd_scan.hpp).
//
// The query rows of all sets are first reduced to the distinct ones, and each
// set to counts of them (SetPlan): the drops of one query window share all
// but one row, so a drop's sums are the sums over all alerts less those of the
// dropped one. The cross sums are formed group by group: consecutive windows
// (in the order of their first row) whose rows span at most kGroupRows rows
// share one group. For a group, the rows it spans are transposed once; the
// products of every distinct query row with every group row are computed in
// register tiles (8 x 16 with AVX-512, 4 x 8 with AVX2), chunk by chunk of
// rows, turned into kernel values and added into columns (one per row a drop
// lacks, one for the total, one per set summed directly); each window then
// adds up the rows of column sums it holds, in order. Window self-terms come
// from the pairs at most the longest window apart, summed along diagonals.
// The widest instruction set the processor offers is chosen at run time (the
// variable VELMAR_MMD_KERNEL=avx2|portable asks for a narrower one); the
// portable path computes the same sums with scalar loops and std::exp. The
// AVX2 and AVX-512 paths are in mmd_scan_x86.cpp (mmd_scan_paths.hpp).
#include "mmd_scan.hpp"

#include "mmd_scan_paths.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <unordered_map>
#include <vector>

namespace vk {
namespace {

constexpr int64_t kGroupRows = 1024;     // rows spanned by one group of windows
constexpr int64_t kPanelRows = 32;       // query rows per panel (kept in L1 with one column block)
constexpr int64_t kChunkRows = 64;       // database rows whose kernel values are formed at once

// ------------------------------------------------------------------ portable

void dot_panel_scalar(const double* A, int64_t rows, int64_t d, const double* Bt, int64_t ldb, int64_t cols,
                      double* out, int64_t ldo) {
    for (int64_t r = 0; r < rows; ++r) {
        double* o = out + r * ldo;
        std::fill(o, o + cols, 0.0);
        const double* a = A + r * d;
        for (int64_t k = 0; k < d; ++k) {
            const double ak = a[k];
            const double* b = Bt + k * ldb;
            for (int64_t j = 0; j < cols; ++j) o[j] += ak * b[j];
        }
    }
}

// acc[j] += exp(-gamma * max(0, an + bn[j] - 2 dots[j]))
void kernel_add_scalar(const double* dots, double an, const double* bn, int64_t cols, double gamma, double* acc) {
    for (int64_t j = 0; j < cols; ++j) {
        double dist = an + bn[j] - 2.0 * dots[j];
        if (dist < 0.0) dist = 0.0;
        acc[j] += std::exp(-gamma * dist);
    }
}

void kernel_store_scalar(const double* dots, double an, const double* bn, int64_t cols, double gamma, double* out) {
    for (int64_t j = 0; j < cols; ++j) {
        double dist = an + bn[j] - 2.0 * dots[j];
        if (dist < 0.0) dist = 0.0;
        out[j] = std::exp(-gamma * dist);
    }
}

}  // namespace

// out[c] = sum of rows[r * ld + c] over r = 0 .. n - 1, added in that order on
// every path (so equal rows give equal sums wherever they lie). The wide paths
// take their last columns through it.
void add_rows_scalar(const double* rows, int64_t ld, int64_t n, int64_t width, double* out) {
    for (int64_t c0 = 0; c0 < width; c0 += 16) {
        const int64_t cw = std::min<int64_t>(16, width - c0);
        double acc[16] = {0.0};
        for (int64_t r = 0; r < n; ++r) {
            const double* row = rows + r * ld + c0;
            for (int64_t c = 0; c < cw; ++c) acc[c] += row[c];
        }
        std::copy(acc, acc + cw, out + c0);
    }
}

namespace {

// Sum of x[0 .. n) in four interleaved running sums, then (s0 + s1) + (s2 + s3)
// and the tail: the same order for every call of the same length.
inline double ordered_sum(const double* x, int64_t n) {
    double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
    int64_t i = 0;
    for (; i + 4 <= n; i += 4) s0 += x[i], s1 += x[i + 1], s2 += x[i + 2], s3 += x[i + 3];
    double s = (s0 + s1) + (s2 + s3);
    for (; i < n; ++i) s += x[i];
    return s;
}

// The cost model of a window scan on one instruction set
// (rbf_window_distances_cost_ns), in ns per unit: products, kernel values,
// window-sum additions, per window and set, per row and width, per row; tile:
// query rows per product tile.
struct Cost {
    double product, kernel, window_sum, window_set, row_width, row;
    int64_t tile;
};

struct Ops {
    void (*dot_panel)(const double*, int64_t, int64_t, const double*, int64_t, int64_t, double*, int64_t);
    void (*kernel_add)(const double*, double, const double*, int64_t, double, double*);
    void (*kernel_store)(const double*, double, const double*, int64_t, double, double*);
    void (*add_rows)(const double*, int64_t, int64_t, int64_t, double*);
    Cost cost;
};

const Ops& ops(MmdPath path) {
#ifdef VK_MMD_X86
    static const Ops wide{dot_panel_avx512, kernel_add_avx512, kernel_store_avx512, add_rows_avx512,
                          {0.045, 0.84, 0.10, 5.4, 1.3, 30.0, 8}};
    static const Ops fast{dot_panel_avx2, kernel_add_avx2, kernel_store_avx2, add_rows_avx2,
                          {0.0625, 1.82, 0.081, 4.7, 1.5, 73.0, 4}};
    if (path == MmdPath::widest && has_avx512() && has_avx2()) return wide;
    if (path != MmdPath::portable && has_avx2()) return fast;
#else
    (void)path;
#endif
    static const Ops portable{dot_panel_scalar, kernel_add_scalar, kernel_store_scalar, add_rows_scalar,
                              {0.265, 4.3, 0.19, 4.7, 1.55, 52.0, 4}};
    return portable;
}

inline double sq_norm(const double* x, int64_t d) {
    double s = 0.0;
    for (int64_t k = 0; k < d; ++k) s += x[k] * x[k];
    return s;
}

inline double sq_dist(const double* x, const double* y, int64_t d) {
    double s = 0.0;
    for (int64_t k = 0; k < d; ++k) {
        const double t = x[k] - y[k];
        s += t * t;
    }
    return s;
}

// One group of windows: rows [r0, r1) of E; windows idx[0..count).
struct Group {
    int64_t r0, r1;
    std::vector<int64_t> windows;
};

using Terms = std::vector<std::pair<int64_t, double>>;  // (distinct row, weight), ascending rows

// Query sets that share rows (the search's drops: each set is one query
// window with one alert left out). The rows of all sets are reduced to the
// distinct ones (equal bit for bit), and each set becomes the counts of the
// distinct rows it holds. `full` is the multiset F that holds every distinct
// row as often as the set that holds it most (0 for rows kept out of it). A
// set that holds most of F is summed as the sum over F less the sum over its
// deficit F - c ("complement" sets); the others are summed directly. So each
// kernel value of a distinct row is formed once, and a set that lacks one row
// of F costs one subtraction. Kernel values lie in [0, 1] when every gamma is
// >= 0, so the subtraction adds no more than the rounding of the total; with
// a negative or NaN gamma, and for rows of non-finite norm, sets are summed
// directly. A total that comes out NaN is never subtracted from: the sets it
// serves are then summed directly.
struct SetPlan {
    int64_t m = 0;                      // distinct rows
    std::vector<int64_t> rep;           // a row of Q for each distinct row
    std::vector<Terms> counts;          // per set: (distinct row, count)
    std::vector<double> full;           // F per distinct row
    std::vector<char> complement;       // per set
    std::vector<Terms> deficit;         // per complement set: (distinct row, F - c), nonzero
    bool any_complement = false;
};

inline uint64_t row_hash(const double* x, int64_t d) {
    uint64_t h = 1469598103934665603ull;
    for (int64_t k = 0; k < d; ++k) {
        uint64_t b;
        std::memcpy(&b, x + k, sizeof b);
        h = (h ^ b) * 1099511628211ull;
        h ^= h >> 29;
    }
    return h;
}

SetPlan plan_sets(const double* Q, const int64_t* qoff, int64_t n_sets, int64_t d, const double* gammas,
                  int64_t n_gammas) {
    SetPlan p;
    const int64_t R = n_sets > 0 ? qoff[n_sets] : 0;
    std::vector<int64_t> of_row(static_cast<size_t>(R));
    std::unordered_map<uint64_t, int64_t> head;  // hash -> latest distinct row with it
    std::vector<int64_t> next;                   // earlier distinct row of the same hash, or -1
    head.reserve(static_cast<size_t>(R));
    for (int64_t i = 0; i < R; ++i) {
        const double* x = Q + i * d;
        const uint64_t h = row_hash(x, d);
        auto it = head.find(h);
        int64_t u = -1;
        if (it != head.end())
            for (int64_t v = it->second; v >= 0 && u < 0; v = next[v])
                if (std::memcmp(Q + p.rep[v] * d, x, static_cast<size_t>(d) * sizeof(double)) == 0) u = v;
        if (u < 0) {
            u = p.m++;
            p.rep.push_back(i);
            if (it == head.end()) {
                head.emplace(h, u);
                next.push_back(-1);
            } else {
                next.push_back(it->second);
                it->second = u;
            }
        }
        of_row[i] = u;
    }
    p.counts.resize(static_cast<size_t>(n_sets));
    std::vector<int64_t> rows;
    for (int64_t s = 0; s < n_sets; ++s) {
        rows.assign(of_row.begin() + qoff[s], of_row.begin() + qoff[s + 1]);
        std::sort(rows.begin(), rows.end());
        for (size_t i = 0; i < rows.size();) {
            size_t j = i;
            while (j < rows.size() && rows[j] == rows[i]) ++j;
            p.counts[s].emplace_back(rows[i], static_cast<double>(j - i));
            i = j;
        }
    }
    bool subtract = n_gammas > 0;
    for (int64_t g = 0; g < n_gammas; ++g) subtract = subtract && gammas[g] >= 0.0;
    p.full.assign(static_cast<size_t>(p.m), 0.0);
    p.complement.assign(static_cast<size_t>(n_sets), 0);
    p.deficit.resize(static_cast<size_t>(n_sets));
    if (!subtract) return p;
    std::vector<char> safe(static_cast<size_t>(p.m));
    for (int64_t u = 0; u < p.m; ++u) safe[u] = std::isfinite(sq_norm(Q + p.rep[u] * d, d));
    for (const Terms& cs : p.counts)
        for (const auto& [u, c] : cs)
            if (safe[u]) p.full[u] = std::max(p.full[u], c);
    int64_t n_full = 0;
    for (double f : p.full) n_full += f > 0.0;
    for (int64_t s = 0; s < n_sets; ++s) {
        const Terms& cs = p.counts[s];
        bool ok = true;
        int64_t same = 0;
        for (const auto& [u, c] : cs) {
            ok = ok && safe[u];
            same += c == p.full[u];
        }
        // The deficit names every row of F the set holds fewer of.
        if (!ok || n_full - same >= static_cast<int64_t>(cs.size())) continue;
        p.complement[s] = 1;
        p.any_complement = true;
        size_t k = 0;
        for (int64_t u = 0; u < p.m; ++u) {
            if (p.full[u] == 0.0) continue;
            while (k < cs.size() && cs[k].first < u) ++k;
            const double c = k < cs.size() && cs[k].first == u ? cs[k].second : 0.0;
            if (c != p.full[u]) p.deficit[s].emplace_back(u, p.full[u] - c);
        }
    }
    return p;
}

// Sum over the pairs a < b of a set's rows of exp(-gamma ||x_a - x_b||^2),
// from its distinct rows and their counts (equal rows pair with each other).
void pair_sums(const double* Q, int64_t d, const std::vector<int64_t>& rep, const Terms& cs, const double* gammas,
               int64_t n_gammas, double* sums) {
    std::fill(sums, sums + n_gammas, 0.0);
    for (size_t i = 0; i < cs.size(); ++i) {
        const double* x = Q + rep[cs[i].first] * d;
        const double ci = cs[i].second;
        if (ci > 1.0) {
            const double dist = sq_dist(x, x, d);
            for (int64_t g = 0; g < n_gammas; ++g) sums[g] += ci * (ci - 1.0) / 2.0 * std::exp(-gammas[g] * dist);
        }
        for (size_t j = i + 1; j < cs.size(); ++j) {
            const double dist = sq_dist(x, Q + rep[cs[j].first] * d, d);
            const double w = ci * cs[j].second;
            for (int64_t g = 0; g < n_gammas; ++g) sums[g] += w * std::exp(-gammas[g] * dist);
        }
    }
}

// Sum over window rows first .. last of E of the set's kernel values, row by
// row (the fallback where a total is NaN).
double direct_cross(const double* U, const double* un, int64_t d, const Terms& cs, const double* E, const double* en,
                    int64_t first, int64_t last, double gamma) {
    // A row of NaN norm makes every kernel value with it NaN.
    for (int64_t b = first; b <= last; ++b)
        if (std::isnan(en[b])) return std::nan("");
    double v = 0.0;
    for (const auto& [u, c] : cs) {
        double s = 0.0;
        for (int64_t b = first; b <= last; ++b) {
            const double* x = U + u * d;
            const double* y = E + b * d;
            double dot = 0.0;
            for (int64_t k = 0; k < d; ++k) dot += x[k] * y[k];
            double dist = un[u] + en[b] - 2.0 * dot;
            if (dist < 0.0) dist = 0.0;
            s += std::exp(-gamma * dist);
        }
        v += c * s;
    }
    return v;
}

}  // namespace

void rbf_set_self_means(const double* X, int64_t d, const int64_t* off, int64_t n_sets, const double* gammas,
                        int64_t n_gammas, double* out) {
    const int64_t G = n_gammas;
    const SetPlan p = plan_sets(X, off, n_sets, d, gammas, G);
    // For the complement sets: over F, A = sum_{u,v} F_u F_v k(u, v) and
    // KF_u = sum_v k(u, v) F_v (k(u, u) = 1: the rows of F are finite); a set
    // c = F - delta then has sum_{a,b} k = A - 2 delta.KF + delta' K delta.
    std::vector<double> A(static_cast<size_t>(G), 0.0), KF;
    std::vector<int64_t> in_full;
    if (p.any_complement) {
        for (int64_t u = 0; u < p.m; ++u)
            if (p.full[u] > 0.0) in_full.push_back(u);
        KF.assign(static_cast<size_t>(p.m * G), 0.0);
        for (size_t i = 0; i < in_full.size(); ++i) {
            const int64_t u = in_full[i];
            const double fu = p.full[u];
            for (int64_t g = 0; g < G; ++g) KF[u * G + g] += fu, A[g] += fu * fu;
            for (size_t j = i + 1; j < in_full.size(); ++j) {
                const int64_t v = in_full[j];
                const double fv = p.full[v];
                const double dist = sq_dist(X + p.rep[u] * d, X + p.rep[v] * d, d);
                for (int64_t g = 0; g < G; ++g) {
                    const double k = std::exp(-gammas[g] * dist);
                    KF[u * G + g] += k * fv;
                    KF[v * G + g] += k * fu;
                    A[g] += 2.0 * fu * fv * k;
                }
            }
        }
    }
    std::vector<double> sums(static_cast<size_t>(G));
    for (int64_t s = 0; s < n_sets; ++s) {
        const double m = static_cast<double>(off[s + 1] - off[s]);
        bool done = false;
        if (p.complement[s]) {
            const Terms& df = p.deficit[s];
            done = true;
            for (int64_t g = 0; g < G; ++g) {
                double v = A[g];
                for (size_t i = 0; i < df.size(); ++i) {
                    const auto [u, w] = df[i];
                    v -= 2.0 * w * KF[u * G + g];
                    v += w * w;  // k(u, u) = 1
                    for (size_t j = i + 1; j < df.size(); ++j)
                        v += 2.0 * w * df[j].second *
                             std::exp(-gammas[g] * sq_dist(X + p.rep[u] * d, X + p.rep[df[j].first] * d, d));
                }
                if (std::isnan(v)) {
                    done = false;
                    break;
                }
                out[s * G + g] = v / (m * m);
            }
        }
        if (done) continue;
        pair_sums(X, d, p.rep, p.counts[s], gammas, G, sums.data());
        for (int64_t g = 0; g < G; ++g) out[s * G + g] = m > 0 ? (m + 2.0 * sums[g]) / (m * m) : std::nan("");
    }
}

int64_t distinct_rows(const double* X, int64_t rows, int64_t d) {
    const int64_t off[2] = {0, rows};
    return plan_sets(X, off, 1, d, nullptr, 0).m;
}

MmdPath mmd_path_requested() {
    const char* want = std::getenv("VELMAR_MMD_KERNEL");
    if (want == nullptr || std::strcmp(want, "avx512") == 0) return MmdPath::widest;
    return std::strcmp(want, "avx2") == 0 ? MmdPath::avx2 : MmdPath::portable;
}

namespace {

// The window scan behind rbf_window_means and rbf_window_distances: calls
// sink(w, cross_w, wself_w) once per window with cross_w[s * GE + e] = mean
// k(Q_s, E_w) and wself_w[e] = mean k(E_w, E_w), for each gamma (GE = G), or
// summed over the gammas (`sum_gammas`, GE = 1: each kernel value is then the
// sum of those of every gamma, and every sum after it is formed once).
template <class Sink>
void window_scan(const double* Q, const int64_t* qoff, int64_t n_sets, const double* E, int64_t d,
                 const int64_t* first, const int64_t* last, int64_t n_windows, const double* gammas, int64_t n_gammas,
                 bool sum_gammas, MmdPath path, Sink&& sink) {
    const Ops& op = ops(path);
    const int64_t G = n_gammas, GE = sum_gammas ? 1 : G;
    // The column entry of gamma g.
    auto ge_of = [&](int64_t g) { return sum_gammas ? int64_t(0) : g; };
    const SetPlan p = plan_sets(Q, qoff, n_sets, d, gammas, G);
    const int64_t m = p.m;

    // The distinct query rows, contiguous, and their norms.
    std::vector<double> U(static_cast<size_t>(m * d)), un(static_cast<size_t>(m));
    for (int64_t u = 0; u < m; ++u) {
        std::copy(Q + p.rep[u] * d, Q + (p.rep[u] + 1) * d, U.begin() + u * d);
        un[u] = sq_norm(U.data() + u * d, d);
    }
    // Columns of kernel sums over the database rows: one per distinct row
    // that a deficit names, one for the total over F, one per direct set.
    // Each distinct row adds its kernel values, weighted, to its columns.
    std::vector<int64_t> row_col(static_cast<size_t>(m), -1), set_col(static_cast<size_t>(n_sets), -1);
    int64_t C = 0;
    for (int64_t s = 0; s < n_sets; ++s)
        if (p.complement[s])
            for (const auto& [u, w] : p.deficit[s])
                if (row_col[u] < 0) row_col[u] = C++;
    const int64_t t_col = p.any_complement ? C++ : -1;
    for (int64_t s = 0; s < n_sets; ++s)
        if (!p.complement[s]) set_col[s] = C++;
    std::vector<Terms> targets(static_cast<size_t>(m));
    for (int64_t u = 0; u < m; ++u) {
        if (row_col[u] >= 0) targets[u].emplace_back(row_col[u], 1.0);
        if (t_col >= 0 && p.full[u] > 0.0) targets[u].emplace_back(t_col, p.full[u]);
    }
    for (int64_t s = 0; s < n_sets; ++s)
        if (!p.complement[s])
            for (const auto& [u, c] : p.counts[s]) targets[u].emplace_back(set_col[s], c);
    // Per set: the column it starts from, 1 / its size, and its deficit as
    // (column * GE, weight) in def_col / def_w[def_off[s] .. def_off[s + 1]).
    std::vector<int64_t> base_col(static_cast<size_t>(n_sets)), def_off(static_cast<size_t>(n_sets + 1), 0), def_col;
    std::vector<double> inv_size(static_cast<size_t>(n_sets)), def_w;
    for (int64_t s = 0; s < n_sets; ++s) {
        base_col[s] = p.complement[s] ? t_col : set_col[s];
        inv_size[s] = 1.0 / static_cast<double>(qoff[s + 1] - qoff[s]);
        if (p.complement[s])
            for (const auto& [u, dw] : p.deficit[s]) def_col.push_back(row_col[u] * GE), def_w.push_back(dw);
        def_off[s + 1] = static_cast<int64_t>(def_col.size());
    }
    // Sets that lack one row of F once (one drop each): the offset of that row's column, else -1.
    std::vector<int64_t> one_less(static_cast<size_t>(n_sets), -1);
    for (int64_t s = 0; s < n_sets; ++s)
        if (p.complement[s] && def_off[s + 1] - def_off[s] == 1 && def_w[def_off[s]] == 1.0) one_less[s] = def_col[def_off[s]];

    // Windows by first row (stable), grouped.
    std::vector<int64_t> order(static_cast<size_t>(n_windows));
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](int64_t a, int64_t b) { return first[a] < first[b]; });
    std::vector<Group> groups;
    for (int64_t w : order) {
        if (!groups.empty()) {
            Group& g = groups.back();
            const int64_t r1 = std::max(g.r1, last[w] + 1);
            if (r1 - g.r0 <= kGroupRows) {
                g.r1 = r1;
                g.windows.push_back(w);
                continue;
            }
        }
        groups.push_back(Group{first[w], last[w] + 1, {w}});
    }

    const int64_t CG = C * GE;
    std::vector<double> Et, en, dots, chunk, colrow, wsum, kv, kvs, diag, diag_next;
    std::vector<double> wcross(static_cast<size_t>(n_sets * GE)), wmean(static_cast<size_t>(GE));
    for (const Group& grp : groups) {
        const int64_t r0 = grp.r0, span = grp.r1 - grp.r0;
        const int64_t nwg = static_cast<int64_t>(grp.windows.size());
        // Transposed rows of the group (in tiles of 8 x 8) and their norms.
        // The leading dimension is an odd number of cache lines, so the lines
        // of one column block fall into distinct L1 sets.
        int64_t ld = (span + 7) / 8 * 8;
        if ((ld / 8) % 2 == 0) ld += 8;
        Et.assign(static_cast<size_t>(d * ld), 0.0);
        en.resize(static_cast<size_t>(span));
        std::fill(en.begin(), en.end(), 0.0);
        for (int64_t a0 = 0; a0 < span; a0 += 8) {
            const int64_t a1 = std::min(span, a0 + 8);
            for (int64_t k0 = 0; k0 < d; k0 += 8)
                for (int64_t a = a0; a < a1; ++a) {
                    const double* row = E + (r0 + a) * d;
                    double s = en[a];
                    for (int64_t k = k0; k < std::min(d, k0 + 8); ++k) {
                        Et[k * ld + a] = row[k];
                        s += row[k] * row[k];
                    }
                    en[a] = s;
                }
        }

        // Kernel values of the distinct query rows with the group's rows, chunk
        // by chunk of kChunkRows rows: summed into the columns as
        // chunk[(c * GE + e) * kChunkRows + a], then turned into rows of column
        // sums, colrow[a * CG + c * GE + e].
        colrow.resize(static_cast<size_t>(span * CG));
        chunk.resize(static_cast<size_t>(CG * kChunkRows));
        dots.resize(static_cast<size_t>(m * kChunkRows));
        kv.resize(static_cast<size_t>(kChunkRows));
        for (int64_t c0 = 0; c0 < span; c0 += kChunkRows) {
            const int64_t cols = std::min(kChunkRows, span - c0);
            std::fill(chunk.begin(), chunk.end(), 0.0);
            // Products over whole tiles of 8 columns (zero padding past the group).
            const int64_t dot_cols = std::min((cols + 7) / 8 * 8, ld - c0);
            for (int64_t p0 = 0; p0 < m; p0 += kPanelRows)
                op.dot_panel(U.data() + p0 * d, std::min(kPanelRows, m - p0), d, Et.data() + c0, ld, dot_cols,
                             dots.data() + p0 * kChunkRows, kChunkRows);
            for (int64_t u = 0; u < m; ++u) {
                const Terms& tg = targets[u];
                const double* dr = dots.data() + u * kChunkRows;
                for (int64_t g = 0; g < G; ++g) {
                    if (tg.size() == 1 && tg[0].second == 1.0) {
                        op.kernel_add(dr, un[u], en.data() + c0, cols, gammas[g],
                                      chunk.data() + (tg[0].first * GE + ge_of(g)) * kChunkRows);
                        continue;
                    }
                    if (sum_gammas && g > 0) continue;  // all gammas at g = 0
                    op.kernel_store(dr, un[u], en.data() + c0, cols, gammas[g], kv.data());
                    if (sum_gammas)
                        for (int64_t h = 1; h < G; ++h) op.kernel_add(dr, un[u], en.data() + c0, cols, gammas[h], kv.data());
                    for (const auto& [col, w] : tg) {
                        double* o = chunk.data() + (col * GE + ge_of(g)) * kChunkRows;
                        if (w == 1.0)
                            for (int64_t a = 0; a < cols; ++a) o[a] += kv[a];
                        else
                            for (int64_t a = 0; a < cols; ++a) o[a] += w * kv[a];
                    }
                }
            }
            for (int64_t a0 = 0; a0 < cols; a0 += 8)
                for (int64_t cg = 0; cg < CG; ++cg)
                    for (int64_t a = a0; a < std::min(cols, a0 + 8); ++a)
                        colrow[(c0 + a) * CG + cg] = chunk[cg * kChunkRows + a];
        }
        // Window sums of each column (wsum[wi * CG + cg]), the window's rows
        // added in order: equal windows get equal sums wherever they lie, so
        // equal distances stay ties.
        wsum.resize(static_cast<size_t>(CG * nwg));
        for (int64_t wi = 0; wi < nwg; ++wi) {
            const int64_t w = grp.windows[wi];
            op.add_rows(colrow.data() + (first[w] - r0) * CG, CG, last[w] - first[w] + 1, CG, wsum.data() + wi * CG);
        }

        // Window self-terms. With diag_f[i] = sum over a = f .. f + i of
        // k(row a, row f + 1 + i) (the pairs of rows f .. f + 1 + i whose
        // second row is the last), diag_f[i] = k(f, f + 1 + i) + diag_{f+1}[i - 1]
        // and a window of rows f .. l pairs up to sum_{i < l - f} diag_f[i].
        // The rows are visited from the last, panel by panel of kBandRows; only
        // pairs at most L rows apart are formed, and only sums of
        // non-negative terms are taken.
        int64_t L = 0;
        for (int64_t w : grp.windows) L = std::max(L, last[w] - first[w]);
        std::vector<double> selfsum(static_cast<size_t>(nwg * GE), 0.0);
        if (L > 0) {
            constexpr int64_t kBandRows = 8;
            std::vector<double> bd(static_cast<size_t>(kBandRows * (L + kBandRows + 8)));
            kvs.resize(static_cast<size_t>(GE * L));
            diag.assign(static_cast<size_t>(GE * L), 0.0);
            diag_next.assign(static_cast<size_t>(GE * L), 0.0);
            // Windows by first row, descending (grp.windows ascends by first).
            int64_t wi_next = nwg - 1;
            const int64_t top = span - 1;  // the last row pairs with none after it
            for (; wi_next >= 0 && first[grp.windows[wi_next]] - r0 >= top; --wi_next) {
            }
            for (int64_t a1 = top; a1 > 0; a1 -= kBandRows) {
                const int64_t a0 = std::max<int64_t>(0, a1 - kBandRows), rows = a1 - a0;
                // Rows a0 .. a1 - 1 against columns a0 + 1 .. min(a1 - 1 + L, span - 1).
                // (Rounded up to whole tiles of 8 within the zero-padded transposed
                // rows: the AVX2 tiles take the remainder one column at a time.)
                const int64_t c0 = a0 + 1, c1 = std::min(a1 + L, span);
                const int64_t cols = std::min((c1 - c0 + 7) / 8 * 8, ld - c0);
                op.dot_panel(E + (r0 + a0) * d, rows, d, Et.data() + c0, ld, cols, bd.data(), cols);
                for (int64_t r = rows - 1; r >= 0; --r) {
                    const int64_t f = a0 + r;
                    const int64_t off = f + 1 - c0, len = std::min(L, span - 1 - f);
                    for (int64_t e = 0; e < GE; ++e) {
                        double* kg = kvs.data() + e * L;
                        const double* dr = bd.data() + r * cols + off;
                        op.kernel_store(dr, en[f], en.data() + f + 1, len, gammas[e], kg);
                        if (sum_gammas)
                            for (int64_t h = 1; h < G; ++h) op.kernel_add(dr, en[f], en.data() + f + 1, len, gammas[h], kg);
                        const double* prev = diag.data() + e * L;
                        double* cur = diag_next.data() + e * L;
                        cur[0] = kg[0];
                        for (int64_t i = 1; i < len; ++i) cur[i] = kg[i] + prev[i - 1];
                    }
                    diag.swap(diag_next);
                    for (; wi_next >= 0 && first[grp.windows[wi_next]] - r0 == f; --wi_next) {
                        const int64_t w = grp.windows[wi_next];
                        const int64_t n_i = last[w] - first[w];
                        for (int64_t e = 0; e < GE; ++e) selfsum[wi_next * GE + e] = ordered_sum(diag.data() + e * L, n_i);
                    }
                }
            }
        }
        // The cross means of every set and the window's own mean, window by window.
        for (int64_t wi = 0; wi < nwg; ++wi) {
            const int64_t w = grp.windows[wi];
            const double len = static_cast<double>(last[w] - first[w] + 1);
            const double inv_len = 1.0 / len;
            const double* ws = wsum.data() + wi * CG;
            bool total_nan = false;
            if (t_col >= 0)
                for (int64_t e = 0; e < GE; ++e) total_nan = total_nan || std::isnan(ws[t_col * GE + e]);
            for (int64_t s = 0; s < n_sets; ++s) {
                const double scale = inv_size[s] * inv_len;
                const double* base = ws + base_col[s] * GE;
                if (one_less[s] >= 0 && !total_nan) {
                    const double* less = ws + one_less[s];
                    for (int64_t e = 0; e < GE; ++e) wcross[s * GE + e] = (base[e] - less[e]) * scale;
                    continue;
                }
                for (int64_t e = 0; e < GE; ++e) {
                    double v = base[e];
                    if (p.complement[s]) {
                        if (std::isnan(v)) {
                            v = 0.0;
                            for (int64_t g = 0; g < G; ++g)
                                if (ge_of(g) == e)
                                    v += direct_cross(U.data(), un.data(), d, p.counts[s], E + r0 * d, en.data(),
                                                      first[w] - r0, last[w] - r0, gammas[g]);
                        } else {
                            for (int64_t k = def_off[s]; k < def_off[s + 1]; ++k) v -= def_w[k] * ws[def_col[k] + e];
                        }
                    }
                    wcross[s * GE + e] = v * scale;
                }
            }
            // Every row's kernel value with itself is 1, once per gamma summed.
            const double diag_ones = static_cast<double>(G / GE);
            for (int64_t e = 0; e < GE; ++e) wmean[e] = (diag_ones * len + 2.0 * selfsum[wi * GE + e]) / (len * len);
            sink(w, wcross.data(), wmean.data());
        }
    }
}

}  // namespace

void rbf_window_means(const double* Q, const int64_t* qoff, int64_t n_sets, const double* E, int64_t n, int64_t d,
                      const int64_t* first, const int64_t* last, int64_t n_windows, const double* gammas,
                      int64_t n_gammas, double* cross, double* wself, MmdPath path) {
    (void)n;
    const int64_t SG = n_sets * n_gammas;
    window_scan(Q, qoff, n_sets, E, d, first, last, n_windows, gammas, n_gammas, false, path,
                [&](int64_t w, const double* wc, const double* wm) {
                    std::copy(wc, wc + SG, cross + w * SG);
                    std::copy(wm, wm + n_gammas, wself + w * n_gammas);
                });
}

void rbf_window_distances(const double* Q, const int64_t* qoff, int64_t n_sets, const double* qself, const double* E,
                          int64_t n, int64_t d, const int64_t* first, const int64_t* last, int64_t n_windows,
                          const double* gammas, int64_t n_gammas, double* dist, int64_t ldd, MmdPath path) {
    (void)n;
    const int64_t G = n_gammas;
    std::vector<double> qsum(static_cast<size_t>(n_sets), 0.0);
    for (int64_t s = 0; s < n_sets; ++s)
        for (int64_t g = 0; g < G; ++g) qsum[s] += qself[s * G + g];
    window_scan(Q, qoff, n_sets, E, d, first, last, n_windows, gammas, G, true, path,
                [&](int64_t w, const double* wc, const double* wm) {
                    for (int64_t s = 0; s < n_sets; ++s) dist[s * ldd + w] = qsum[s] + wm[0] - 2.0 * wc[s];
                });
}

double rbf_window_distances_cost_ns(const int64_t* first, const int64_t* last, int64_t n_windows, int64_t distinct,
                                    int64_t n_sets, int64_t d, int64_t n_gammas, MmdPath path) {
    if (n_windows <= 0) return 0.0;
    const Cost& k = ops(path).cost;
    // The rows the windows cover (their union) and the longest window.
    std::vector<std::pair<int64_t, int64_t>> spans;
    bool sorted = true;
    for (int64_t w = 1; w < n_windows && sorted; ++w) sorted = first[w - 1] <= first[w];
    if (!sorted) {
        spans.reserve(static_cast<size_t>(n_windows));
        for (int64_t w = 0; w < n_windows; ++w) spans.emplace_back(first[w], last[w]);
        std::sort(spans.begin(), spans.end());
    }
    auto span_of = [&](int64_t w) { return sorted ? std::make_pair(first[w], last[w]) : spans[w]; };
    double rows = 0.0, window_rows = 0.0;
    int64_t longest = 0, end = -1;
    for (int64_t w = 0; w < n_windows; ++w) {
        const auto [f, l] = span_of(w);
        window_rows += static_cast<double>(l - f + 1);
        longest = std::max(longest, l - f);
        if (l > end) rows += static_cast<double>(l - std::max(f, end + 1) + 1), end = l;
    }
    const double m = static_cast<double>(distinct), L = static_cast<double>(longest);
    const double tiled = static_cast<double>((distinct + k.tile - 1) / k.tile * k.tile);
    const double columns = static_cast<double>(std::min(distinct + 1, n_sets));
    const double G = static_cast<double>(n_gammas), width = static_cast<double>(d);
    return rows * (k.product * (tiled + L + 8.0) * width + k.kernel * (m + L) * G + k.row_width * width + k.row) +
           window_rows * columns * k.window_sum +
           static_cast<double>(n_windows) * static_cast<double>(n_sets) * k.window_set;
}

WindowFind locate_window(const double* t, int64_t n, double end, double length, bool has_tolerance,
                         double tolerance) {
    WindowFind out;
    if (n <= 1) {
        out.status = WindowStatus::too_short;
        return out;
    }
    if (t[1] < t[0] && t[1] > 0.0 && t[0] > 0.0) {
        out.status = WindowStatus::misordered;
        return out;
    }
    // A length or end that is no number locates nothing (every distance to it
    // would be NaN, and the first entry would pass for the nearest).
    if (std::isnan(end) || std::isnan(length)) return out;
    auto nearest = [&](double x) {
        int64_t best = 0;
        double bd = std::fabs(t[0] - x);
        for (int64_t i = 1; i < n; ++i) {
            const double di = std::fabs(t[i] - x);
            if (di < bd) bd = di, best = i;
        }
        return best;
    };
    const int64_t tei = nearest(end);
    const int64_t tsi = nearest(end - length);
    if (tsi >= tei) return out;
    if (has_tolerance) {
        const double rel = (t[tei] - t[tsi]) / length;
        if (rel > 1.0 + tolerance || rel < 1.0 - tolerance) {
            out.status = WindowStatus::off_tolerance;
            return out;
        }
    }
    out.status = WindowStatus::found;
    out.first = tsi;
    out.last = tei;
    return out;
}

}  // namespace vk
