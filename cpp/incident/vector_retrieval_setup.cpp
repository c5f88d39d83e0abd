// VectorRetrieval's set-up: the constructor (configuration binding, the
// embedders, the alerts, the encoding function and MMD routine, then the
// query pool and the database), the alerts reader and the query pool.
#include "core/cli.hpp"
#include "incident/vector_retrieval_core.hpp"

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace retrieval {

// Reads self.verbose again at each call, so a later change to that attribute takes effect without
// rebuilding anything.
bool verbose_of(py::handle self) { return vl::truthy(self.attr("verbose")); }

// Splits the text on commas, strips each entry and splits it on ':'. check requires two non-empty
// parts. The parts are not stripped here, so "a: x, b:y" yields ("a", " x") and ("b", "y").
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

// Checks run in this order: a list, then at least two records, then the first record's time field.
// Only the first record is inspected; later records are not validated here.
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
        // PySequence_Contains returns -1 with a Python error set, so that error is rethrown
        // instead of being read as a missing key.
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
    // Only this failure goes through refuse_setting, so setting_refused can tell it apart from the
    // TypeError and count ValueError above.
    if (!ok)
        refuse_setting(percent("ERROR: the first alert record of %s has no time field %r holding an \"epoch_time\"",
                               py::make_tuple(what, timefield)));
}

namespace {

// The attribute that marks the error of a refused setting.
const char* const kRefusedSetting = "_vl_refused_setting";

}  // namespace

// Builds the ValueError instance itself, so the marker attribute can be set before it becomes the
// current Python error. Never returns.
void refuse_setting(const std::string& message) {
    py::object error = py::reinterpret_borrow<py::object>(PyExc_ValueError)(message);
    error.attr(kRefusedSetting) = true;
    PyErr_SetObject(PyExc_ValueError, error.ptr());
    throw py::error_already_set();
}

// True only for a ValueError carrying the marker set by refuse_setting. Any other ValueError, such
// as the record-count one, gives false.
bool setting_refused(const py::error_already_set& e) {
    return e.matches(PyExc_ValueError) && vl::has_attr(e.value(), kRefusedSetting);
}

namespace {

// cls(**kw, name=value, ...) with Python's error for a keyword given twice.
py::object build_embedder(py::object cls, py::dict filtered,
                          std::initializer_list<std::pair<const char*, py::object>> extra) {
    // A fresh dict, so the caller's filtered dict is not changed by the extra keywords.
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

}  // namespace

// Keeps only keys that name POSITIONAL_OR_KEYWORD parameters; keyword-only, *args and **kwargs
// parameters are skipped. For f(a, b=1, *, c) and {a:1, c:2, z:3} the result is {a:1}.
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

// ------------------------------------------------------------ the constructor

py::object init(Call& c) {
    py::object self = c.self();
    py::object out_cache = c["emb_database_output_cache_file"];
    py::object in_cache = c["emb_database_input_cache_file"];
    // Both caches together are refused before any attribute is set on self.
    if (!out_cache.is_none() && !in_cache.is_none())
        vl::raise(PyExc_ValueError, "ERROR: only one of the cache file options can be set at a time (input or output)");
    self.attr("verbose") = c["verbose"];
    self.attr("mmd_alphas") = c["mmd_alphas"];
    // Only exactly "v1" selects _mmd_v1; any other value selects _mmd_v2.
    if (compare(c["mmd_lib_version"], py::str("v1"), Py_EQ))
        self.attr("mmd_distance_routine") = self.attr("_mmd_v1");
    else
        self.attr("mmd_distance_routine") = self.attr("_mmd_v2");

    py::object verbose = self.attr("verbose");
    py::object span_cls = c.global("SpanCodecService");
    // hook: subclasses may override
    py::dict filtered = self.attr("_filter_argdict")(c["embedding_mdl_config"], span_cls);
    // verbose is passed separately, so a "verbose" key that survives filtering in the config
    // raises a TypeError in build_embedder.
    self.attr("embsrv") = build_embedder(span_cls, filtered, {{"verbose", verbose}});

    self.attr("static_embsrv") = py::none();
    py::object static_cfg = c["experimental_static_emb_config"];
    if (!static_cfg.is_none()) {
        py::object fixed_cls = c.global("FixedCodecService");
        // hook: subclasses may override
        py::dict sf = self.attr("_filter_argdict")(static_cfg, fixed_cls);
        // The static embedder also receives timefield, so that key is refused in its config too.
        self.attr("static_embsrv") = build_embedder(fixed_cls, sf, {{"verbose", verbose}, {"timefield", c["timefield"]}});
    }

    py::object deepcopy = c.global("deepcopy");
    // hook: subclasses may override
    self.attr("alerts_mastercopy") = self.attr("_load_alerts")(c["alertfn"], self.attr("verbose"));
    // Deep copies keep the master intact; setup_query_constraints rebuilds alerts_for_query from
    // alerts_mastercopy later.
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
    // An unmatched mode falls back to _get_embeddings. It is an error only when a static config
    // was given.
    if (compare(mode, c.global("EXP_ONE_HOT_ENCODINGS"), Py_EQ))
        func = self.attr("_get_oh_encodings");
    else if (compare(mode, c.global("EXP_STATIC_EMBEDDINGS"), Py_EQ))
        func = self.attr("_get_static_embeddings");
    else if (!static_cfg.is_none())
        vl::raise(PyExc_ValueError, percent("ERROR: unknown experimental mode %s", py::make_tuple(mode)));
    self.attr("_encoding_func") = func;
    self.attr("has_shown_warn") = false;

    // Runs before the query setup, which reads timefield/epoch_time from every record of the pool.
    first_alert_checks(self.attr("alerts_mastercopy"), self.attr("timefield"), "the alerts file");

    // hook: subclasses may override
    self.attr("_setup_query_constraints")(c["query_constraints"]);
    // Without an input cache the database is built, and only then dumped. With an input cache it
    // is loaded and staggered_filters is not used.
    if (in_cache.is_none()) {
        // hook: subclasses may override
        self.attr("_init_database")(c["staggered_filters"]);
        // hook: subclasses may override
        if (!out_cache.is_none()) self.attr("_dump_emb_db")(out_cache);
    } else {
        if (!c["staggered_filters"].is_none() && verbose_of(self))
            say("WARN: Option staggered_filters is ignored when loading from cache!");
        // hook: subclasses may override
        self.attr("_load_emb_db_fom_cache_file")(in_cache);
    }
    return py::none();
}

// ------------------------------------------------------ alerts and query pool

py::object load_alerts(Call& c) {
    py::object fn = c["fn"];
    py::object f = py::module_::import("builtins").attr("open")(fn, "rt");
    py::object data;
    try {
        // Marked with the path when the file is not JSON, so a command line names it.
        data = vl::cli::decoding(fn, vl::cli::Format::JSON, [&] { return c.global("json").attr("load")(f); });
    } catch (...) {
        // Closes the file on a failed load as well, then rethrows the same exception.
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
    // Needs init to have set alerts_mastercopy before this hook is called.
    check(!self.attr("alerts_mastercopy").is_none());
    py::object pool = c.global("deepcopy")(self.attr("alerts_mastercopy"));
    if (!qc.is_none()) {
        py::dict filters;
        // Fields and values are stripped. A repeated field keeps its last value: "host: a, host:
        // b" gives {"host": "b"}.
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
    // Sorts indices by time. sorted is stable, so equal times keep pool order. For keys [30, 10,
    // 20] the order is [1, 2, 0].
    py::list order = py::module_::import("builtins").attr("sorted")(
        py::module_::import("builtins").attr("range")(py::len(keys)), "key"_a = keys.attr("__getitem__"));
    py::list sorted_pool, times;
    for (py::handle i : order) {
        sorted_pool.append(pool[i]);
        times.append(keys[i]);
    }
    self.attr("alerts_for_query") = sorted_pool;
    self.attr("sorted_query_alert_times") = c.global("np").attr("array")(times);
    // The empty pool and its times are stored before this error is raised.
    if (py::len(sorted_pool) == 0) vl::raise(PyExc_ValueError, "ERROR: no alerts left after filtering! Check constraints?");
    return py::none();
}
}  // namespace retrieval
