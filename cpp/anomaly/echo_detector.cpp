// EchoDetector: a reconstruction anomaly-detection pipeline. The steps before
// the last turn a 2-D table (rows in time order) into windows, 2-D (one row
// per window) or 3-D (windows x steps x features); the last step learns to
// reconstruct them. The signed mean of input minus reconstruction of each
// window is its error; errors become scores directly ("iid") or through one
// of five statistical scorers, and scores become labels (-1 anomaly, 1
// normal) for the newest row ("recent"), the given rows ("sliding") or every
// row ("batch", "training").
//
// Beyond the plain pipeline semantics it is careful about a few things:
//  - the stored lookback history is a copy of the training rows, so a caller
//    that changes its array later does not change the history;
//  - a lookback_win of None (the default) keeps no history rows, so the
//    default pipeline can be fitted; any other value that is no integer is
//    refused with a TypeError while the history is on;
//  - tables that are not 2-D, hold complex values, have another column
//    count than the fitted steps, or give the steps no window are refused
//    with a clear ValueError; NaN cells are carried as gaps: the window
//    errors skip them, and a NaN score is labelled normal;
//  - labels and scores cover the same rows: "batch" labels under "iid" come
//    from the given rows without history, like the scores, "sliding" labels
//    one per given row, and predictions without new rows label the stored
//    errors (against the threshold under "iid", through the contextual
//    scores under "Contextual-Anomaly") rather than returning raw errors;
//  - contextual intervals are placed on the rows their errors belong to
//    (errors are aligned to the end of the rows), also when the windowing
//    consumed leading rows.
// The reconstruction error is one fused compiled pass over the windows and
// their reconstruction (no temporaries of their size); contextual intervals
// are spread over the rows in one pass.
#include "core/pyclass.hpp"
#include "kernels/reconstruction_error.hpp"

#include <string>
#include <vector>

namespace py = pybind11;

namespace {

using vl::truthy;

// Parameter names that set_steps_for_fit copies from the detector onto each step whose get_params
// lists them. Each name is set on its own, so their order does not matter.
const char* const kPushed[] = {"lookback_win", "target_columns", "feature_columns", "time_column", "distance_metric"};

using vl::raise_exception;
// Every message raised this way starts with the class name. The noreturn mark lets callers use it
// inside a branch with no return after it.
[[noreturn]] void value_error(const std::string& text) { vl::raise(PyExc_ValueError, "EchoDetector: " + text); }

using vl::is_str;

// "training" is treated exactly as "batch" wherever this test is used: both cover every row and
// leave out the lookback history.
bool batch_type(const py::object& t) { return is_str(t, "batch") || is_str(t, "training"); }

// Callers run this before the fitted check, so a bad prediction_type is reported even on an
// unfitted detector. The message shows the repr of the exact value given.
void check_type(const py::object& t) {
    if (!is_str(t, "recent") && !is_str(t, "sliding") && !batch_type(t))
        value_error("prediction_type must be one of \"recent\", \"sliding\", \"batch\" or \"training\", got " +
                    py::repr(t).cast<std::string>());
}

// (name, object) of a step entry, unpacked as Python unpacks two items.
py::object step_object(py::handle entry) {
    // PySequence_Tuple accepts any iterable entry, so a (name, estimator) list works as well as a
    // tuple. A non-iterable entry raises the TypeError that Python sets.
    py::tuple items = py::reinterpret_steal<py::tuple>(PySequence_Tuple(entry.ptr()));
    if (!items) throw py::error_already_set();
    // The messages match Python's own unpacking errors; for example, a three-item entry gives "too
    // many values to unpack (expected 2)".
    if (items.size() != 2)
        vl::raise(PyExc_ValueError, items.size() < 2 ? "not enough values to unpack (expected 2, got " +
                                                           std::to_string(items.size()) + ")"
                                                     : "too many values to unpack (expected 2)");
    return items[1];
}

// Indexes the final entry directly as [-1][1], so unlike step_object it does not check that the
// entry has exactly two items.
py::object last_step(const py::object& self) { return self.attr("steps")[py::int_(-1)][py::int_(1)]; }

// The steps but the last.
std::vector<py::object> transformers(const py::object& self) {
    // Copying steps into a list accepts any sequence type and fixes the count before the loop.
    // With a single step the loop adds nothing and the result is empty.
    py::list steps = py::list(self.attr("steps"));
    std::vector<py::object> out;
    for (py::ssize_t i = 0; i + 1 < py::ssize_t(steps.size()); ++i) out.push_back(step_object(steps[i]));
    return out;
}

// The count is the length of the first axis, so for an (m, 1) error column it is m.
py::ssize_t rows_of(const py::object& a) { return py::len(a); }

void require_fitted(const py::object& self) {
    // training_error_ is set only as the last act of fit, so a fit that raised part-way leaves the
    // detector unfitted.
    if (!vl::has_attr(self, "training_error_")) {
        // Raises scikit-learn's NotFittedError, so code that catches it for any estimator also
        // catches it here.
        py::object err = vl::import_from("sklearn.exceptions", "NotFittedError");
        PyErr_SetObject(err.ptr(), py::str("This EchoDetector instance is not fitted yet. Call 'fit' with "
                                           "appropriate arguments before using this estimator.")
                                       .ptr());
        throw py::error_already_set();
    }
}

// The lookback window as an integer, for the history methods; None (the
// default) keeps no history rows.
long long lookback(const py::object& self) {
    py::object lb = self.attr("lookback_win");
    if (lb.is_none()) return 0;
    // bool is refused even though it supports __index__, so True is not read as a window of 1.
    // Floats such as 3.0 are refused as well.
    if (!PyIndex_Check(lb.ptr()) || py::isinstance<py::bool_>(lb))
        vl::raise(PyExc_TypeError,
                  "EchoDetector: lookback_win must be an integer (the number of past rows the window steps use, "
                  "0 or None for none) while store_lookback_history is on, got " +
                      py::repr(lb).cast<std::string>());
    py::int_ v(lb);
    int overflow = 0;
    long long n = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
    // A huge positive value maps to 2^62; the later slice X[-2^62:] then keeps every row. A huge
    // negative value maps to -1, which callers treat as no history because lb > 0 fails.
    if (overflow) return overflow > 0 ? (1LL << 62) : -1;
    return n;
}

// ------------------------------------------------------------ input --

// X as a 2-D numpy array (data frames and lists are read as numpy reads
// them), refused when it is not 2-D, holds complex values, or (with
// `columns` >= 0) has another column count. NaN cells are gaps the errors
// skip (a step that cannot take them raises its own error).
py::object checked(const py::object& np, const py::object& given, const char* what, py::ssize_t columns = -1) {
    py::object X = given;
    // Arrays that are already numpy pass through without a copy, which is why the callers copy
    // before transforming.
    if (!py::isinstance(X, np.attr("ndarray"))) X = np.attr("asarray")(X);
    const int ndim = X.attr("ndim").cast<int>();
    if (ndim != 2)
        value_error(std::string(what) + " must be a 2-D array (rows by columns), got " + std::to_string(ndim) +
                    " dimension(s); a single series is X.reshape(-1, 1)");
    // dtype kind 'c' covers every complex type. Other kinds, such as object or integer, pass here
    // and are left to the steps.
    const std::string kind = X.attr("dtype").attr("kind").cast<std::string>();
    if (kind == "c") value_error(std::string(what) + " holds complex values; only real numbers are supported");
    // A column count of -1 (the default, or fitted_columns when unknown) skips the width check
    // entirely.
    if (columns >= 0) {
        const py::ssize_t have = X.attr("shape")[py::int_(1)].cast<py::ssize_t>();
        if (have != columns)
            value_error(std::string(what) + " has " + std::to_string(have) + " columns, but the pipeline was fitted on " +
                        std::to_string(columns));
    }
    return X;
}

// Column count the fitted transformer steps expect, or -1 when unknown.
py::ssize_t fitted_columns(const py::object& self) {
    std::vector<py::object> steps = transformers(self);
    if (steps.empty()) return -1;
    // Only the first transformer is asked, as it is the one that sees raw X. A missing or
    // non-integer n_features_in_ gives -1, which skips the width check.
    py::object n = vl::attr_or_null(steps.front(), "n_features_in_");
    if (!n || !PyIndex_Check(n.ptr())) return -1;
    return py::int_(n).cast<py::ssize_t>();
}

void require_windows(const py::object& Xt, py::ssize_t rows, py::ssize_t history) {
    // Inputs with no shape, or with zero dimensions, pass. Only an explicit first dimension of 0
    // counts as no window.
    if (vl::has_attr(Xt, "shape") && py::len(Xt.attr("shape")) > 0 && Xt.attr("shape")[py::int_(0)].cast<py::ssize_t>() == 0)
        value_error("the steps made no window from the " + std::to_string(rows) + " row(s) given" +
                    (history > 0 ? " (with " + std::to_string(history) + " history row(s) in front)" : std::string()) +
                    "; give at least one row more than lookback_win");
}

// ------------------------------------------------------------ errors --

template <class TX, class TR>
void run_kernel(const py::array& x, const py::array& r, int64_t n, int64_t steps, int64_t features,
                const int64_t* sx, const int64_t* sr, double* out) {
    // The data pointers are read while the GIL is held. Releasing it afterwards lets other Python
    // threads run during the kernel, while the caller's references keep both arrays alive.
    const TX* xp = static_cast<const TX*>(x.data());
    const TR* rp = static_cast<const TR*>(r.data());
    py::gil_scoped_release release;
    // Strides are given in elements, not bytes, one per axis of a (window, step, feature) layout.
    vk::signed_mean_error<TX, TR>(xp, sx[0], sx[1], sx[2], rp, sr[0], sr[1], sr[2], n, steps, features, out);
}

// Converts byte strides to element strides. It fails when any stride is not a multiple of the item
// size, and that sends error_column to its numpy path.
bool element_strides(const py::array& a, int64_t* s) {
    const py::ssize_t item = a.itemsize();
    for (py::ssize_t k = 0; k < a.ndim(); ++k) {
        if (a.strides(k) % item != 0) return false;
        s[k] = a.strides(k) / item;
    }
    return true;
}

// Only 4- and 8-byte floats qualify for the kernel. float16, long double and integer arrays take
// the numpy path.
bool float_array(const py::object& a) {
    if (!py::isinstance<py::array>(a)) return false;
    py::array arr = py::reinterpret_borrow<py::array>(a);
    return arr.dtype().kind() == 'f' && (arr.itemsize() == 4 || arr.itemsize() == 8);
}

// The signed mean error of every window as an (m, 1) column: for 2-D
// windows the mean over the features, for 3-D the mean over the steps of
// each feature and then over the features, NaN entries skipped.
py::object error_column(const py::object& np, const py::object& Xt, py::object R) {
    const int nd = np.attr("ndim")(Xt).cast<int>();
    // This message comes from raise_exception and carries no class-name prefix, unlike
    // value_error.
    if (nd != 2 && nd != 3) raise_exception("Reshape input data");
    if (!py::isinstance(R, np.attr("ndarray"))) R = np.attr("asarray")(R);
    py::object xshape = Xt.attr("shape");
    // A single-feature 3-D window tensor may be reconstructed as (n, steps) or as a flat array. It
    // is reshaped so the shapes match, for example (100, 10) becomes (100, 10, 1); a
    // reconstruction of another total size makes reshape raise.
    if (nd == 3 && xshape[py::int_(2)].cast<int64_t>() == 1 && !np.attr("shape")(R).equal(xshape))
        R = R.attr("reshape")(xshape[py::int_(0)], xshape[py::int_(1)], 1);
    // The kernel path needs identical shapes. Cases that rely on broadcasting, such as an (n, 1)
    // reconstruction against (n, f) windows, go through numpy instead.
    if (float_array(Xt) && float_array(R) && np.attr("shape")(R).equal(xshape)) {
        py::array x = py::reinterpret_borrow<py::array>(Xt), r = py::reinterpret_borrow<py::array>(R);
        int64_t sx[3], sr[3];
        if (element_strides(x, sx) && element_strides(r, sr)) {
            const int64_t n = x.shape(0);
            int64_t steps = 1, features = x.shape(1);
            if (nd == 3) {
                steps = x.shape(1);
                features = x.shape(2);
            } else {
                // For 2-D windows the kernel still walks three axes. The single step gets stride 0
                // and the features take the column stride, so (n, f) is read as (n, 1, f) without
                // a copy.
                sx[2] = sx[1], sr[2] = sr[1];
                sx[1] = 0, sr[1] = 0;
            }
            // The output is always a new (n, 1) float64 array, whatever the input dtypes.
            py::array_t<double> out(std::vector<py::ssize_t>{py::ssize_t(n), 1});
            double* o = out.mutable_data();
            // The four instantiations cover each pairing of float32 and float64, so neither input
            // is converted before the kernel reads it.
            const bool x64 = x.itemsize() == 8, r64 = r.itemsize() == 8;
            if (x64 && r64) run_kernel<double, double>(x, r, n, steps, features, sx, sr, o);
            else if (x64) run_kernel<double, float>(x, r, n, steps, features, sx, sr, o);
            else if (r64) run_kernel<float, double>(x, r, n, steps, features, sx, sr, o);
            else run_kernel<float, float>(x, r, n, steps, features, sx, sr, o);
            return std::move(out);
        }
    }
    // Other dtypes and broadcast shapes: the same means through numpy.
    py::object d = Xt - R;
    // For 3-D windows the first mean is over the steps (axis 1), leaving (n, f), and the second is
    // over the features. nanmean of an all-NaN slice gives NaN, so a window that is all gaps gets
    // a NaN error.
    py::object e = np.attr("nanmean")(d, py::arg("axis") = 1);
    if (nd == 3) e = np.attr("nanmean")(e, py::arg("axis") = 1);
    return np.attr("asarray")(e).attr("reshape")(-1, 1);
}

// ------------------------------------------------------- construction --

py::object init(vl::Call& c) {
    // Each constructor argument is stored unchanged under its own name, as scikit-learn's
    // get_params expects. Nothing is validated here, so a bad lookback_win only surfaces once the
    // history is used.
    const py::object& self = c.self();
    for (const char* k : {"feature_columns", "target_columns", "lookback_win", "time_column", "pred_win",
                          "store_lookback_history", "distance_metric", "observation_window", "scoring_method",
                          "scoring_threshold", "steps", "scoring_noise_adjustment", "reverse_windowing"})
        self.attr(k) = c[k];
    // Pipeline.__init__ runs after the attributes are stored and sets steps again itself.
    c.global("Pipeline").attr("__init__")(self, py::arg("steps") = c["steps"]);
    return py::none();
}

py::object set_steps_for_fit(vl::Call& c) {
    const py::object& self = c.self();
    // The steps are walked twice. The first pass pushes the detector's parameters; the second then
    // sets pred_win on tensor steps.
    py::list steps = py::list(self.attr("steps"));
    for (py::handle entry : steps) {
        // Each entry is indexed with [1] directly, so it must be a (name, estimator) pair whose
        // estimator has get_params.
        py::object est = entry[py::int_(1)];
        py::object params = est.attr("get_params")();
        py::dict values;
        for (const char* name : kPushed)
            if (params.contains(name)) values[name] = self.attr(name);
        // set_params receives only the names the step declares, so a step that declares none is
        // left untouched.
        if (values.size()) est.attr("set_params")(**values);
    }
    py::object tensor = c.global("TimeTensorTransformer");
    for (py::handle entry : steps) {
        py::object est = entry[py::int_(1)];
        // Tensor steps that declare pred_win get 0, whatever pred_win the detector was given.
        if (py::isinstance(est, tensor) && est.attr("get_params")().contains("pred_win"))
            est.attr("set_params")(py::arg("pred_win") = 0);
    }
    return py::none();
}

py::object forward_fit(vl::Call& c) {
    // The copy keeps fit_transform steps from changing the array that fit passed in.
    py::object Xt = c["X"].attr("copy")();
    py::object yt = c["y"];
    for (const py::object& est : transformers(c.self())) {
        // A step may return an (X, y) tuple, and that y then flows on to later steps. A step
        // without fit_transform is fitted and then transforms the same data.
        py::object res = vl::has_attr(est, "fit_transform") ? est.attr("fit_transform")(Xt, yt)
                                                           : est.attr("fit")(Xt, yt).attr("transform")(Xt);
        if (py::isinstance<py::tuple>(res)) {
            Xt = res[py::int_(0)];
            yt = res[py::int_(1)];
        } else {
            Xt = res;
        }
    }
    return Xt;
}

py::object forward(vl::Call& c) {
    py::object Xt = c["X"].attr("copy")();
    // Steps are probed by signature, so the two lookback arguments reach only transform methods
    // that accept them; all others get X alone.
    py::object signature = c.global("inspect").attr("signature");
    for (const py::object& est : transformers(c.self())) {
        py::object transform = est.attr("transform");
        py::object params = signature(transform).attr("parameters");
        py::dict kw;
        if (params.contains("is_lookback_appended")) kw["is_lookback_appended"] = c["is_lookback_appended"];
        if (params.contains("lookback_win")) kw["lookback_win"] = c["lookback_win"];
        py::object res = kw.size() ? transform(Xt, **kw) : transform(Xt);
        // Only the first item of a tuple result is kept; y is not carried forward at prediction
        // time.
        Xt = py::isinstance<py::tuple>(res) ? py::object(res[py::int_(0)]) : res;
    }
    return Xt;
}

// ------------------------------------------------------------ fitting --

py::object store_history(vl::Call& c) {
    const py::object& self = c.self();
    // This raises even on a direct call, so both history methods need store_lookback_history to be
    // truthy.
    if (!truthy(self.attr("store_lookback_history"))) raise_exception("Lookback information is not stored inside model");
    const long long lb = lookback(self);
    py::object X = c["X"];
    if (lb > 0) {
        // With lb 3 and 10 rows, rows 7 to 9 are kept. With lb larger than the row count, numpy
        // slicing keeps every row.
        py::object rows = X[py::make_tuple(vl::slice(py::int_(-lb)), vl::slice())];
        // A copy: the caller's later changes to its array leave the history alone.
        self.attr("lookback_data_X_") = c.global("np").attr("array")(rows, py::arg("copy") = true);
    } else {
        // None is stored so the attribute exists after fit even when no history rows are kept.
        self.attr("lookback_data_X_") = py::none();
    }
    return py::none();
}

py::object add_history(vl::Call& c) {
    const py::object& self = c.self();
    if (!truthy(self.attr("store_lookback_history"))) raise_exception("Lookback information is not stored inside model");
    const long long lb = lookback(self);
    py::object X = c["X"];
    // With no new rows, the history is returned as a copy so the caller cannot change the stored
    // rows; with no history, None is returned.
    if (X.is_none()) return lb > 0 ? py::object(self.attr("lookback_data_X_").attr("copy")()) : py::none();
    // History rows come first so that windows can span the boundary between training and new rows.
    // For example, 3 history rows and 5 new rows give 8 rows, from which callers derive added = 3.
    if (lb > 0) return c.global("np").attr("concatenate")(py::make_tuple(self.attr("lookback_data_X_"), X));
    return X;
}

py::object fit(vl::Call& c) {
    const py::object& self = c.self();
    py::object np = c.global("np");
    // X is checked before any step is touched, so a bad input leaves the steps unchanged.
    py::object X = checked(np, c["X"], "X");
    // Parameters are pushed before the history is stored, so the steps receive the same
    // lookback_win that lookback reads.
    self.attr("_set_steps_for_fit")();
    if (truthy(self.attr("store_lookback_history"))) self.attr("_store_lookback_history_X")(X);
    // A further copy keeps the steps from changing X, from which the history was already copied.
    py::object Xt = self.attr("_forward_fit_data_transformation")(X.attr("copy")());
    require_windows(Xt, rows_of(X), 0);
    py::object last = last_step(self);
    py::object is_dl = c.global("check_model_type_is_dl");
    py::object set_params = vl::attr_or_null(last, "set_params");
    // input_dimension is set only for deep-learning models that declare it, and only when
    // set_params is callable.
    if (set_params && PyCallable_Check(set_params.ptr()) && last.attr("get_params")().contains("input_dimension") &&
        truthy(is_dl(last))) {
        const int nd = np.attr("ndim")(Xt).cast<int>();
        py::object shape = Xt.attr("shape");
        py::object dim;
        // For 2-D windows the dimension is the feature count; for 3-D windows it is the (steps,
        // features) pair, for example (10, 3).
        if (nd == 2) dim = py::int_(shape[py::int_(1)]);
        else if (nd == 3) dim = py::make_tuple(shape[py::int_(1)], shape[py::int_(2)]);
        else raise_exception("Reshape input data");
        last.attr("set_params")(py::arg("input_dimension") = dim);
    }
    py::object val_Xt = py::none();
    if (!c.is_none("val_data")) {
        // Validation data must have the training column count. It is transformed with no history
        // and with lookback_win 0.
        py::object val = checked(np, c["val_data"], "val_data", X.attr("shape")[py::int_(1)].cast<py::ssize_t>());
        val_Xt = self.attr("_forward_data_transformation")(val.attr("copy")(), py::arg("is_lookback_appended") = false,
                                                          py::arg("lookback_win") = 0);
    }
    // Deep models are fitted with the windows as both input and target, so they learn to reproduce
    // them; other models are fitted on the windows alone.
    if (truthy(is_dl(last))) last.attr("fit")(Xt, Xt, py::arg("val_data") = val_Xt);
    else last.attr("fit")(Xt);
    // The errors are taken on the training windows themselves.
    py::object R = last.attr("predict")(Xt);
    py::object e = error_column(np, Xt, R);
    const py::ssize_t n = rows_of(X), m = rows_of(e);
    // When windowing consumed leading rows, the column is padded with NaN at the front. For
    // example, 100 rows and 91 windows give 9 NaN rows followed by 91 errors, so the errors line
    // up with the end of the rows.
    if (m == n) {
        self.attr("training_error_") = e;
    } else {
        py::object front = np.attr("full")(py::make_tuple(n - m, e.attr("shape")[py::int_(1)]), np.attr("nan"));
        self.attr("training_error_") = np.attr("concatenate")(py::make_tuple(front, e), py::arg("axis") = 0);
    }
    return self;
}

// ------------------------------------------------------------ scoring --

py::object set_scoring_params(vl::Call& c) {
    // Only these two attributes change and training_error_ is kept, so later scores apply the new
    // method to the same errors.
    c.self().attr("scoring_method") = c["scoring_method"];
    c.self().attr("scoring_threshold") = c["scoring_threshold"];
    return py::none();
}

py::object post_process(vl::Call& c) {
    const py::object& self = c.self();
    py::object method = self.attr("scoring_method");
    py::object series = c["anomaly_score"];
    static const std::pair<const char*, const char*> kScorers[] = {{"Chi-Square", "chi_square_score"},
                                                                    {"Q-Score", "q_score"},
                                                                    {"Sliding-Window", "window_score"},
                                                                    {"Adaptive-Sliding-Window", "adaptive_window_score"}};
    // Each of the four scorers is called with (series, observation_window, threshold) by position,
    // and the first item of its result is taken as the scores.
    for (const auto& [literal, name] : kScorers) {
        if (!is_str(method, literal)) continue;
        py::object r = c.global(name)(series, self.attr("observation_window"), self.attr("scoring_threshold"));
        // return_threshold comes from this call's argument, not from an attribute of self.
        return truthy(c["return_threshold"]) ? r : py::object(r[py::int_(0)]);
    }
    // The contextual scorer is called by keyword, and its result is returned as is, whatever
    // return_threshold says.
    if (is_str(method, "Contextual-Anomaly"))
        return c.global("contextual_score")(series, py::arg("scoring_threshold") = self.attr("scoring_threshold"),
                                            py::arg("observation_window") = self.attr("observation_window"));
    // Any other method reaches this line, "iid" included; anomaly_score never calls this method
    // for "iid".
    raise_exception("Wrong option for scoring method");
}

// Contextual intervals (start, end, value) spread over n rows; the error
// series they index is aligned to the end of the rows.
py::object spread(const py::object& np, const py::object& pd, const py::object& intervals, py::ssize_t n,
                  py::ssize_t series_rows) {
    // Rows that no interval covers keep a score of 0.
    py::array_t<double> scores(std::vector<py::ssize_t>{n});
    std::fill(scores.mutable_data(), scores.mutable_data() + n, 0.0);
    // A list of numeric (start, end, value, ...) rows is read as one array; any
    // other result the way a data frame reads it.
    py::object values;
    // The fast read needs an exact, non-empty list. Tuples, frames and other types go through a
    // data frame instead.
    if (PyList_CheckExact(intervals.ptr()) && py::len(intervals) > 0) {
        try {
            values = np.attr("array")(intervals, py::arg("dtype") = np.attr("float64"));
            // A 1-D result, or a list that numpy rejects with ValueError or TypeError, is dropped
            // and read through the data frame instead.
            if (values.attr("ndim").cast<int>() != 2) values = py::object();
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
        }
    }
    if (!values) values = pd.attr("DataFrame")(intervals).attr("to_numpy")();
    const py::ssize_t k = py::len(values);
    // With no intervals, for example an empty list, every score stays 0.
    if (k == 0) return std::move(scores);
    if (values.attr("shape")[py::int_(1)].cast<py::ssize_t>() < 3)
        vl::raise(PyExc_ValueError, "EchoDetector: contextual intervals need (start, end, value) rows");
    auto column = [&](int j, const char* dtype) {
        return np.attr("ascontiguousarray")(values[py::make_tuple(vl::slice(), py::int_(j))], py::arg("dtype") = dtype);
    };
    py::array_t<int64_t> starts = column(0, "int64"), ends = column(1, "int64");
    py::array_t<double> vals = column(2, "float64");
    // Interval bounds index the error series; adding n - series_rows moves them onto the rows. For
    // example, 100 rows and a 91-row series give an offset of 9, so an interval (0, 4) becomes (9,
    // 13).
    const int64_t offset = int64_t(n) - int64_t(series_rows);
    std::vector<int64_t> s(starts.data(), starts.data() + k), e(ends.data(), ends.data() + k);
    for (py::ssize_t j = 0; j < k; ++j) s[j] += offset, e[j] += offset;
    {
        const double* v = vals.data();
        double* out = scores.mutable_data();
        // The kernel writes only into the preallocated scores and reads local vectors and arrays,
        // so the GIL is released for the pass.
        py::gil_scoped_release release;
        vk::spread_intervals(s.data(), e.data(), v, k, n, out);
    }
    return std::move(scores);
}

// A negative start counts from the end. -1 keeps the last entry as a one-element slice rather than
// a scalar, and 0 keeps everything.
py::object from_index(const py::object& a, py::ssize_t start) { return a[vl::slice(py::int_(start))]; }

py::object anomaly_score(vl::Call& c) {
    const py::object& self = c.self();
    py::object type = c["prediction_type"];
    // Type and fitting are checked before X, so an unfitted detector raises NotFittedError even
    // when X is bad.
    check_type(type);
    require_fitted(self);
    py::object np = c.global("np");
    const bool batch = batch_type(type);
    const bool with_threshold = truthy(c["return_threshold"]);
    py::object X = c["X"];
    const bool given = !X.is_none();
    py::ssize_t n_x = 0;
    py::object err;
    if (given) {
        // The column count is checked only when the first transformer exposes n_features_in_.
        X = checked(np, X, "X", fitted_columns(self));
        n_x = rows_of(X);
        py::object rows = X.attr("copy")();
        py::ssize_t added = 0;
        bool appended = false;
        // Non-batch types put the history in front so the first given rows can complete a window.
        // Batch types score the given rows alone.
        if (truthy(self.attr("store_lookback_history")) && !batch) {
            rows = self.attr("_add_lookback_history_to_X")(rows.attr("copy")());
            // added counts the rows actually put in front, which is 0 when no history rows are
            // stored.
            added = rows_of(rows) - n_x;
            appended = true;
        }
        py::object Xt = self.attr("_forward_data_transformation")(rows, py::arg("is_lookback_appended") = appended,
                                                                  py::arg("lookback_win") = added);
        require_windows(Xt, n_x, added);
        err = error_column(np, Xt, last_step(self).attr("predict")(Xt));
    } else {
        // Without X, batch types score the stored training errors, and "recent" takes the last of
        // them.
        if (is_str(type, "sliding"))
            value_error("the prediction type \"sliding\" scores the rows given and needs X; use \"batch\" for the "
                        "training rows");
        err = self.attr("training_error_").attr("copy")();
    }
    py::object method = self.attr("scoring_method");
    py::object scores, thresholds;
    const bool iid = is_str(method, "iid"), contextual = is_str(method, "Contextual-Anomaly");
    if (contextual) {
        py::object intervals = self.attr("_post_process_anomaly")(err, c["return_threshold"]);
        // Without X the intervals are spread over the training error rows with an offset of 0;
        // with X they are spread over the given rows.
        scores = spread(np, c.global("pd"), intervals, given ? n_x : rows_of(err), rows_of(err));
    } else if (!iid) {
        py::object series = err;
        // For recent and sliding with new rows, the training errors go in front so the scorer has
        // context. The slice below then keeps only the new end.
        if (!batch && given)
            series = np.attr("concatenate")(py::make_tuple(self.attr("training_error_"), err), py::arg("axis") = 0);
        py::object r = self.attr("_post_process_anomaly")(series, c["return_threshold"]);
        if (with_threshold) {
            scores = r[py::int_(0)];
            thresholds = r[py::int_(1)];
        } else {
            scores = r;
        }
    } else {
        scores = err;
    }
    py::ssize_t start = 0;
    // recent keeps the last score, sliding keeps the last n_x scores (one per given row), and
    // batch keeps all of them.
    if (is_str(type, "recent")) start = -1;
    else if (is_str(type, "sliding")) start = -n_x;
    if (!with_threshold) return from_index(scores, start);
    if (iid) return py::make_tuple(from_index(scores, start), from_index(scores, start).attr("copy")());
    if (contextual) return py::make_tuple(from_index(scores, start), np.attr("zeros")(np.attr("shape")(scores)));
    return py::make_tuple(from_index(scores, start), from_index(thresholds, start));
}

// ---------------------------------------------------------- prediction --

// -1 where the score lies strictly above the threshold, 1 elsewhere (NaN
// included), in an array of the scores' shape.
py::object labelled(const py::object& np, const py::object& scores, const py::object& threshold) {
    // asarray lets lists and series be compared. The threshold may be a scalar or an array that
    // broadcasts against the scores.
    py::object s = np.attr("asarray")(scores);
    py::object above;
    try {
        above = np.attr("greater")(s, threshold);
    } catch (py::error_already_set& e) {
        // Only a ValueError, such as shapes that do not broadcast, is turned into the message
        // below; any other error propagates.
        if (!e.matches(PyExc_ValueError)) throw;
        above = py::none();
    }
    // Comparisons with NaN are false, so NaN scores get 1. The labels are floats, -1.0 and 1.0.
    py::object out = above.is_none() ? above : np.attr("where")(above, -1.0, 1.0);
    // Broadcasting that changes the shape is refused too, for example scores (5,) against a
    // threshold (3, 1), so the labels always have the scores' shape.
    if (out.is_none() || !np.attr("shape")(out).equal(s.attr("shape")))
        value_error("scoring_threshold of shape " + py::str(np.attr("shape")(threshold)).cast<std::string>() +
                    " does not match the " + py::str(s.attr("shape")).cast<std::string>() + " scores");
    return out;
}

// Scores and threshold to one dimension, when the scores have two or more.
void flatten(const py::object& np, py::object& scores, py::object& threshold) {
    // An (m, 1) error column becomes (m,), giving one-dimensional labels. A 2-D threshold is
    // flattened with it; a scalar or 1-D threshold is left as it is.
    if (np.attr("ndim")(scores).cast<int>() < 2) return;
    scores = np.attr("reshape")(scores, -1);
    if (np.attr("ndim")(threshold).cast<int>() >= 2) threshold = np.attr("reshape")(threshold, -1);
}

// Keeps at most k trailing entries: a k of 0 gives an empty result, and a k of the length or more
// gives every entry.
py::object last_rows(const py::object& a, py::ssize_t k) {
    const py::ssize_t n = py::len(a);
    return a[vl::slice(py::int_(k < n ? n - k : 0))];
}

enum class Mode { kRecent, kSliding, kBatch };

py::object predict_family(vl::Call& c, Mode mode) {
    const py::object& self = c.self();
    py::object type = c["prediction_type"];
    // predict sends batch and training here; for any other type this returns None without a fitted
    // check.
    if (mode == Mode::kBatch && !batch_type(type)) return py::none();
    require_fitted(self);
    py::object np = c.global("np");
    py::object X = c["X"];
    if (X.is_none()) {
        if (mode == Mode::kSliding)
            value_error("the prediction type \"sliding\" labels the rows given and needs X; use \"batch\" for the "
                        "training rows");
        // A start_index of -1 makes recent label only the last stored error; batch labels every
        // stored error.
        return self.attr("_predict_empty_test")(py::none(), py::arg("prediction_type") = type,
                                                py::arg("start_index") = mode == Mode::kRecent ? -1 : 0);
    }
    py::object method = self.attr("scoring_method");
    // The iid path computes the errors itself and compares them with scoring_threshold instead of
    // calling anomaly_score.
    if (is_str(method, "iid")) {
        X = checked(np, X, "X", fitted_columns(self));
        const py::ssize_t n_x = rows_of(X);
        py::ssize_t added = 0;
        bool appended = false;
        // "batch" and "training" score the given rows alone, as anomaly_score does.
        if (truthy(self.attr("store_lookback_history")) && mode != Mode::kBatch) {
            X = self.attr("_add_lookback_history_to_X")(X);
            added = rows_of(X) - n_x;
            appended = true;
        }
        // The positional arguments map in order to is_lookback_appended and lookback_win.
        py::object Xt = self.attr("_forward_data_transformation")(X, appended, added);
        require_windows(Xt, n_x, added);
        py::object scores = error_column(np, Xt, last_step(self).attr("predict")(Xt));
        py::object threshold = self.attr("scoring_threshold");
        flatten(np, scores, threshold);
        py::object labels = labelled(np, scores, threshold);
        // With history in front, the last label belongs to the newest given row. Sliding keeps at
        // most one label per given row.
        if (mode == Mode::kRecent) return last_rows(labels, 1);
        if (mode == Mode::kSliding) return last_rows(labels, n_x);
        return labels;
    }
    const bool contextual = is_str(method, "Contextual-Anomaly");
    py::object scores, threshold;
    // Batch contextual scoring asks for no threshold, since contextual scores are compared with 0
    // below.
    if (mode == Mode::kBatch && contextual) {
        scores = self.attr("anomaly_score")(X, py::arg("return_threshold") = false, py::arg("prediction_type") = type);
    } else {
        py::object r = self.attr("anomaly_score")(X, py::arg("return_threshold") = true, py::arg("prediction_type") = type);
        scores = r[py::int_(0)];
        threshold = r[py::int_(1)];
    }
    // Contextual scores are interval values spread over the rows, so any value above 0 is labelled
    // -1.
    if (contextual) threshold = py::int_(0);
    // Scores for recent, and for batch under contextual scoring, are not flattened; labelled then
    // checks the threshold against the shape anomaly_score returned.
    if (mode == Mode::kSliding || (mode == Mode::kBatch && !contextual)) flatten(np, scores, threshold);
    py::object labels = labelled(np, scores, threshold);
    if (mode == Mode::kSliding) return last_rows(labels, rows_of(X));
    return labels;
}

py::object predict_recent(vl::Call& c) { return predict_family(c, Mode::kRecent); }
py::object predict_sliding(vl::Call& c) { return predict_family(c, Mode::kSliding); }
py::object predict_batch(vl::Call& c) { return predict_family(c, Mode::kBatch); }

// Labels of the stored training errors, for predictions without new rows.
py::object predict_empty(vl::Call& c) {
    const py::object& self = c.self();
    require_fitted(self);
    py::object np = c.global("np");
    py::object method = self.attr("scoring_method");
    py::object scores, threshold;
    if (is_str(method, "iid")) {
        // A negative start counts from the end: -1 labels the last training error, and 0 labels
        // all of them, including the leading NaN pads, which get 1.
        py::ssize_t start = py::int_(c["start_index"]).cast<py::ssize_t>();
        scores = from_index(self.attr("training_error_").attr("copy")(), start);
        threshold = self.attr("scoring_threshold");
    } else {
        // Other methods go through anomaly_score with the given X, which predict_family passes as
        // None, so the stored errors are scored.
        py::object r = self.attr("anomaly_score")(py::arg("X") = c["X"], py::arg("return_threshold") = true,
                                                  py::arg("prediction_type") = c["prediction_type"]);
        scores = r[py::int_(0)];
        threshold = is_str(method, "Contextual-Anomaly") ? py::object(py::int_(0)) : py::object(r[py::int_(1)]);
    }
    flatten(np, scores, threshold);
    return labelled(np, scores, threshold);
}

py::object predict(vl::Call& c) {
    const py::object& self = c.self();
    py::object type = c["prediction_type"];
    check_type(type);
    // Both batch and training go to _predict_batch; check_type has already refused any other
    // value.
    const char* method = is_str(type, "recent") ? "_predict_recent" : is_str(type, "sliding") ? "_predict_sliding" : "_predict_batch";
    return self.attr(method)(c["X"], py::arg("prediction_type") = type);
}

}  // namespace

// The imports run when the module loads. They provide np, pd, Pipeline, inspect,
// TimeTensorTransformer, check_model_type_is_dl and the scorers, all of which the methods above
// fetch through c.global.
VL_MODULE(_echo_detector, m) {
    vl::imports(m, {
        "import inspect",
        "import logging",
        "import numpy as np",
        "import pandas as pd",
        "from sklearn.pipeline import Pipeline",
        "from velmar_ts_libs.deps.zorvik.preprocessing.ts_transformer import TimeTensorTransformer",
        "from velmar_ts_libs.deps.zorvik.time_series.utils.anomaly import contextual_score, chi_square_score, "
        "q_score, adaptive_window_score, window_score",
        "from velmar_ts_libs.deps.zorvik.utils.model_helpers import check_model_type_is_dl",
    });
    // LOGGER is a module attribute whose logger is named after the module.
    m.attr("LOGGER") = m.attr("logging").attr("getLogger")(m.attr("__name__"));

    // The class is registered with Pipeline as its base, so Pipeline methods not listed here, such
    // as get_params, come from scikit-learn.
    vl::Class(m, "EchoDetector", vl::bases({"sklearn.pipeline:Pipeline"}),
              "A reconstruction anomaly-detection pipeline: transformer steps make windows, the last step "
              "reconstructs them, and the signed mean reconstruction error becomes anomaly scores and labels.")
        .method("__init__",
                "steps, *, feature_columns=None, target_columns=None, lookback_win=None, time_column=None, "
                "pred_win=0, store_lookback_history=True, distance_metric=None, observation_window=10, "
                "scoring_method=\"iid\", scoring_threshold=10, scoring_noise_adjustment=None, "
                "reverse_windowing=False",
                init)
        .method("_forward_fit_data_transformation", "X, y=None", forward_fit,
                "Fits every step but the last in order and returns the transformed data.")
        .method("set_anomaly_scoring_params", "scoring_method, scoring_threshold", set_scoring_params,
                "Replaces the scoring method and threshold; no refit is needed.")
        .method("_forward_data_transformation", "X, is_lookback_appended, lookback_win", forward,
                "Passes X through the fitted steps but the last and returns the transformed data.")
        .method("_set_steps_for_fit", "", set_steps_for_fit,
                "Pushes lookback_win, target_columns, feature_columns, time_column and distance_metric into every "
                "step that declares them; window tensor steps get a prediction window of 0.")
        .method("fit", "X, y=None, val_data=None", fit,
                "Fits the steps, the last one to reconstruct the windows, and stores the training errors.")
        .method("_store_lookback_history_X", "X", store_history, "Keeps a copy of the last lookback_win rows of X.")
        .method("_add_lookback_history_to_X", "X", add_history, "The stored history rows followed by the rows of X.")
        .method("_predict_batch", "X, prediction_type=\"batch\"", predict_batch,
                "Labels of every window of X (or of the training rows when X is None).")
        .method("_predict_sliding", "X, prediction_type=\"sliding\"", predict_sliding, "Labels of the rows of X.")
        .method("_predict_recent", "X, prediction_type=\"recent\"", predict_recent, "The label of the newest row.")
        .method("_predict_empty_test", "X, prediction_type, start_index", predict_empty,
                "Labels of the stored training errors, when no new rows are given.")
        .method("predict", "X, prediction_type=\"recent\"", predict,
                "Anomaly labels (-1 anomaly, 1 normal) for the prediction type: recent, sliding, batch or training.")
        .method("anomaly_score", "X, return_threshold=False, prediction_type=\"recent\"", anomaly_score,
                "Anomaly scores for the prediction type, with their thresholds when return_threshold is true.")
        .method("_post_process_anomaly", "anomaly_score, return_threshold", post_process,
                "Scores an error series with the statistical scorer of the scoring method.");
}
