// The database scan shared by VectorRetrieval.search and .search_drop_each
// (declared in retrieval_scan.hpp): window location over each partition's
// times, then the MMD distances of every located window to every query,
// computed by the compiled window sums (kernels/mmd_scan) in blocks of
// windows spread over joblib workers.
#include "incident/retrieval_scan.hpp"

#include "incident/pipeline_support.hpp"
#include "kernels/cpus.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace retrieval {
using namespace pybind11::literals;
using incident::check;
using incident::say;

std::string fixed(double v, const char* fmt) {
    char buf[512];
    std::snprintf(buf, sizeof buf, fmt, v);
    return buf;
}

Matrix as_matrix(py::handle obj) {
    py::object np = py::module_::import("numpy");
    Matrix a = Matrix::ensure(np.attr("asarray")(obj, "dtype"_a = "float64"));
    if (!a) throw py::error_already_set();
    return a;
}

namespace {

[[noreturn]] void width_error(int64_t a, int64_t b) {
    vl::raise(PyExc_ValueError, "X and Y sample sets must have the same number of features (" + std::to_string(a) +
                                    " vs. " + std::to_string(b) + ")");
}

}  // namespace

QueryStack stack_queries(const std::vector<py::object>& queries, std::vector<double> gammas) {
    QueryStack q;
    q.gammas = std::move(gammas);
    std::vector<Matrix> mats;
    q.off.push_back(0);
    int64_t d = -1;
    for (const py::object& m : queries) {
        Matrix a = as_matrix(m);
        if (a.ndim() != 2) vl::raise(PyExc_ValueError, "a query must be a 2-D array (vectors x width)");
        if (d < 0) d = a.shape(1);
        if (a.shape(1) != d) width_error(d, a.shape(1));
        q.off.push_back(q.off.back() + a.shape(0));
        mats.push_back(a);
    }
    q.d = std::max<int64_t>(d, 0);
    q.rows = Matrix({q.off.back(), q.d});
    double* out = q.rows.mutable_data();
    for (const Matrix& a : mats) out = std::copy(a.data(), a.data() + a.size(), out);
    const int64_t G = static_cast<int64_t>(q.gammas.size());
    q.self.assign(static_cast<size_t>(q.n_sets() * G), 0.0);
    {
        py::gil_scoped_release nogil;
        vk::rbf_set_self_means(q.rows.data(), q.d, q.off.data(), q.n_sets(), q.gammas.data(), G, q.self.data());
        q.distinct = vk::distinct_rows(q.rows.data(), q.off.back(), q.d);
    }
    return q;
}

py::object window_block(vl::Call& c) {
    Matrix Q = as_matrix(c["Q"]), qself = as_matrix(c["qself"]), E = as_matrix(c["E"]), gam = as_matrix(c["gammas"]);
    Index qoff = Index::ensure(c["qoff"]), first = Index::ensure(c["first"]), last = Index::ensure(c["last"]);
    if (!qoff || !first || !last) throw py::error_already_set();
    if (Q.ndim() != 2 || E.ndim() != 2 || qoff.ndim() != 1 || first.ndim() != 1 || last.ndim() != 1 ||
        first.shape(0) != last.shape(0) || gam.ndim() != 1)
        vl::raise(PyExc_ValueError, "malformed window block");
    if (Q.shape(1) != E.shape(1)) width_error(Q.shape(1), E.shape(1));
    const int64_t ns = qoff.shape(0) - 1, nw = first.shape(0), G = gam.shape(0), n = E.shape(0);
    if (ns < 0 || (ns >= 0 && qoff.data()[ns] != Q.shape(0))) vl::raise(PyExc_ValueError, "malformed query offsets");
    if (qself.size() != ns * G) vl::raise(PyExc_ValueError, "malformed query self-terms");
    for (int64_t w = 0; w < nw; ++w)
        if (first.data()[w] < 0 || last.data()[w] < first.data()[w] || last.data()[w] >= n)
            vl::raise(PyExc_ValueError, "window rows outside the block");
    vl::refuse_non_finite(gam.data(), G, "gammas");
    const int path = c["path"].cast<int>();
    if (path < 0 || path > static_cast<int>(vk::MmdPath::portable)) vl::raise(PyExc_ValueError, "unknown kernel path");
    py::array_t<double> dist({ns, nw});
    {
        py::gil_scoped_release nogil;
        vk::rbf_window_distances(Q.data(), qoff.data(), ns, qself.data(), E.data(), n, E.shape(1), first.data(),
                                 last.data(), nw, gam.data(), G, dist.mutable_data(), nw,
                                 static_cast<vk::MmdPath>(path));
    }
    return std::move(dist);
}

namespace {

// What one joblib call costs the scan beyond its blocks, in nanoseconds:
// joblib's result loop looks for finished blocks every 10 ms, so a call ends
// up to about 12.5 ms after its slowest block (joblib 1.4, threads, 2 to 8
// CPUs), and each distance a block returns is then copied into place (about
// 3 ns each with the page faults of the blocks' results). The 18 ms leave room
// for the error of the estimate (about 15 % either way for most shapes).
constexpr double kDispatchCostNs = 18e6;
constexpr double kResultCostNs = 3.0;

// The number of joblib tasks for the scan of windows first[w] .. last[w] of
// the queries q on `cpus` CPUs: as many as the CPUs (at most one per window)
// when the time they save, serial_ns x (1 - 1 / tasks) with serial_ns the
// scan's estimated time on one CPU, covers the call's cost, else 1 (no joblib
// call), so more CPUs never make the scan slower. On one CPU or for one
// window the estimate (a pass over the windows) is not made.
int64_t scan_tasks(const QueryStack& q, const std::vector<int64_t>& first, const std::vector<int64_t>& last,
                   int64_t cpus, vk::MmdPath path) {
    const int64_t windows = static_cast<int64_t>(first.size()), sets = q.n_sets();
    const int64_t tasks = std::min(cpus, windows);
    if (tasks < 2) return 1;
    const double serial_ns =
        vk::rbf_window_distances_cost_ns(first.data(), last.data(), windows, q.distinct, sets, q.d,
                                         static_cast<int64_t>(q.gammas.size()), path);
    const double saved = serial_ns * (1.0 - 1.0 / static_cast<double>(tasks));
    const double cost = kDispatchCostNs + kResultCostNs * static_cast<double>(windows) * static_cast<double>(sets);
    return saved >= cost ? tasks : 1;
}

}  // namespace

// Blocks of windows go to joblib workers only when the scan's estimated time
// on one CPU pays for the joblib call (scan_tasks); otherwise, and on one CPU,
// it runs on the calling thread. The blocks give each window the sums the
// whole scan gives it, bit for bit. The instruction set is the one
// VELMAR_MMD_KERNEL asks for, read here with the GIL held.
void window_distances_into(py::handle module_globals, const QueryStack& q, const Matrix& E,
                                  const std::vector<int64_t>& first, const std::vector<int64_t>& last, double* dist) {
    const int64_t nw = static_cast<int64_t>(first.size()), ns = q.n_sets();
    const int64_t G = static_cast<int64_t>(q.gammas.size());
    if (E.shape(1) != q.d) width_error(q.d, E.shape(1));
    if (nw == 0) return;
    const int cpus = vk::usable_cpus();
    const vk::MmdPath path = vk::mmd_path_requested();
    const int64_t tasks = scan_tasks(q, first, last, cpus, path);
    if (tasks <= 1) {
        py::gil_scoped_release nogil;
        vk::rbf_window_distances(q.rows.data(), q.off.data(), ns, q.self.data(), E.data(), E.shape(0), q.d,
                                 first.data(), last.data(), nw, q.gammas.data(), G, dist, nw, path);
        return;
    }
    py::dict g = py::reinterpret_borrow<py::dict>(module_globals);
    py::object delayed = g["delayed"];
    py::object block_fn = g["_rbf_window_block"];
    Index qoff(static_cast<py::ssize_t>(q.off.size()));
    std::copy(q.off.begin(), q.off.end(), qoff.mutable_data());
    py::array_t<double> gam(static_cast<py::ssize_t>(G));
    std::copy(q.gammas.begin(), q.gammas.end(), gam.mutable_data());
    py::array_t<double> qself(static_cast<py::ssize_t>(q.self.size()));
    std::copy(q.self.begin(), q.self.end(), qself.mutable_data());
    py::object Eobj = py::reinterpret_borrow<py::object>(E);
    py::list jobs;
    std::vector<int64_t> starts;
    for (int64_t t = 0; t < tasks; ++t) {
        const int64_t w0 = nw * t / tasks, w1 = nw * (t + 1) / tasks;
        if (w0 == w1) continue;
        int64_t r0 = first[w0], r1 = last[w0] + 1;
        for (int64_t w = w0; w < w1; ++w) r0 = std::min(r0, first[w]), r1 = std::max(r1, last[w] + 1);
        Index f(w1 - w0), l(w1 - w0);
        for (int64_t w = w0; w < w1; ++w)
            f.mutable_data()[w - w0] = first[w] - r0, l.mutable_data()[w - w0] = last[w] - r0;
        py::object block = Eobj[vl::slice(py::int_(r0), py::int_(r1))];
        jobs.append(delayed(block_fn)(q.rows, qoff, qself, block, f, l, gam, static_cast<int>(path)));
        starts.push_back(w0);
    }
    // The blocks go through joblib's Parallel (threads by default), not a pool of
    // our own: a user's joblib backend, such as a cluster's, carries them.
    py::object parallel = g["Parallel"]("n_jobs"_a = std::min<int64_t>(cpus, tasks), "prefer"_a = "threads");
    py::list results = py::list(parallel(jobs));
    for (size_t t = 0; t < starts.size(); ++t) {
        Matrix part = as_matrix(results[t]);
        const int64_t bw = part.shape(1);
        for (int64_t s = 0; s < ns; ++s)
            std::copy(part.data() + s * bw, part.data() + (s + 1) * bw, dist + s * nw + starts[t]);
    }
}

namespace {

std::vector<double> window_distances(py::handle module_globals, const QueryStack& q, const Matrix& E,
                                            const std::vector<int64_t>& first, const std::vector<int64_t>& last) {
    std::vector<double> dist(first.size() * static_cast<size_t>(q.n_sets()));
    window_distances_into(module_globals, q, E, first, last, dist.data());
    return dist;
}

}  // namespace

vk::WindowFind locate_or_raise(const double* t, int64_t n, double end, double length, bool has_tol, double tol) {
    vk::WindowFind r = vk::locate_window(t, n, end, length, has_tol, tol);
    if (r.status == vk::WindowStatus::too_short) {
        say("you got a problem");
        check(false);
        vl::raise(PyExc_IndexError, "index 1 is out of bounds for axis 0 with size " + std::to_string(n));
    }
    if (r.status == vk::WindowStatus::misordered)
        vl::raise(PyExc_RuntimeError, "ERROR: Alert ordering seems off. time1=" + fixed(t[1], "%f") +
                                          " time0=" + fixed(t[0], "%f"));
    return r;
}

namespace {

// The tolerance line of the window locator, once until has_shown_warn is reset.
void tolerance_note(py::handle self, double tol, double end_time) {
    if (!vl::truthy(self.attr("verbose")) || vl::truthy(self.attr("has_shown_warn"))) return;
    self.attr("has_shown_warn") = true;
    say("INFO: failed to find window within tolerance of " + fixed(100.0 * tol, "%.1f") + "% ending at " +
        std::to_string(static_cast<long long>(end_time)) + ".. continuing (will not show repeated warnings).");
}

}  // namespace

ScanOutput scan_database(ScanSettings& s, const QueryStack& q) {
    py::object self = s.self;
    ScanOutput out;
    out.per_set.resize(static_cast<size_t>(q.n_sets()));
    py::object np = py::module_::import("numpy");
    py::object tol_obj = self.attr("win_len_tol");
    const bool has_tol = !tol_obj.is_none();
    const double tol = has_tol ? tol_obj.cast<double>() : 0.0;
    bool routine_ok = false;
    py::object emb_db = self.attr("emb_db");
    py::object db_times = self.attr("db_time_array");
    const double L = s.window_len;
    for (py::handle key : emb_db) {
        if (s.verbose) say(incident::percent("DEBUG: Searching partition %s ...", py::make_tuple(key)));
        py::object times_obj = db_times[key];
        Matrix tarr = as_matrix(times_obj);
        if (tarr.ndim() != 1) vl::raise(PyExc_ValueError, "database times must be one-dimensional");
        const int64_t N = tarr.shape(0);
        const double* t = tarr.data();
        py::object ratio = incident::binop(py::int_(N), s.subsample, PyNumber_TrueDivide);
        const int64_t step =
            incident::compare(ratio, py::int_(10), Py_GE) ? s.subsample.cast<int64_t>() : int64_t(1);
        if (step <= 0) vl::raise(PyExc_ValueError, "range() arg 3 must not be zero");
        const int64_t D = (N + step - 1) / step, C = D / 10;
        std::vector<int64_t> first, last;
        int64_t t1i = -1, t2i = -1;
        // Partitions of fewer than two entries hold no window.
        const bool searchable = N >= 2;
        int64_t count = 0;
        for (int64_t ti = 0; ti < N; ti += step, ++count) {
            if (s.progress && s.verbose && C > 0 && count % C == 0) {
                py::print("\r" + std::to_string(100 * count / D) + "%", "end"_a = "", "flush"_a = true);
            }
            if (!searchable) continue;
            const double tt = t[ti];
            if (tt == 0.0) continue;
            const double start = tt - L;
            if (start < t[0]) continue;
            if ((s.ts <= start && start <= s.te) || (s.ts <= tt && tt <= s.te)) continue;
            if (t1i < 0) {
                vk::WindowFind r = locate_or_raise(t, N, tt, L, has_tol, tol);
                if (r.status == vk::WindowStatus::off_tolerance) tolerance_note(self, tol, tt);
                if (r.status == vk::WindowStatus::found) {
                    t1i = r.first;
                    t2i = r.last;
                } else {
                    t1i = t2i = -1;
                }
            } else {
                vk::WindowFind r = locate_or_raise(t + t1i, ti - t1i + 1, tt, L, has_tol, tol);
                if (r.status == vk::WindowStatus::off_tolerance) tolerance_note(self, tol, tt);
                if (r.status != vk::WindowStatus::found) continue;
                const int64_t n1 = r.first + t1i, n2 = r.last + t1i;
                if (n1 == t1i && n2 == t2i) continue;
                t1i = n1;
                t2i = n2;
            }
            if (t2i - t1i < 2) continue;
            if (!routine_ok) {
                if (!incident::compare(self.attr("mmd_distance_routine"), self.attr("_mmd_v2"), Py_EQ))
                    vl::raise(PyExc_RuntimeError, s.routine_error);
                routine_ok = true;
            }
            first.push_back(t1i);
            last.push_back(t2i);
        }
        const int64_t part = static_cast<int64_t>(out.keys.size());
        out.keys.push_back(py::reinterpret_borrow<py::object>(key));
        if (!first.empty()) {
            // Rows as a slice of the partition matrix reads them: rows past its end are not there.
            Matrix E = as_matrix(emb_db[key]);
            if (E.ndim() != 2) vl::raise(PyExc_ValueError, "a database matrix must be 2-D (vectors x width)");
            std::vector<int64_t> f2, l2, keep;
            for (size_t w = 0; w < first.size(); ++w) {
                const int64_t l = std::min<int64_t>(last[w], E.shape(0) - 1);
                if (l < first[w]) vl::raise(PyExc_ValueError, "Y holds an empty sample set");
                f2.push_back(first[w]);
                l2.push_back(l);
            }
            std::vector<double> dist = window_distances(s.globals, q, E, f2, l2);
            const int64_t nw = static_cast<int64_t>(first.size());
            const int64_t base = static_cast<int64_t>(out.times.size());
            for (int64_t w = 0; w < nw; ++w) {
                out.times.emplace_back(times_obj[py::int_(first[w])], times_obj[py::int_(last[w])]);
                out.window_part.push_back(part);
            }
            for (int64_t si = 0; si < q.n_sets(); ++si)
                for (int64_t w = 0; w < nw; ++w) out.per_set[si].push_back(Match{dist[si * nw + w], base + w});
        }
        if (s.progress && s.verbose) say("");
    }
    return out;
}

namespace {

// Distances as unsigned keys in the order of `<` (-0.0 equal to 0.0; NaN last).
uint64_t order_key(double d) {
    if (std::isnan(d)) return ~uint64_t(0);
    if (d == 0.0) d = 0.0;
    uint64_t b;
    std::memcpy(&b, &d, sizeof b);
    return (b >> 63) ? ~b : (b | (uint64_t(1) << 63));
}

// Stable LSD radix sort of the matches by distance: matches found earlier stay
// first among equal distances.
void sort_by_distance(std::vector<Match>& matches) {
    const size_t n = matches.size();
    if (n < 2) return;
    std::vector<uint64_t> key(n), key2(n);
    std::vector<Match> tmp(n);
    for (size_t i = 0; i < n; ++i) key[i] = order_key(matches[i].dist);
    constexpr int kBits = 11;
    constexpr uint64_t kMask = (uint64_t(1) << kBits) - 1;
    std::vector<size_t> count(size_t(1) << kBits);
    for (int shift = 0; shift < 64; shift += kBits) {
        std::fill(count.begin(), count.end(), 0);
        for (size_t i = 0; i < n; ++i) ++count[(key[i] >> shift) & kMask];
        if (count[(key[0] >> shift) & kMask] == n) continue;  // one digit value: nothing moves
        size_t sum = 0;
        for (size_t& c : count) {
            const size_t k = c;
            c = sum;
            sum += k;
        }
        for (size_t i = 0; i < n; ++i) {
            const size_t at = count[(key[i] >> shift) & kMask]++;
            key2[at] = key[i];
            tmp[at] = matches[i];
        }
        key.swap(key2);
        matches.swap(tmp);
    }
}

}  // namespace

py::list ranked(ScanOutput& out, std::vector<Match>& matches) {
    sort_by_distance(matches);
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(matches.size()));
    if (!list) throw py::error_already_set();
    py::list result = py::reinterpret_steal<py::list>(list);
    Py_ssize_t i = 0;
    for (const Match& m : matches) {
        PyObject* t = PyTuple_New(4);
        PyObject* d = t ? PyFloat_FromDouble(m.dist) : nullptr;
        if (!d) {
            Py_XDECREF(t);
            throw py::error_already_set();
        }
        const auto& tm = out.times[m.window];
        PyObject* key = out.keys[out.window_part[m.window]].ptr();
        Py_INCREF(key);
        Py_INCREF(tm.first.ptr());
        Py_INCREF(tm.second.ptr());
        PyTuple_SET_ITEM(t, 0, d);
        PyTuple_SET_ITEM(t, 1, key);
        PyTuple_SET_ITEM(t, 2, tm.first.ptr());
        PyTuple_SET_ITEM(t, 3, tm.second.ptr());
        // A tuple of untracked items (float, text, numpy scalars) cannot be part of a
        // cycle; the collector would untrack it itself, at the cost of scanning it.
        if (!PyObject_GC_IsTracked(key) && !PyObject_GC_IsTracked(tm.first.ptr()) &&
            !PyObject_GC_IsTracked(tm.second.ptr()))
            PyObject_GC_UnTrack(t);
        PyList_SET_ITEM(list, i++, t);
    }
    return result;
}

}  // namespace retrieval
