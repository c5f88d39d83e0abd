// Alert-embedding search and rank: class VectorRetrieval (a partitioned
// embedding database of alert windows, an optional PCA projection, a pickle
// cache, the query alert pool, window location, MMD ranking of database
// windows and the drop-each search); the command line that writes the
// database cache is in vector_retrieval_cli.cpp.
//
// Importing the module appends "../" to sys.path, makes the process ignore
// all warnings, and needs the package `mmd` (RuntimeError with installation
// steps when it cannot be imported).
#include "core/file_output.hpp"
#include "core/pyclass.hpp"
#include "incident/pipeline_support.hpp"
#include "incident/retrieval_scan.hpp"
#include "kernels/cpus.hpp"
#include "kernels/mmd_scan.hpp"

#include <string>
#include <utility>
#include <vector>

namespace py = pybind11;
using namespace pybind11::literals;
using vl::Call;
using incident::binop;
using incident::check;
using incident::compare;
using incident::percent;
using incident::say;
using incident::unpack3;

namespace {

bool verbose_of(py::handle self) { return vl::truthy(self.attr("verbose")); }

// Entries of a constraint string as split: (field, value), both non-empty.
std::vector<std::pair<py::object, py::object>> constraint_entries(py::handle text) {
    std::vector<std::pair<py::object, py::object>> out;
    py::list entries = text.attr("split")(",");
    for (py::handle e : entries) {
        auto fv = incident::unpack2(e.attr("strip")().attr("split")(":"));
        check(py::len(fv.first) > 0 && py::len(fv.second) > 0);
        out.push_back(fv);
    }
    return out;
}

// ------------------------------------------------------------ set-up -----

// The alert records must be a list of at least two, the first holding the
// time field with its "epoch_time" (clear errors, also under python -O).
void first_alert_checks(py::handle alerts, py::handle timefield, const char* what) {
    if (!py::isinstance<py::list>(alerts))
        vl::raise(PyExc_TypeError, percent("ERROR: %s must be a list of alert records, got %s",
                                           py::make_tuple(what, py::type::of(alerts).attr("__name__"))));
    const py::ssize_t n = py::len(alerts);
    if (n < 2)
        vl::raise(PyExc_ValueError, percent("ERROR: %s holds %d alert record(s); the retrieval needs at least two",
                                            py::make_tuple(what, n)));
    py::object first = alerts[py::int_(0)];
    bool ok = py::isinstance<py::dict>(first);
    if (ok) {
        int has = PySequence_Contains(first.ptr(), timefield.ptr());
        if (has < 0) throw py::error_already_set();
        ok = has == 1;
        if (ok) {
            py::object t = first[timefield];
            ok = py::isinstance<py::dict>(t);
            if (ok) {
                has = PySequence_Contains(t.ptr(), py::str("epoch_time").ptr());
                if (has < 0) throw py::error_already_set();
                ok = has == 1;
            }
        }
    }
    if (!ok)
        vl::raise(PyExc_ValueError, percent("ERROR: the first alert record of %s has no time field %r holding an "
                                            "\"epoch_time\"",
                                            py::make_tuple(what, timefield)));
}

py::object filter_argdict(Call& c) {
    py::object d = c["dict_to_filter"];
    py::object sig = c.global("inspect").attr("signature")(c["func_with_kwargs"]);
    py::dict out;
    for (py::handle p : sig.attr("parameters").attr("values")()) {
        if (!compare(p.attr("kind"), p.attr("POSITIONAL_OR_KEYWORD"), Py_EQ)) continue;
        py::object name = p.attr("name");
        int has = PySequence_Contains(d.ptr(), name.ptr());
        if (has < 0) throw py::error_already_set();
        if (has) out[name] = d[name];
    }
    return std::move(out);
}

// cls(**kw, name=value, ...) with Python's error for a keyword given twice.
py::object build_embedder(py::object cls, py::dict filtered,
                          std::initializer_list<std::pair<const char*, py::object>> extra) {
    py::dict kw;
    for (auto item : filtered) kw[item.first] = item.second;
    for (auto& e : extra) {
        if (kw.contains(e.first)) {
            py::object qn = vl::attr_or_null(cls, "__qualname__");
            std::string name = qn ? py::str(qn).cast<std::string>() : py::str(py::repr(cls)).cast<std::string>();
            vl::raise(PyExc_TypeError, name + "() got multiple values for keyword argument '" + e.first + "'");
        }
        kw[e.first] = e.second;
    }
    return cls(**kw);
}

py::object init(Call& c) {
    py::object self = c.self();
    py::object out_cache = c["emb_database_output_cache_file"];
    py::object in_cache = c["emb_database_input_cache_file"];
    if (!out_cache.is_none() && !in_cache.is_none())
        vl::raise(PyExc_ValueError, "ERROR: only one of the cache file options can be set at a time (input or output)");
    self.attr("verbose") = c["verbose"];
    self.attr("mmd_alphas") = c["mmd_alphas"];
    if (compare(c["mmd_lib_version"], py::str("v1"), Py_EQ))
        self.attr("mmd_distance_routine") = self.attr("_mmd_v1");
    else
        self.attr("mmd_distance_routine") = self.attr("_mmd_v2");

    py::object verbose = self.attr("verbose");
    py::object span_cls = c.global("SpanCodecService");
    py::dict filtered = self.attr("_filter_argdict")(c["embedding_mdl_config"], span_cls);
    self.attr("embsrv") = build_embedder(span_cls, filtered, {{"verbose", verbose}});

    self.attr("static_embsrv") = py::none();
    py::object static_cfg = c["experimental_static_emb_config"];
    if (!static_cfg.is_none()) {
        py::object fixed_cls = c.global("FixedCodecService");
        py::dict sf = self.attr("_filter_argdict")(static_cfg, fixed_cls);
        self.attr("static_embsrv") = build_embedder(fixed_cls, sf, {{"verbose", verbose}, {"timefield", c["timefield"]}});
    }

    py::object deepcopy = c.global("deepcopy");
    self.attr("alerts_mastercopy") = self.attr("_load_alerts")(c["alertfn"], self.attr("verbose"));
    self.attr("alerts_for_query") = deepcopy(self.attr("alerts_mastercopy"));
    self.attr("alerts_for_db") = deepcopy(self.attr("alerts_mastercopy"));

    self.attr("win_len_tol") = c["win_len_tol"];
    self.attr("emb_db") = py::none();
    self.attr("db_time_array") = py::list();
    self.attr("timefield") = c["timefield"];
    self.attr("db_alertid_array") = py::list();
    self.attr("pca") = py::none();
    self.attr("pca_dim") = c["pca_dim"];
    self.attr("info_db") = py::none();
    self.attr("timeids_db") = py::none();
    self.attr("encoder_version") = c["encoder_version"];

    py::object mode = c["experimental_operating_mode"];
    py::object func = self.attr("_get_embeddings");
    if (compare(mode, c.global("EXP_ONE_HOT_ENCODINGS"), Py_EQ))
        func = self.attr("_get_oh_encodings");
    else if (compare(mode, c.global("EXP_STATIC_EMBEDDINGS"), Py_EQ))
        func = self.attr("_get_static_embeddings");
    else if (!static_cfg.is_none())
        vl::raise(PyExc_ValueError, percent("ERROR: unknown experimental mode %s", py::make_tuple(mode)));
    self.attr("_encoding_func") = func;
    self.attr("has_shown_warn") = false;

    first_alert_checks(self.attr("alerts_mastercopy"), self.attr("timefield"), "the alerts file");

    self.attr("_setup_query_constraints")(c["query_constraints"]);
    if (in_cache.is_none()) {
        self.attr("_init_database")(c["staggered_filters"]);
        if (!out_cache.is_none()) self.attr("_dump_emb_db")(out_cache);
    } else {
        if (!c["staggered_filters"].is_none() && verbose_of(self))
            say("WARN: Option staggered_filters is ignored when loading from cache!");
        self.attr("_load_emb_db_fom_cache_file")(in_cache);
    }
    return py::none();
}

// ------------------------------------------------ alerts and query pool --

py::object load_alerts(Call& c) {
    py::object fn = c["fn"];
    py::object f = py::module_::import("builtins").attr("open")(fn, "rt");
    py::object data;
    try {
        data = c.global("json").attr("load")(f);
    } catch (...) {
        f.attr("close")();
        throw;
    }
    f.attr("close")();
    if (vl::truthy(c["verbose"]))
        say(percent("INFO: Loaded %d alerts from %s", py::make_tuple(py::len(data), py::str(fn))));
    return data;
}

// The pool and its times are replaced together, and only when the new pool
// is complete (sorted); a malformed constraint or a record without a time
// leaves both as they were.
py::object setup_query_constraints(Call& c) {
    py::object self = c.self();
    const bool verbose = verbose_of(self);
    py::object qc = c["query_constraints"];
    if (verbose) say("INFO: Setting up query database:");
    check(!self.attr("alerts_mastercopy").is_none());
    py::object pool = c.global("deepcopy")(self.attr("alerts_mastercopy"));
    if (!qc.is_none()) {
        py::dict filters;
        for (auto& fv : constraint_entries(qc)) filters[fv.first.attr("strip")()] = fv.second.attr("strip")();
        if (verbose) {
            say(percent("INFO: User-supplied Query constraints: %s", py::make_tuple(qc)));
            say("INFO: Now filtering alert pool for queries...");
        }
        pool = c.global("filter_alerts")(pool, filters, "verbose"_a = self.attr("verbose"));
    }
    if (verbose) say("INFO: Sorting query alerts");
    py::object tf = self.attr("timefield");
    py::list keys;
    for (py::handle rec : pool) keys.append(rec[tf]["epoch_time"]);
    py::list order = py::module_::import("builtins").attr("sorted")(
        py::module_::import("builtins").attr("range")(py::len(keys)), "key"_a = keys.attr("__getitem__"));
    py::list sorted_pool, times;
    for (py::handle i : order) {
        sorted_pool.append(pool[i]);
        times.append(keys[i]);
    }
    self.attr("alerts_for_query") = sorted_pool;
    self.attr("sorted_query_alert_times") = c.global("np").attr("array")(times);
    if (py::len(sorted_pool) == 0) vl::raise(PyExc_ValueError, "ERROR: no alerts left after filtering! Check constraints?");
    return py::none();
}

// ------------------------------------------------------------ database ---

bool is_static_mode(py::handle self) {
    return compare(self.attr("_encoding_func"), self.attr("_get_static_embeddings"), Py_EQ);
}

py::object filter_stack_embed_alerts(Call& c) {
    py::object self = c.self();
    const bool verbose = verbose_of(self);
    py::object np = c.global("np");
    py::object staggered = c["staggered_filters"];
    py::object alerts = c["alerts"];
    py::dict result;
    py::dict emb_db, times_db, ids_db;
    self.attr("emb_db") = emb_db;
    self.attr("db_time_array") = times_db;
    self.attr("db_alertid_array") = ids_db;

    std::vector<py::dict> filters;
    if (staggered.is_none()) {
        py::dict all;
        all["__ALL__"] = py::none();
        filters.push_back(all);
    } else {
        for (auto& fv : constraint_entries(staggered)) {
            py::dict f;
            f[fv.first] = fv.second;
            filters.push_back(f);
        }
    }
    if (verbose) {
        say(percent("INFO: User-supplied staggered filters: %s", py::make_tuple(py::str(staggered))));
        say("INFO: Now filtering alerts...");
    }
    const bool static_mode = is_static_mode(self);
    for (py::dict& f : filters) {
        py::object key = py::repr(f);
        py::object field = py::list(f.attr("keys")())[0];
        py::object part;
        if (!compare(field, py::str("__ALL__"), Py_EQ)) {
            if (verbose) say(percent("INFO: --> processing alerts with constraint %s", py::make_tuple(key)));
            part = c.global("filter_alerts")(alerts, f, "verbose"_a = self.attr("verbose"));
        } else {
            if (verbose) say("INFO: --> processing all alerts");
            part = alerts;
        }
        if (py::len(part) <= 4) {
            if (verbose) say("WARN: -- --> Partition size too small SKIPPING...");
            continue;
        }
        result[key] = part;
        if (verbose)
            say(percent("INFO: -- --> Generating embeddings for this partition (size = %d)", py::make_tuple(py::len(part))));
        auto enc = unpack3(self.attr("_encoding_func")(part));
        py::object vectors = enc[0], info = enc[1], times = enc[2];
        py::object tarr = np.attr("asarray")(times);
        if (static_mode) {
            // The per-alert embedder gives positions in the partition: the database
            // keeps the alerts' own times, rows in ascending time order.
            py::object pos = tarr.attr("astype")(py::int_().get_type());
            py::list epochs;
            py::object tf = self.attr("timefield");
            for (py::handle p : pos) epochs.append(part[p][tf]["epoch_time"]);
            tarr = np.attr("array")(epochs);
            py::object order = np.attr("argsort")(tarr, "kind"_a = "stable");
            tarr = tarr[order];
            vectors = np.attr("asarray")(vectors)[order];
            info = np.attr("asarray")(info)[order];
        } else if (py::int_(tarr.attr("ndim")).cast<int>() == 2) {
            // Time ids per window and step: each vector takes the time of its window's first step.
            tarr = tarr[py::make_tuple(vl::slice(), py::int_(0))];
        }
        emb_db[key] = vectors;
        times_db[key] = tarr.attr("astype")(py::int_().get_type());
        ids_db[key] = info;
    }
    if (verbose) {
        int64_t total = 0;
        for (auto item : emb_db) total += py::len(item.second);
        say(percent("INFO: Processed %d partitions, %d total db vectors.", py::make_tuple(py::len(emb_db), total)));
    }
    return std::move(result);
}

void pca_projection(py::object self, py::handle globals) {
    py::dict g = py::reinterpret_borrow<py::dict>(globals);
    py::object np = g["np"];
    py::dict emb_db = self.attr("emb_db");
    const bool verbose = verbose_of(self);
    if (py::len(emb_db) == 0) {
        // Nothing to fit on: the (empty) database stays unprojected.
        if (verbose) say("WARN: The embedding database is empty; no PCA projection is set up.");
        return;
    }
    py::object first = py::list(emb_db.attr("values")())[0];
    py::object width = first.attr("shape")[py::int_(-1)];
    py::object pca_dim = self.attr("pca_dim");
    if (verbose)
        say(percent("INFO: setting up PCA projection %d --> %d",
                    py::make_tuple(py::int_(width), py::int_(pca_dim))));
    if (!PyIndex_Check(pca_dim.ptr()) || py::isinstance<py::bool_>(pca_dim))
        vl::raise(PyExc_TypeError, percent("ERROR: pca_dim must be an integer (or None for no projection), got %r",
                                           py::make_tuple(pca_dim)));
    if (!compare(pca_dim, py::int_(0), Py_GT) || !compare(pca_dim, width, Py_LT))
        vl::raise(PyExc_ValueError, percent("ERROR: pca_dim must lie between 1 and %d, below the embedding width %d; "
                                            "got %d",
                                            py::make_tuple(py::int_(width) - py::int_(1), width, pca_dim)));
    py::object stacked = np.attr("vstack")(py::list(emb_db.attr("values")()));
    py::object rows = stacked.attr("shape")[py::int_(0)];
    // PCA fits at most as many components as there are vectors.
    py::object n_comp = compare(rows, width, Py_LT) ? rows : width;
    if (compare(pca_dim, n_comp, Py_GT))
        vl::raise(PyExc_ValueError,
                  percent("ERROR: a PCA projection to %d dimensions needs at least %d database vectors; the "
                          "database holds %d.",
                          py::make_tuple(pca_dim, pca_dim, rows)));
    py::object pca = g["PCA"]("n_components"_a = n_comp);
    pca.attr("fit")(stacked);
    self.attr("pca") = pca;
    py::object cut = py::make_tuple(py::ellipsis(), vl::slice(py::none(), pca_dim));
    for (py::handle key : py::list(emb_db.attr("keys")())) emb_db[key] = pca.attr("transform")(emb_db[key])[cut];
}

py::object init_database(Call& c) {
    py::object self = c.self();
    const bool verbose = verbose_of(self);
    if (verbose) say("INFO: Initializing embedding database");
    self.attr("pca") = py::none();
    first_alert_checks(self.attr("alerts_for_db"), self.attr("timefield"), "the database alerts");
    py::object staggered = c["staggered_filters"];
    if (!staggered.is_none()) {
        check(py::isinstance<py::str>(staggered));
        if (verbose) say("INFO: Staggered filters processing (for embedding db)...");
        self.attr("alerts_for_db") = self.attr("_filter_stack_embed_alerts")(staggered, self.attr("alerts_for_db"));
    } else {
        if (verbose) say("INFO: Generating embedding database");
        self.attr("alerts_for_db") = self.attr("_filter_stack_embed_alerts")(py::none(), self.attr("alerts_for_db"));
    }
    if (!self.attr("pca_dim").is_none()) pca_projection(self, c.globals());
    if (verbose) say("INFO: Database ready.");
    return py::none();
}

// vectors projected by the database's PCA (when one is set).
py::object project(py::object self, py::object vectors) {
    py::object pca = self.attr("pca");
    if (pca.is_none()) return vectors;
    return pca.attr("transform")(vectors)[py::make_tuple(py::ellipsis(), vl::slice(py::none(), self.attr("pca_dim")))];
}

py::object get_embeddings(Call& c) {
    py::object self = c.self();
    auto r = unpack3(self.attr("embsrv").attr("get_embeddings")(c["query_alerts"]));
    return py::make_tuple(project(self, r[0]), r[1], r[2]);
}

// The one-hot and per-alert encodings are returned as the embedder gives
// them; with a PCA set (a database projected in this mode) the vectors are
// projected like the database's.
py::object encoded_as_db(py::object self, py::object result) {
    if (self.attr("pca").is_none()) return result;
    auto r = unpack3(result);
    return py::make_tuple(project(self, r[0]), r[1], r[2]);
}

py::object get_oh_encodings(Call& c) {
    py::object self = c.self();
    return encoded_as_db(self, self.attr("embsrv").attr("get_oh_encodings")(c["query_alerts"]));
}

py::object get_static_embeddings(Call& c) {
    py::object self = c.self();
    return encoded_as_db(self, self.attr("static_embsrv").attr("get_embeddings")(c["query_alerts"]));
}

// ------------------------------------------------------------- cache -----

const char* const kCacheKeys[] = {"emb_db", "pca", "db_alertid_array", "db_time_array",
                                  "alerts_for_db", "info_db", "timeids_db", "pca_dim"};

// The cache is written to a new file beside the target and moved over it
// once complete, so a failed write keeps the old cache (a replaced cache
// keeps its mode, a new one gets the umask's).
py::object dump_emb_db(Call& c) {
    py::object self = c.self();
    py::object outfn = c["outfn"];
    py::dict data;
    for (const char* k : kCacheKeys) data[k] = self.attr(k);
    vl::replace_file(outfn, "wb", [&](py::object f) { c.global("pickle").attr("dump")(data, f); });
    if (verbose_of(self))
        say(percent("INFO: Saved database file in %s. This file can be used with next instantiation",
                    py::make_tuple(outfn)));
    return py::none();
}

py::object load_emb_db(Call& c) {
    py::object self = c.self();
    py::object cachefn = c["cachefn"];
    py::object f = py::module_::import("builtins").attr("open")(cachefn, "rb");
    try {
        py::object d = c.global("pickle").attr("load")(f);
        if (!py::isinstance<py::dict>(d))
            vl::raise(PyExc_TypeError, percent("ERROR: the database cache %s holds a %s, not the dictionary of an "
                                               "embedding database",
                                               py::make_tuple(cachefn, py::type::of(d).attr("__name__"))));
        auto has = [&](const char* k) {
            int r = PySequence_Contains(d.ptr(), py::str(k).ptr());
            if (r < 0) throw py::error_already_set();
            return r == 1;
        };
        for (const char* key : {"emb_db", "db_alertid_array", "db_time_array"})
            if (!has(key))
                vl::raise(PyExc_ValueError, percent("ERROR: the database cache %s has no entry %r",
                                                    py::make_tuple(cachefn, py::str(key))));
        self.attr("emb_db") = d["emb_db"];
        self.attr("db_alertid_array") = d["db_alertid_array"];
        self.attr("db_time_array") = d["db_time_array"];
        if (has("pca")) {
            self.attr("pca") = d["pca"];
            self.attr("pca_dim") = d["pca_dim"];
        }
        if (has("alerts_for_db")) self.attr("alerts_for_db") = d["alerts_for_db"];
        if (has("info_db")) self.attr("info_db") = d["info_db"];
        if (has("timeids_db")) self.attr("timeids_db") = d["timeids_db"];
        if (verbose_of(self)) say(percent("INFO: Loaded database cache from %s", py::make_tuple(cachefn)));
    } catch (...) {
        f.attr("close")();
        throw;
    }
    f.attr("close")();
    return py::none();
}

// ------------------------------------------------ window location, MMD ---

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
    retrieval::Matrix t = retrieval::as_matrix(timearray);
    if (t.ndim() != 1) vl::raise(PyExc_ValueError, "timearray must be one-dimensional");
    py::object tol = c["win_len_tol"];
    const bool has_tol = !tol.is_none();
    const double tolv = has_tol ? tol.cast<double>() : 0.0;
    const double end = py::float_(c["end_time"]).cast<double>();
    vk::WindowFind r = retrieval::locate_or_raise(t.data(), t.shape(0), end,
                                                  py::float_(c["win_len_secs"]).cast<double>(), has_tol, tolv);
    if (r.status == vk::WindowStatus::off_tolerance) {
        if (verbose_of(self) && !vl::truthy(self.attr("has_shown_warn"))) {
            self.attr("has_shown_warn") = true;
            say("INFO: failed to find window within tolerance of " + retrieval::fixed(100.0 * tolv, "%.1f") +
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

// --------------------------------------------------------------- search --

struct QueryWindow {
    int64_t tsi = -1, tei = -1;
    double ts = 0, te = 0;
    py::object window_len;
};

// Steps shared by both searches up to the window alerts' ids. Returns false
// when the search ends here (result as it stands).
bool locate_query(py::object self, Call& c, py::object qtol, int64_t min_gap, QueryWindow& qw) {
    py::object times = self.attr("sorted_query_alert_times");
    const bool verbose = verbose_of(self);
    const int64_t n_pool = static_cast<int64_t>(py::len(times));
    if (n_pool < 2) {
        // A pool of one alert holds no window.
        say(percent("WARN: Insufficient number of alerts found within the requested window (%d)",
                    py::make_tuple(std::max<int64_t>(n_pool - 1, 0))));
        return false;
    }
    auto r = incident::unpack2(self.attr("_find_window_from_scratch")(times, c["time_of_interest"], c["window_len"],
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
    qw.window_len = c["window_len"];
    if (vl::truthy(c["adapt_window_len"])) {
        qw.window_len = binop(te, ts, PyNumber_Subtract);
        if (verbose) {
            const double wl = py::float_(qw.window_len).cast<double>();
            say("INFO: Adjusting window_len to " + retrieval::fixed(wl, "%.1f") + " (" +
                retrieval::fixed(wl / 3600.0, "%.2f") + " hrs), to match query length found, per user option.");
        }
    }
    if (verbose && !compare(c["subsample_search"], py::int_(1), Py_EQ))
        say(percent("WARN: running search with subsampling factor %d", py::make_tuple(c["subsample_search"])));
    return true;
}

py::list window_ids(py::object self, const QueryWindow& qw) {
    py::object pool = self.attr("alerts_for_query");
    py::list ids;
    for (int64_t i = qw.tsi; i <= qw.tei; ++i) ids.append(pool[py::int_(i)]["id"]);
    return ids;
}

// False when a hit list is given and holds none of the ids (after the bail-out line).
bool hit_list_passes(py::object self, Call& c, py::list ids) {
    py::object hl = c["alert_hit_list"];
    if (hl.is_none()) return true;
    int64_t hits = 0;
    for (py::handle id : ids) {
        int r = PySequence_Contains(hl.ptr(), id.ptr());
        if (r < 0) throw py::error_already_set();
        hits += r;
    }
    if (hits == 0) {
        say("WARNING: none of the window alerts are hits...BAILING OUT as per option.");
        return false;
    }
    if (verbose_of(self))
        say("INFO: There are " + std::to_string(hits) + " hits within the window of " + std::to_string(py::len(ids)) +
            " alerts. Proceeding.");
    return true;
}

// Scores the database windows of the located window's length against the
// query sets.
retrieval::ScanOutput scan_window(Call& c, const QueryWindow& qw, const retrieval::QueryStack& q, bool verbose,
                                  bool progress, const char* routine_error) {
    retrieval::ScanSettings s;
    s.self = c.self();
    s.globals = c.globals();
    s.verbose = verbose;
    s.progress = progress;
    s.window_len = py::float_(qw.window_len).cast<double>();
    s.ts = qw.ts;
    s.te = qw.te;
    s.subsample = c["subsample_search"];
    s.routine_error = routine_error;
    return retrieval::scan_database(s, q);
}

py::object search(Call& c) {
    py::object self = c.self();
    const bool verbose = verbose_of(self);
    self.attr("has_shown_warn") = false;
    py::dict info;
    py::object empty = py::make_tuple(py::list(), info);
    const bool adapt = vl::truthy(c["adapt_window_len"]);
    py::object drop = c["which_alert_to_drop"];
    QueryWindow qw;
    if (!locate_query(self, c, adapt ? py::object(py::none()) : self.attr("win_len_tol"), drop.is_none() ? 2 : 3, qw))
        return empty;
    py::list ids = window_ids(self, qw);
    info["all_window_alerts"] = ids;
    if (!hit_list_passes(self, c, ids)) return empty;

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
        info["dropped_alert"] = pool[binop(py::int_(qw.tsi), drop, PyNumber_Add)]["id"];
    } else {
        for (int64_t i = qw.tsi; i <= qw.tei; ++i) query_alerts.append(pool[py::int_(i)]);
        info["dropped_alert"] = py::none();
    }
    auto enc = unpack3(self.attr("_encoding_func")(query_alerts));
    py::object query = enc[0];
    if (verbose) say(percent("INFO: Query created with size %s", py::make_tuple(py::str(query.attr("shape")))));
    if (py::len(query) < 2) {
        say("ERROR: Query window size insufficient (< 2 vectors). No search performed.");
        return empty;
    }
    if (verbose) say("INFO: Searching");
    retrieval::QueryStack q = retrieval::stack_queries({query}, self.attr("mmd_alphas"));
    retrieval::ScanOutput out = scan_window(c, qw, q, verbose, false, "ERROR: unknown mmd routine");
    py::list ranked = retrieval::ranked(out, out.per_set[0]);
    if (verbose) say("INFO: Done.");
    if (compare(c["topk"], py::int_(0), Py_GT)) ranked = py::list(ranked[vl::slice(py::none(), c["topk"])]);
    return py::make_tuple(ranked, info);
}

py::object search_drop_each(Call& c) {
    py::object self = c.self();
    const bool verbose = verbose_of(self);
    self.attr("has_shown_warn") = false;
    py::dict result;
    const bool adapt = vl::truthy(c["adapt_window_len"]);
    QueryWindow qw;
    if (!locate_query(self, c, adapt ? self.attr("win_len_tol") : py::object(py::none()), 3, qw)) return std::move(result);
    py::list ids = window_ids(self, qw);
    result["all_window_alerts"] = ids;
    if (!hit_list_passes(self, c, ids)) return std::move(result);

    const int64_t n = static_cast<int64_t>(py::len(ids));
    py::object pool = self.attr("alerts_for_query");
    if (verbose) say("INFO: Generating embedded queries for all drops...");
    std::vector<py::object> queries;
    std::vector<int64_t> dropped;
    std::vector<py::dict> records;
    for (int64_t j = 0; j < n; ++j) {
        if (verbose)
            say("INFO: removing alert " + std::to_string(j + 1) + " (index " + std::to_string(qw.tsi + j) +
                ") of total " + std::to_string(n) + " from query");
        py::list alerts;
        for (int64_t i = qw.tsi; i <= qw.tei; ++i)
            if (i != qw.tsi + j) alerts.append(pool[py::int_(i)]);
        py::dict rec;
        rec["id"] = pool[py::int_(qw.tsi + j)]["id"];
        result[py::str("dropped_alert_" + std::to_string(j))] = rec;
        records.push_back(rec);
        py::object m = py::none(), minfo, mtimes;
        try {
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
            rec["query_embedding"] = py::none();
            rec["query_info"] = py::none();
            rec["query_timeids"] = py::none();
        } else {
            if (verbose) say(percent("INFO: Query created with size %s", py::make_tuple(py::str(m.attr("shape")))));
            rec["query_embedding"] = m;
            rec["query_info"] = minfo;
            rec["query_timeids"] = mtimes;
            queries.push_back(m);
            dropped.push_back(j);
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
    retrieval::QueryStack q = retrieval::stack_queries(queries, self.attr("mmd_alphas"));
    retrieval::ScanOutput out = scan_window(c, qw, q, verbose, true, "ERROR: Unknown mmd_distance_routine");
    std::vector<py::list> scores(static_cast<size_t>(n));
    for (int64_t j = 0; j < n; ++j) scores[j] = py::list();
    for (size_t i = 0; i < dropped.size(); ++i) scores[dropped[i]] = retrieval::ranked(out, out.per_set[i]);
    for (int64_t j = 0; j < n; ++j) records[j]["scores"] = scores[j];
    if (verbose) say("INFO: Done.");
    return std::move(result);
}

py::object window_block(Call& c) { return retrieval::window_block(c); }

// The distances [queries x windows] of the search's window sums, for windows
// given as first and last rows of E (no window location).
py::object mmd_window_distances(Call& c) {
    std::vector<py::object> queries;
    for (py::handle q : c["queries"]) queries.push_back(py::reinterpret_borrow<py::object>(q));
    if (queries.empty()) vl::raise(PyExc_ValueError, "no query given");
    retrieval::QueryStack q = retrieval::stack_queries(queries, c["alphas"]);
    retrieval::Matrix E = retrieval::as_matrix(c["E"]);
    if (E.ndim() != 2) vl::raise(PyExc_ValueError, "E must be 2-D (vectors x width)");
    retrieval::Index fi = retrieval::Index::ensure(c["first"]), la = retrieval::Index::ensure(c["last"]);
    if (!fi || !la) throw py::error_already_set();
    if (fi.ndim() != 1 || la.ndim() != 1 || fi.shape(0) != la.shape(0))
        vl::raise(PyExc_ValueError, "first and last must be 1-D of one length");
    std::vector<int64_t> first(fi.data(), fi.data() + fi.shape(0)), last(la.data(), la.data() + la.shape(0));
    for (size_t w = 0; w < first.size(); ++w)
        if (first[w] < 0 || last[w] < first[w] || last[w] >= E.shape(0))
            vl::raise(PyExc_ValueError, "window rows outside E");
    py::array_t<double> out({q.n_sets(), static_cast<int64_t>(first.size())});
    retrieval::window_distances_into(c.globals(), q, E, first, last, out.mutable_data());
    return std::move(out);
}

const char* const kInstallMessage =
    "MMD Support code needs to be installed. Follow these steps:\n"
    "* Clone the mmd package's public source repository (git clone <repository of the mmd package>)\n"
    "* Install its build prerequisite: pip install cython\n"
    "* edit 'setup.py' to remove all '-fopenmpi' occurrences if your machine has no fopenmpi ability\n"
    "* Install MMD via 'python setup.py install'\n";

}  // namespace

namespace retrieval {
// `main`, the command line (vector_retrieval_cli.cpp).
void define_command_line(py::module_& m);
}  // namespace retrieval

VL_MODULE(vector_retrieval, m) {
    m.attr("__doc__") =
        "\nThis class implements the Incident-Alert search pipeline following the Potential Outcome framework.\n";
    // The search path and the warning filter are set before the other imports.
    vl::imports(m, {"import sys", "import warnings"});
    m.attr("sys").attr("path").attr("append")("../");
    m.attr("warnings").attr("filterwarnings")("ignore");
    vl::imports(m, {
        "from .span_codec_service import SpanCodecService",
        "from .fixed_codec_service import FixedCodecService",
        "from .vexmor_features_cli_runner import filter_alerts",
        "import inspect",
    });
    try {
        m.attr("mmd") = py::module_::import("mmd");
    } catch (py::error_already_set& e) {
        py::object cause = e.value();
        e.restore();
        PyErr_Clear();
        PyObject* err = PyObject_CallFunction(PyExc_RuntimeError, "s", kInstallMessage);
        if (!err) throw py::error_already_set();
        PyException_SetContext(err, cause.release().ptr());
        PyErr_SetObject(PyExc_RuntimeError, err);
        Py_DECREF(err);
        throw py::error_already_set();
    }
    vl::imports(m, {
        "import numpy as np",
        "from copy import deepcopy",
        "from sklearn.decomposition import PCA",
        "import pickle, json, os, uuid, argparse",
        "from joblib import Parallel, delayed",
    });
    m.attr("EXP_ONE_HOT_ENCODINGS") = 1;
    m.attr("EXP_STATIC_EMBEDDINGS") = 2;

    vl::Class(m, "VectorRetrieval", vl::bases({"builtins:object"}))
        .method("__init__",
                "embedding_mdl_config, alertfn, verbose=True, mmd_alphas=[0.1, 0.5], query_constraints=None, "
                "win_len_tol=0.3, staggered_filters=None, emb_database_output_cache_file=None, "
                "emb_database_input_cache_file=None, timefield='updateTime', pca_dim=None, encoder_version='v2', "
                "mmd_lib_version='v2', experimental_operating_mode=None, experimental_static_emb_config=None",
                init)
        .static_method("_filter_argdict", "dict_to_filter, func_with_kwargs", filter_argdict,
                       "The entries of dict_to_filter named by positional-or-keyword parameters of\n"
                       "func_with_kwargs, in the signature's order.")
        .method("_init_database", "staggered_filters", init_database)
        .method("_setup_query_constraints", "query_constraints", setup_query_constraints,
                "Rebuilds the query alert pool from all alerts, filtered by a constraint string\n"
                "(field:value,...) and sorted by time.")
        .method("_dump_emb_db", "outfn", dump_emb_db, "Writes the embedding database to a cache file.")
        .method("_load_emb_db_fom_cache_file", "cachefn", load_emb_db,
                "Loads the embedding database from a cache file (a pickle: load only files you trust).")
        .method("_filter_stack_embed_alerts", "staggered_filters, alerts", filter_stack_embed_alerts)
        .static_method("_load_alerts", "fn, verbose=False", load_alerts)
        .static_method("_mmd_v2", "x, y, alphas", mmd_v2,
                       "Summed squared RBF-kernel MMD between every set of x and every set of y.")
        .method("_find_window_from_scratch", "timearray, end_time, win_len_secs, win_len_tol=0.3",
                find_window_from_scratch,
                "Positions (first, last) of the window of timearray that ends nearest to end_time\n"
                "and starts nearest to end_time - win_len_secs, or (None, None).")
        .method("_get_embeddings", "query_alerts", get_embeddings)
        .method("_get_oh_encodings", "query_alerts", get_oh_encodings)
        .method("_get_static_embeddings", "query_alerts", get_static_embeddings)
        .method("search",
                "time_of_interest, window_len, which_alert_to_drop, topk=0, subsample_search=1, "
                "adapt_window_len=True, alert_hit_list=None",
                search,
                "Ranks the database windows by MMD to the query window ending near\n"
                "time_of_interest; returns (ranked matches, search info).")
        .method("search_drop_each",
                "time_of_interest, window_len, subsample_search=1, adapt_window_len=True, alert_hit_list=None",
                search_drop_each,
                "Ranks the database windows against the query window with each of its alerts\n"
                "left out in turn; returns the search info dict with one drop record per alert.");

    vl::function(m, "_rbf_window_block", "Q, qoff, qself, E, first, last, gammas, path=0", window_block,
                 "Compiled MMD distances of one block of database windows (a task of the search).");
    vl::function(m, "_mmd_window_distances", "queries, E, first, last, alphas", mmd_window_distances,
                 "Summed squared MMD [queries x windows] between each query (2-D array) and each\n"
                 "window first[w] .. last[w] (rows of E, both included), as the searches compute it.");
    retrieval::define_command_line(m);
}
