// The database scan shared by VectorRetrieval.search and .search_drop_each
// (retrieval_scan.cpp): window location over each partition's times, then
// the MMD distances of every located window to every query, computed by the
// compiled window sums (kernels/mmd_scan) in blocks of windows spread over
// joblib workers.
#pragma once

#include "core/pyclass.hpp"
#include "kernels/mmd_scan.hpp"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace retrieval {
namespace py = pybind11;

using Matrix = py::array_t<double, py::array::c_style | py::array::forcecast>;
using Index = py::array_t<int64_t, py::array::c_style | py::array::forcecast>;

// v formatted by printf's fmt (one conversion of a double).
std::string fixed(double v, const char* fmt);

// numpy.asarray(obj, dtype="float64") as a C-ordered buffer.
Matrix as_matrix(py::handle obj);

// Query sets stacked row-wise, with their within-set kernel means.
struct QueryStack {
    Matrix rows;                // R x d
    std::vector<int64_t> off;   // n_sets + 1
    std::vector<double> self;   // n_sets x G
    std::vector<double> gammas; // G
    int64_t d = 0;
    int64_t distinct = 0;       // distinct rows over all sets (the kernel's work per database row)
    int64_t n_sets() const { return static_cast<int64_t>(off.size()) - 1; }
};

// The queries (2-D arrays of one width) stacked, with the bandwidths as
// vl::read_gammas gives them.
QueryStack stack_queries(const std::vector<py::object>& queries, std::vector<double> gammas);

// The compiled window distances for one block of windows (the joblib task,
// the module function _rbf_window_block): returns dist [sets, windows]
// (summed over the gammas).
py::object window_block(vl::Call& c);

// Distances [sets x windows] (summed over the gammas) between the queries and
// the windows first[w] .. last[w] of E, written to dist[s * windows + w].
// `module_globals` are the module's (its joblib names and _rbf_window_block).
void window_distances_into(py::handle module_globals, const QueryStack& q, const Matrix& E,
                           const std::vector<int64_t>& first, const std::vector<int64_t>& last, double* dist);

// The window locator over n ascending times; its failures that raise: fewer
// than two entries, misordered start.
vk::WindowFind locate_or_raise(const double* t, int64_t n, double end, double length, bool has_tol, double tol);

// One ranked match before it becomes a tuple.
struct Match {
    double dist;
    int64_t window;  // index into ScanOutput::windows
};

struct ScanOutput {
    std::vector<py::object> keys;                      // partition key per partition
    std::vector<std::pair<py::object, py::object>> times;  // first and last time per window
    std::vector<int64_t> window_part;                  // partition of each window
    std::vector<std::vector<Match>> per_set;           // matches of each query set, in scan order
};

struct ScanSettings {
    py::object self;
    py::object globals;
    bool verbose = false;
    bool progress = false;     // progress display and closing empty line (drop-each)
    double window_len = 0.0;
    double ts = 0.0, te = 0.0;
    py::object subsample;
    const char* routine_error = "";
};

// Scans every partition of emb_db against the queries (steps shared by both
// searches) and collects the ranked matches of every query set.
ScanOutput scan_database(ScanSettings& s, const QueryStack& q);

// The matches of one query set as a list of ranked-match tuples, ascending by
// distance; equal distances keep the order of finding (NaN distances last).
py::list ranked(ScanOutput& out, std::vector<Match>& matches);

}  // namespace retrieval
