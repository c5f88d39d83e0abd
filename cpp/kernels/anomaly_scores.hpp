// Statistical scorers of an error series: each row is scored against the
// rows before it through block sums anchored at values of the window itself,
// so a series of n rows costs O(n) whatever the window, and a window's mean
// and spread keep their precision after any change of level (they are exact
// to a few k^2 ulps of the window's own spread, k its valid rows). NaN
// entries are skipped in every statistic; a NaN row scores NaN. thr holds one threshold per row (the caller broadcasts).
#pragma once

#include <cstdint>
#include <vector>

namespace vk {

// Chi-square: the sum over the window of the last w rows (the row included) of
// squared deviations from the mean of all rows before the window, in units
// of their variance; threshold k + thr * sqrt(2k) for k valid window rows
// (the statistic's mean plus thr standard deviations). NaN until two rows
// precede the window.
void chi_square_scores(const double* e, int64_t n, int64_t w, const double* thr, double* score, double* threshold);

// Q-score: -log10 of the two-sided normal tail probability of the window
// mean (last w rows) against the mean and deviation of all rows before the
// window; threshold thr.
void q_scores(const double* e, int64_t n, int64_t w, const double* thr, double* score, double* threshold);

// Sliding window: |e - mean| / deviation of the w rows before the row;
// threshold thr. NaN until two of those rows hold values.
void window_scores(const double* e, int64_t n, int64_t w, const double* thr, double* score, double* threshold);

// Adaptive window: |e - m| against the exponentially weighted mean m and
// variance v (span w) of the rows before; threshold thr * sqrt(v), so the
// threshold follows the recent spread. NaN (score and threshold) until w
// rows held values.
void adaptive_window_scores(const double* e, int64_t n, int64_t w, const double* thr, double* score,
                            double* threshold);

// Contextual: runs of consecutive rows whose sliding-window score exceeds
// their threshold, as (start, end, largest score of the run).
struct Interval {
    int64_t start, end;
    double value;
};
std::vector<Interval> contextual_intervals(const double* e, int64_t n, int64_t w, const double* thr);

}  // namespace vk
