/*
 * Places time-stamped events on an equidistant grid and cuts windows over it. Times are rounded to
 * step numbers, colliding steps are pushed later in time order, and a compact grid is laid out
 * that drops long empty runs and records each event's position. Window starts are then chosen from
 * a padding mask, and each window step gets a time. Each stage takes the arrays produced by the
 * one before.
 */
#include "kernels/alert_grid.hpp"

#include <cmath>
#include <limits>

namespace vk {

void nearest_grid_steps(const double* times, int64_t n, double origin, double resolution, int64_t* out) {
    // No finite check is made. With origin 0 and resolution 10, t = 25 gives step 3 and t = -25
    // gives step -3.
    for (int64_t i = 0; i < n; ++i) out[i] = std::llround((times[i] - origin) / resolution);
}

void resolve_step_collisions(int64_t* steps, const int64_t* order, int64_t n) {
    int64_t previous = std::numeric_limits<int64_t>::min();
    for (int64_t k = 0; k < n; ++k) {
        int64_t& s = steps[order[k]];
        // Collisions cascade. Steps [4, 4, 5] in time order become 4, 5, 6.
        if (k > 0 && s <= previous) s = previous + 1;
        previous = s;
    }
}

void layout_grid(const int64_t* steps, const int64_t* order, int64_t n, int64_t drop_run,
                 std::vector<int64_t>& grid_step, std::vector<int64_t>& event_of, int64_t* pos_of) {
    grid_step.clear();
    event_of.clear();
    for (int64_t k = 0; k < n; ++k) {
        const int64_t e = order[k];
        const int64_t s = steps[e];
        if (k > 0) {
            const int64_t prev = steps[order[k - 1]];
            const int64_t gap = s - prev - 1;  // empty steps between two events
            // Steps must be strictly increasing along order. With prev 3 and s 7 (gap 3), drop_run
            // 3 drops steps 4 to 6, while drop_run 4 keeps them as -1.
            if (drop_run <= 0 || gap < drop_run) {
                for (int64_t g = 1; g <= gap; ++g) {
                    grid_step.push_back(prev + g);
                    event_of.push_back(-1);
                }
            }
        }
        // The position is taken before the push, so it indexes this event's own entry.
        pos_of[e] = static_cast<int64_t>(grid_step.size());
        grid_step.push_back(s);
        event_of.push_back(e);
    }
}

std::vector<int64_t> window_starts(const uint8_t* is_pad, int64_t n_steps, int64_t wlen, bool drop_padded_start,
                                   bool drop_padded_end) {
    std::vector<int64_t> starts;
    starts.reserve(static_cast<size_t>(n_steps));
    for (int64_t s = 0; s < n_steps; ++s) {
        if (drop_padded_start && is_pad[s]) continue;
        const int64_t last = s + wlen - 1;
        // Steps past the grid's end are not checked. With n_steps 5 and wlen 3, start 4 ends at 6
        // and is kept.
        if (drop_padded_end && last < n_steps && is_pad[last]) continue;
        starts.push_back(s);
    }
    return starts;
}

void window_step_times(const double* grid_times, int64_t n_grid, const int32_t* idx, int64_t n_windows,
                       int64_t wlen, int64_t marker, double resolution, bool last_only, double* out) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    auto padded = [&](int64_t g) { return g == marker || g < 0 || g >= n_grid; };
    for (int64_t w = 0; w < n_windows; ++w) {
        const int32_t* row = idx + w * wlen;
        if (last_only) {
            int64_t j = wlen - 1;
            while (j >= 0 && padded(row[j])) --j;
            out[w] = j < 0 ? nan : grid_times[row[j]] + static_cast<double>(wlen - 1 - j) * resolution;
            continue;
        }
        double* t = out + w * wlen;
        for (int64_t j = 0; j < wlen; ++j) {
            const int64_t g = row[j];
            if (padded(g))
                t[j] = j == 0 ? nan : t[j - 1] + resolution;
            else
                t[j] = grid_times[g];
        }
    }
}

}  // namespace vk
