// Time-stamped events on an equidistant time grid, and fixed-length windows
// of grid steps: the numeric core of the alert-window adapters.
#pragma once

#include <cstdint>
#include <vector>

namespace vk {

// The nearest grid step number of each time: round((t - origin) / resolution),
// halves rounded away from the origin's side as std::llround does.
void nearest_grid_steps(const double* times, int64_t n, double origin, double resolution, int64_t* out);

// Collisions resolved in time order: `order` lists the events by time
// (stable); each event takes its own step or, when that step is taken by an
// earlier event, the next free step after the previous event's. Writes the
// resolved steps (in event order) into `steps`.
void resolve_step_collisions(int64_t* steps, const int64_t* order, int64_t n);

// The grid after dropping every run of `drop_run` or more consecutive empty
// steps (drop_run <= 0 keeps every step). `steps` are the resolved, distinct
// steps of the events, `order` the events by time. Fills, for the G kept grid
// steps, `grid_step` (the step number of each) and `event_of` (the event at
// each, -1 for an empty step), and `pos_of` (the grid position of each event).
void layout_grid(const int64_t* steps, const int64_t* order, int64_t n, int64_t drop_run,
                 std::vector<int64_t>& grid_step, std::vector<int64_t>& event_of, int64_t* pos_of);

// Start positions of the windows of `wlen` steps over `n_steps` grid steps,
// tail-padded past the last step: one window per start position, kept unless
// `drop_padded_start` and its first step is padding, or `drop_padded_end`,
// its last step lies within the grid and is padding. `is_pad` flags the
// padding steps.
std::vector<int64_t> window_starts(const uint8_t* is_pad, int64_t n_steps, int64_t wlen, bool drop_padded_start,
                                   bool drop_padded_end);

// Times of window steps: out[w, j] = grid_times[idx[w, j]], and for a padded
// step (idx == marker) the time of the window's previous step plus
// `resolution`, so padded tails continue the grid. A window that begins with
// a padded step (not made by the window cutter) gets NaN there. With
// `last_only`, out holds one time per window, that of its last step.
void window_step_times(const double* grid_times, int64_t n_grid, const int32_t* idx, int64_t n_windows,
                       int64_t wlen, int64_t marker, double resolution, bool last_only, double* out);

}  // namespace vk
