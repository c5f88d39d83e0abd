// VectorRetrieval's searches, the typed core of the module: the window
// locator and the MMD routine (members of the class), and the two searches.
// A search reads its arguments once (SearchArgs), locates the query window
// through the instance's locator, encodes the query through the instance's
// encoding function, scans the database on typed buffers (retrieval_scan.cpp)
// and writes its result in one place.
#include "incident/retrieval_scan.hpp"
#include "incident/vector_retrieval_core.hpp"
#include "kernels/cpus.hpp"
#include "kernels/mmd_scan.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace py = pybind11;

namespace retrieval {

// ------------------------------------------- window locator and MMD routine

py::object find_window_from_scratch(Call& c) {
    py::object self = c.self();
    py::object np = c.global("np");
    py::object timearray = c["timearray"];
    check(py::isinstance(timearray, np.attr("ndarray")));
    if (py::len(timearray) <= 1) {
        say("you got a problem");
        check(false);
        py::object second = timearray[py::int_(1)];  // the index error of an array too short
        (void)second;
    }
    Matrix t = as_matrix(timearray);
    if (t.ndim() != 1) vl::raise(PyExc_ValueError, "timearray must be one-dimensional");
    py::object tol = c["win_len_tol"];
    const bool has_tol = !tol.is_none();
    const double tolv = has_tol ? tol.cast<double>() : 0.0;
    const double end = py::float_(c["end_time"]).cast<double>();
    vk::WindowFind r = locate_or_raise(t.data(), t.shape(0), end,
                                                  py::float_(c["win_len_secs"]).cast<double>(), has_tol, tolv);
    if (r.status == vk::WindowStatus::off_tolerance) {
        if (verbose_of(self) && !vl::truthy(self.attr("has_shown_warn"))) {
            self.attr("has_shown_warn") = true;
            say("INFO: failed to find window within tolerance of " + fixed(100.0 * tolv, "%.1f") +
                "% ending at " + py::str(py::int_(c["end_time"])).cast<std::string>() +
                ".. continuing (will not show repeated warnings).");
        }
        return py::make_tuple(py::none(), py::none());
    }
    if (r.status != vk::WindowStatus::found) return py::make_tuple(py::none(), py::none());
    return py::make_tuple(np.attr("int64")(r.first), np.attr("int64")(r.last));
}

py::object mmd_v2(Call& c) {
    py::object np = c.global("np");
    for (const char* name : {"x", "y"}) {
        if (!incident::assertions_enabled()) break;
        py::object v = c[name];
        check(py::isinstance<py::list>(v));
        check(py::len(v) > 0);
        py::object e = v[py::int_(0)];
        check(py::isinstance(e, np.attr("ndarray")));
        check(py::int_(e.attr("ndim")).cast<int>() == 2);
    }
    py::object res = c.global("mmd").attr("rbf_mmd")("X"_a = c["x"], "Y"_a = c["y"], "gammas"_a = c["alphas"],
                                                     "squared"_a = true, "n_jobs"_a = vk::usable_cpus(),
                                                     "ret_X_diag"_a = false);
    return res.attr("sum")("axis"_a = 0);
}
// ------------------------------------------------------------ the searches

namespace {

// The arguments of one search, read once from the call, with the instance's
// verbosity read when the search starts. The time of interest, the window
// length and the subsampling factor stay the objects given: the window
// locator receives them as given.
struct SearchArgs {
    py::object self;
    py::object time_of_interest, window_len, subsample, hit_list;
    bool adapt = true;
    bool verbose = false;
};

SearchArgs read_search(Call& c, bool verbose) {
    SearchArgs a;
    a.self = c.self();
    a.verbose = verbose;
    a.adapt = vl::truthy(c["adapt_window_len"]);
    a.time_of_interest = c["time_of_interest"];
    a.window_len = c["window_len"];
    a.subsample = c["subsample_search"];
    a.hit_list = c["alert_hit_list"];
    return a;
}

// The query window located in the query pool: its first and last positions
// and times, and the window length the database windows get.
struct QueryWindow {
    int64_t tsi = -1, tei = -1;
    double ts = 0, te = 0;
    py::object window_len;
};

// Steps shared by both searches up to the window alerts' ids. Returns false
// when the search ends here (result as it stands).
bool locate_query(const SearchArgs& a, py::object qtol, int64_t min_gap, QueryWindow& qw) {
    py::object times = a.self.attr("sorted_query_alert_times");
    const int64_t n_pool = static_cast<int64_t>(py::len(times));
    if (n_pool < 2) {
        // A pool of one alert holds no window.
        say(percent("WARN: Insufficient number of alerts found within the requested window (%d)",
                    py::make_tuple(std::max<int64_t>(n_pool - 1, 0))));
        return false;
    }
    // hook: subclasses may override
    auto r = incident::unpack2(a.self.attr("_find_window_from_scratch")(times, a.time_of_interest, a.window_len,
                                                                         "win_len_tol"_a = qtol));
    if (r.first.is_none()) return false;
    qw.tsi = py::int_(r.first).cast<int64_t>();
    qw.tei = py::int_(r.second).cast<int64_t>();
    if (qw.tei - qw.tsi < min_gap) {
        say(percent("WARN: Insufficient number of alerts found within the requested window (%d)",
                    py::make_tuple(qw.tei - qw.tsi)));
        return false;
    }
    py::object ts = times[py::int_(qw.tsi)], te = times[py::int_(qw.tei)];
    qw.ts = py::float_(ts).cast<double>();
    qw.te = py::float_(te).cast<double>();
    qw.window_len = a.window_len;
    if (a.adapt) {
        qw.window_len = binop(te, ts, PyNumber_Subtract);
        if (a.verbose) {
            const double wl = py::float_(qw.window_len).cast<double>();
            say("INFO: Adjusting window_len to " + fixed(wl, "%.1f") + " (" + fixed(wl / 3600.0, "%.2f") +
                " hrs), to match query length found, per user option.");
        }
    }
    if (a.verbose && !compare(a.subsample, py::int_(1), Py_EQ))
        say(percent("WARN: running search with subsampling factor %d", py::make_tuple(a.subsample)));
    return true;
}

py::list window_ids(py::handle self, const QueryWindow& qw) {
    py::object pool = self.attr("alerts_for_query");
    py::list ids;
    for (int64_t i = qw.tsi; i <= qw.tei; ++i) ids.append(pool[py::int_(i)]["id"]);
    return ids;
}

// False when a hit list is given and holds none of the ids (after the bail-out line).
bool hit_list_passes(const SearchArgs& a, const py::list& ids) {
    if (a.hit_list.is_none()) return true;
    int64_t hits = 0;
    for (py::handle id : ids) {
        int r = PySequence_Contains(a.hit_list.ptr(), id.ptr());
        if (r < 0) throw py::error_already_set();
        hits += r;
    }
    if (hits == 0) {
        say("WARNING: none of the window alerts are hits...BAILING OUT as per option.");
        return false;
    }
    if (a.verbose)
        say("INFO: There are " + std::to_string(hits) + " hits within the window of " + std::to_string(py::len(ids)) +
            " alerts. Proceeding.");
    return true;
}

// Scores the database windows of the located window's length against the
// query sets.
ScanOutput scan_window(const SearchArgs& a, const py::dict& globals, const QueryWindow& qw, const QueryStack& q,
                       bool progress, const char* routine_error) {
    ScanSettings s;
    s.self = a.self;
    s.globals = globals;
    s.verbose = a.verbose;
    s.progress = progress;
    s.window_len = py::float_(qw.window_len).cast<double>();
    s.ts = qw.ts;
    s.te = qw.te;
    s.subsample = a.subsample;
    s.routine_error = routine_error;
    return scan_database(s, q);
}

// The search info of `search`, written into its dict when the search returns.
struct SearchInfo {
    py::object window_alerts;  // the window alerts' ids, once known
    py::object dropped;        // the dropped alert's id (None without a drop), once the query is cut

    py::tuple with(const py::list& ranked) const {
        py::dict info;
        if (window_alerts) info["all_window_alerts"] = window_alerts;
        if (dropped) info["dropped_alert"] = dropped;
        return py::make_tuple(ranked, info);
    }
};

// One reduced query of the drop-each search: the window with one alert left
// out. The matrix, info and time ids are None when the drop gave no query
// of at least two vectors.
struct Drop {
    py::object id;
    py::object embedding = py::none(), info = py::none(), timeids = py::none();
    int64_t set = -1;  // its query set in the scan, or -1 (no query)
};

}  // namespace

py::object search(Call& c) {
    py::object self = c.self();
    const bool verbose = verbose_of(self);
    self.attr("has_shown_warn") = false;
    std::vector<double> gammas = vl::read_gammas(self.attr("mmd_alphas"), "mmd_alphas");
    const SearchArgs a = read_search(c, verbose);
    py::object drop = c["which_alert_to_drop"];
    SearchInfo info;
    QueryWindow qw;
    if (!locate_query(a, a.adapt ? py::object(py::none()) : self.attr("win_len_tol"), drop.is_none() ? 2 : 3, qw))
        return info.with(py::list());
    py::list ids = window_ids(self, qw);
    info.window_alerts = ids;
    if (!hit_list_passes(a, ids)) return info.with(py::list());

    py::object pool = self.attr("alerts_for_query");
    py::list query_alerts;
    if (!drop.is_none()) {
        if (verbose)
            say("INFO: removing alert " + py::str(py::int_(drop)).cast<std::string>() + " (index " +
                py::str(py::int_(binop(py::int_(qw.tsi), drop, PyNumber_Add))).cast<std::string>() + ") from query");
        py::list kept;
        for (int64_t i = qw.tsi; i <= qw.tei; ++i) kept.append(i);
        kept.attr("remove")(binop(py::int_(qw.tsi), drop, PyNumber_Add));
        for (py::handle i : kept) query_alerts.append(pool[i]);
        info.dropped = pool[binop(py::int_(qw.tsi), drop, PyNumber_Add)]["id"];
    } else {
        for (int64_t i = qw.tsi; i <= qw.tei; ++i) query_alerts.append(pool[py::int_(i)]);
        info.dropped = py::none();
    }
    // The instance's encoding function, as the object holds it.
    auto enc = unpack3(self.attr("_encoding_func")(query_alerts));
    py::object query = enc[0];
    if (verbose) say(percent("INFO: Query created with size %s", py::make_tuple(py::str(query.attr("shape")))));
    if (py::len(query) < 2) {
        say("ERROR: Query window size insufficient (< 2 vectors). No search performed.");
        return info.with(py::list());
    }
    if (verbose) say("INFO: Searching");
    QueryStack q = stack_queries({query}, std::move(gammas));
    ScanOutput out = scan_window(a, c.globals(), qw, q, false, "ERROR: unknown mmd routine");
    py::list matches = ranked(out, out.per_set[0]);
    if (verbose) say("INFO: Done.");
    py::object topk = c["topk"];
    if (compare(topk, py::int_(0), Py_GT)) matches = py::list(matches[vl::slice(py::none(), topk)]);
    return info.with(matches);
}

py::object search_drop_each(Call& c) {
    py::object self = c.self();
    const bool verbose = verbose_of(self);
    self.attr("has_shown_warn") = false;
    std::vector<double> gammas = vl::read_gammas(self.attr("mmd_alphas"), "mmd_alphas");
    const SearchArgs a = read_search(c, verbose);
    QueryWindow qw;
    if (!locate_query(a, a.adapt ? self.attr("win_len_tol") : py::object(py::none()), 3, qw)) return py::dict();
    py::list ids = window_ids(self, qw);
    if (!hit_list_passes(a, ids)) {
        py::dict result;
        result["all_window_alerts"] = ids;
        return std::move(result);
    }

    const int64_t n = static_cast<int64_t>(py::len(ids));
    py::object pool = self.attr("alerts_for_query");
    if (verbose) say("INFO: Generating embedded queries for all drops...");
    std::vector<Drop> drops(static_cast<size_t>(n));
    std::vector<py::object> queries;
    for (int64_t j = 0; j < n; ++j) {
        if (verbose)
            say("INFO: removing alert " + std::to_string(j + 1) + " (index " + std::to_string(qw.tsi + j) +
                ") of total " + std::to_string(n) + " from query");
        py::list alerts;
        for (int64_t i = qw.tsi; i <= qw.tei; ++i)
            if (i != qw.tsi + j) alerts.append(pool[py::int_(i)]);
        Drop& d = drops[j];
        d.id = pool[py::int_(qw.tsi + j)]["id"];
        py::object m = py::none(), minfo, mtimes;
        try {
            // The instance's encoding function, as the object holds it.
            auto enc = unpack3(self.attr("_encoding_func")(alerts));
            m = enc[0];
            minfo = enc[1];
            mtimes = enc[2];
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_ValueError)) throw;
            say(py::str(e.value()).cast<std::string>());
            m = py::none();
        }
        if (m.is_none() || py::len(m) < 2) {
            say("ERROR: Query window size insufficient (< 2 vectors). Ignoring this drop.");
        } else {
            if (verbose) say(percent("INFO: Query created with size %s", py::make_tuple(py::str(m.attr("shape")))));
            d.embedding = m;
            d.info = minfo;
            d.timeids = mtimes;
            d.set = static_cast<int64_t>(queries.size());
            queries.push_back(m);
        }
    }
    if (queries.empty()) {
        say("WARN: No queries found for this task - nothing to do!");
        return py::dict();
    }
    py::object emb_db = self.attr("emb_db");
    if (py::len(emb_db) > 0) {
        py::object first_key = py::iter(emb_db).attr("__next__")();
        py::object qwidth = queries[0].attr("shape")[py::int_(1)];
        py::object dbwidth = emb_db[first_key].attr("shape")[py::int_(1)];
        if (!compare(qwidth, dbwidth, Py_EQ))
            vl::raise(PyExc_RuntimeError, "ERROR: Query vs. DB encoding dimensions (" + py::str(qwidth).cast<std::string>() +
                                              " vs. " + py::str(dbwidth).cast<std::string>() + ") differ! (wrong cache?)");
    }
    if (verbose) say("INFO: Searching");
    QueryStack q = stack_queries(queries, std::move(gammas));
    ScanOutput out = scan_window(a, c.globals(), qw, q, true, "ERROR: Unknown mmd_distance_routine");

    // The result: the window alerts' ids, then one record per drop.
    py::dict result;
    result["all_window_alerts"] = ids;
    for (int64_t j = 0; j < n; ++j) {
        const Drop& d = drops[j];
        py::dict rec;
        rec["id"] = d.id;
        rec["query_embedding"] = d.embedding;
        rec["query_info"] = d.info;
        rec["query_timeids"] = d.timeids;
        rec["scores"] = d.set < 0 ? py::list() : ranked(out, out.per_set[d.set]);
        result[py::str("dropped_alert_" + std::to_string(j))] = rec;
    }
    if (verbose) say("INFO: Done.");
    return std::move(result);
}

// The distances [queries x windows] of the search's window sums, for windows
// given as first and last rows of E (no window location).
py::object mmd_window_distances(Call& c) {
    std::vector<py::object> queries;
    for (py::handle q : c["queries"]) queries.push_back(py::reinterpret_borrow<py::object>(q));
    if (queries.empty()) vl::raise(PyExc_ValueError, "no query given");
    QueryStack q = stack_queries(queries, vl::read_gammas(c["alphas"], "alphas"));
    Matrix E = as_matrix(c["E"]);
    if (E.ndim() != 2) vl::raise(PyExc_ValueError, "E must be 2-D (vectors x width)");
    Index fi = Index::ensure(c["first"]), la = Index::ensure(c["last"]);
    if (!fi || !la) throw py::error_already_set();
    if (fi.ndim() != 1 || la.ndim() != 1 || fi.shape(0) != la.shape(0))
        vl::raise(PyExc_ValueError, "first and last must be 1-D of one length");
    std::vector<int64_t> first(fi.data(), fi.data() + fi.shape(0)), last(la.data(), la.data() + la.shape(0));
    for (size_t w = 0; w < first.size(); ++w)
        if (first[w] < 0 || last[w] < first[w] || last[w] >= E.shape(0))
            vl::raise(PyExc_ValueError, "window rows outside E");
    py::array_t<double> out({q.n_sets(), static_cast<int64_t>(first.size())});
    window_distances_into(c.globals(), q, E, first, last, out.mutable_data());
    return std::move(out);
}
}  // namespace retrieval
