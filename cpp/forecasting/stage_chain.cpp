// StageChain: a scikit-learn Pipeline that keeps the last known exogenous
// values at fit, completes future exogenous values at predict, and reaches
// any horizon by repeated inner predictions of its final step.
#include "core/pyclass.hpp"
#include "core/sealed_rows.hpp"

#include <vector>

namespace py = pybind11;

namespace {

using vl::truthy;

py::object message(vl::Call& c, const char* id) {
    return c.global("Messages").attr("get_message")(py::arg("message_id") = id);
}

// An integer count: a Python or numpy integer, never a boolean; null otherwise.
py::object as_count(vl::Call& c, py::handle v) {
    py::object np = c.global("np");
    if (py::isinstance<py::bool_>(v) || py::isinstance(v, np.attr("bool_"))) return py::object();
    if (py::isinstance<py::int_>(v)) return py::reinterpret_borrow<py::object>(v);
    if (py::isinstance(v, np.attr("integer"))) return py::int_(py::reinterpret_borrow<py::object>(v));
    return py::object();
}

// The prediction horizon as a Python integer of at least 1.
py::object checked_horizon(vl::Call& c) {
    py::object horizon = c.self().attr("prediction_horizon");
    py::object count = as_count(c, horizon);
    if (!count || count < py::int_(1))
        vl::raise(PyExc_ValueError, "prediction_horizon must be an integer of at least 1, got " +
                                        std::string(py::repr(horizon)));
    return count;
}

// --------------------------------------------------------- construction --

py::object init(vl::Call& c) {
    py::object self = c.self();
    py::object target_columns = c["target_columns"];
    py::object feature_columns = c["feature_columns"];
    if (target_columns.is_none()) target_columns = py::list();
    if (feature_columns.is_none()) feature_columns = py::list();
    self.attr("target_columns") = target_columns;
    // -1 (or anything equal to it) means "the target columns"; a comparison
    // without a single truth value fails here, as it should.
    py::object differs = py::reinterpret_steal<py::object>(
        PyObject_RichCompare(feature_columns.ptr(), py::int_(-1).ptr(), Py_NE));
    if (!differs) throw py::error_already_set();
    self.attr("feature_columns") = truthy(differs) ? feature_columns : self.attr("target_columns");
    self.attr("prediction_horizon") = c["prediction_horizon"];
    self.attr("is_exogenous_pipeline_") =
        py::bool_(!py::set(self.attr("target_columns")).equal(py::set(self.attr("feature_columns"))));
    self.attr("future_exogenous_cache_") = py::none();
    self.attr("exogenous_state_") = c["exogenous_state"];
    self.attr("default_exogenous_model_") = c.global("previous")(py::arg("default_value") = 0);
    c.global("Pipeline").attr("__init__")(self, c["steps"], **py::dict(c.varkw()));
    return py::none();
}

py::object setstate(vl::Call& c) {
    py::object self = c.self();
    c.global("Pipeline").attr("__setstate__")(self, c["state"]);
    if (!vl::has_attr(self, "is_exogenous_pipeline_")) {
        py::object logger = c.global("logger");
        py::object score = c.global("Score");
        logger.attr("info")("Inferring parameters");
        py::dict inferred;
        try {
            py::object columns = score.attr("get_target_columns")(self);
            inferred["is_exogenous_pipeline_"] = false;
            inferred["feature_columns"] = columns;
            inferred["target_columns"] = columns;
            inferred["prediction_horizon"] = score.attr("get_prediction_win")(self);
        } catch (py::error_already_set& e) {
            // Interrupts and exits are not inference problems.
            if (!e.matches(PyExc_Exception)) throw;
            logger.attr("warning")("Encounter an issue inferring parameters");
            inferred = py::dict();
            inferred["is_exogenous_pipeline_"] = false;
            inferred["feature_columns"] = py::list();
            inferred["target_columns"] = py::list();
            inferred["prediction_horizon"] = score.attr("get_prediction_win")(self);
        }
        logger.attr("info")(c.global("pprint").attr("pformat")(inferred));
        for (auto item : inferred) {
            std::string name = py::str(item.first);
            if (!vl::has_attr(self, name.c_str())) py::setattr(self, item.first, item.second);
        }
    }
    if (!vl::has_attr(self, "exogenous_state_")) self.attr("exogenous_state_") = py::none();
    return py::none();
}

// ------------------------------------------------------- exogenous side --

py::object get_exogenous_indices(vl::Call& c) {
    py::object targets = c.self().attr("target_columns");
    py::list out;
    for (py::handle v : c.self().attr("feature_columns")) {
        int found = PySequence_Contains(targets.ptr(), v.ptr());
        if (found < 0) throw py::error_already_set();
        if (!found) out.append(v);
    }
    return std::move(out);
}

py::object save_exogenous_state(vl::Call& c) {
    py::object self = c.self();
    py::object np = c.global("np");
    py::object X = c["X"];
    py::object E = self.attr("_get_exogenous_indices")();
    py::object last = X[py::make_tuple(-1, E)];
    py::object state;
    if (np.attr("isnan")(last).attr("sum")() > py::int_(0)) {
        py::object filled = self.attr("default_exogenous_model_").attr("transform")(X[py::make_tuple(vl::slice(), E)]);
        py::object filled_last = filled[py::make_tuple(-1, vl::slice())];
        if (truthy(np.attr("isnan")(filled_last).attr("any")()))
            vl::raise(PyExc_ValueError, "Unable to properly save state for exogenous features");
        state = filled_last;
    } else {
        state = X[py::make_tuple(vl::slice(), E)][py::make_tuple(-1, vl::slice())];
    }
    self.attr("exogenous_state_") = state;
    return py::none();
}

py::object get_future_exogenous(vl::Call& c) {
    py::object self = c.self();
    py::object np = c.global("np");
    py::object logger = c.global("logger");
    py::object E = self.attr("_get_exogenous_indices")();
    py::ssize_t n_exog = py::len(E);
    py::dict kwargs = c.varkw();
    py::object horizon = self.attr("prediction_horizon");
    py::object requested = kwargs.contains("ph_requested") ? kwargs["ph_requested"] : horizon;
    py::object n = c.global("ceil")(requested / horizon) * horizon;

    py::object supplied = c["supporting_features"];
    if (!supplied.is_none()) {
        bool empty = false;
        for (py::handle d : supplied.attr("shape")) empty |= py::reinterpret_borrow<py::object>(d).equal(py::int_(0));
        if (empty) {
            supplied = py::none();
        } else {
            supplied = c.global("check_array")(supplied, py::arg("dtype") = np.attr("float64"),
                                               py::arg("force_all_finite") = false);
            if (py::object(supplied.attr("shape")[py::int_(0)]) > n) {
                logger.attr("warning")("Using the first " + std::string(py::str(n)) +
                                       " rows of provided future exogenous.");
                supplied = supplied[vl::slice(py::none(), n)];
            }
            if (supplied.attr("shape")[py::int_(1)].cast<py::ssize_t>() != n_exog)
                vl::raise(PyExc_ValueError, "Provided future exogenous value must be None or have " +
                                                std::to_string(n_exog) + " columns.");
        }
    }
    py::object block = np.attr("full")(py::make_tuple(n, n_exog), np.attr("nan"));
    if (!supplied.is_none())
        block[py::make_tuple(vl::slice(py::none(), supplied.attr("shape")[py::int_(0)]), vl::slice())] = supplied;

    py::list parts;
    parts.append(self.attr("exogenous_state_"));
    py::object X = c["X"];
    if (!X.is_none()) parts.append(X[py::make_tuple(vl::slice(), E)]);
    parts.append(block);
    py::object stacked = np.attr("vstack")(parts);
    if (truthy(c["verbose"]))
        logger.attr("info")(py::str("Future exogenous in: {} dtype: {}").format(py::str(block), block.attr("dtype")));
    py::object out = self.attr("default_exogenous_model_").attr("transform")(stacked)[py::make_tuple(
        vl::slice(-n, py::none()), vl::slice())];
    self.attr("future_exogenous_cache_") = out;
    if (truthy(c["verbose"]))
        logger.attr("info")(py::str("Future exogenous out: {} dtype: {}").format(py::str(out), out.attr("dtype")));
    return out;
}

// ------------------------------------------------------------- fitting --

py::object fit(vl::Call& c) {
    py::object self = c.self();
    checked_horizon(c);
    if (truthy(self.attr("is_exogenous_pipeline_"))) self.attr("_save_exogenous_state")(c["X"]);
    return c.global("Pipeline").attr("fit")(self, c["X"], py::arg("y") = c["y"], **c.varkw());
}

py::object adjust_indices(vl::Call& c) {
    py::object self = c.self();
    py::object target_columns = c.is_none("target_columns") ? py::object(py::list()) : c["target_columns"];
    py::object feature_columns = c.is_none("feature_columns") ? py::object(py::list()) : c["feature_columns"];
    if (truthy(self.attr("is_exogenous_pipeline_")))
        vl::raise(PyExc_RuntimeError, "Should not call adjust_indices on an exogenous pipeline");
    self.attr("target_columns") = target_columns;
    self.attr("feature_columns") = feature_columns;
    for (py::handle element : self.attr("steps")) {
        py::object pair = py::reinterpret_borrow<py::object>(element);
        // Unpacks exactly two items, failing as tuple unpacking would.
        py::object items = py::module_::import("builtins").attr("tuple")(pair);
        if (py::len(items) != 2)
            vl::raise(PyExc_ValueError, py::len(items) < 2
                                            ? "not enough values to unpack (expected 2, got " +
                                                  std::to_string(py::len(items)) + ")"
                                            : "too many values to unpack (expected 2)");
        py::object step = items[py::int_(1)];
        py::object h = vl::attr_or_null(step, "_adjust_indices");
        if (h && PyCallable_Check(h.ptr()))
            h(py::arg("target_columns") = target_columns, py::arg("feature_columns") = feature_columns);
    }
    return py::none();
}

// ---------------------------------------------------------- prediction --

// Observations that grow by whole predictions. Appending behaves as
// np.vstack([observations, rows]) but writes into a buffer sized for the
// whole forecast, so a long forecast copies each row once. Predictions that
// come as object arrays holding only floats (a final step that pads its
// output with None, say) are kept as float64, so that the observations stay
// a float array that later steps read without converting every row again;
// `result` gives such forecasts back as object arrays, as stacking them would.
//
// The values live in a private array (`store_`) that is never handed out;
// the rows handed to the final step are read-only views of `buffer_`, a
// read-only array over the same values whose base is a capsule holding the
// private one. numpy lets no one set the write flag of such an array or of
// any view of it, so no one but the chain can change a row it has handed
// out, and the chain writes only rows past those (through `store_`). While
// the loop runs, `buffer_` is enrolled as sealed rows (core/sealed_rows.hpp),
// so that a final step that validates its rows can trust the rows it has
// seen before and read only the new ones; it is withdrawn before the result
// is taken, or when the loop ends by an error.
class Observations {
public:
    Observations(py::object np, py::object initial) : np_(std::move(np)), view_(std::move(initial)) {}
    Observations(const Observations&) = delete;
    Observations& operator=(const Observations&) = delete;
    ~Observations() { release(); }

    const py::object& view() const { return view_; }

    // Rows [start, stop) of the observations, in the type np.vstack would
    // have given them; a writeable array of the caller's own.
    py::object result(const py::object& index) {
        py::object rows = view_;
        if (!store_.is_none()) {
            rows = store_[slice(0, used_)];
            release();
        }
        py::object out = rows[index];
        if (object_rows_ && py::array(out).dtype().kind() != 'O') out = out.attr("astype")(py::str("O"));
        return out;
    }

    // `calls_left` more predictions of about `horizon` rows each will follow.
    void append(py::object rows, py::ssize_t calls_left, const py::object& horizon) {
        rows = floats_of_object_rows(std::move(rows));
        if (view_.is_none()) {
            view_ = rows;
            return;
        }
        if (!store_.is_none() && fits(rows)) {
            py::ssize_t k = rows.attr("shape")[py::int_(0)].cast<py::ssize_t>();
            if (used_ + k <= capacity_) {
                store_[slice(used_, used_ + k)] = rows;
                used_ += k;
                view_ = buffer_[slice(0, used_)];
                return;
            }
        }
        py::object joined = np_.attr("vstack")(py::make_tuple(view_, rows));
        release();
        view_ = joined;
        // Only plain 2-D arrays are buffered; subclasses keep np.vstack's type.
        if (!exact_array(joined) || py::len(joined.attr("shape")) != 2) return;
        used_ = joined.attr("shape")[py::int_(0)].cast<py::ssize_t>();
        capacity_ = used_ + calls_left * c_ssize(np_.attr("ceil")(horizon));
        py::array store = np_.attr("empty")(py::make_tuple(capacity_, joined.attr("shape")[py::int_(1)]),
                                            py::arg("dtype") = joined.attr("dtype"));
        store[slice(0, used_)] = joined;
        // The capsule keeps the private array (and so the values) alive for
        // as long as any view of the buffer lives: it holds a reference of its
        // own, taken once the capsule stands (a capsule that fails to build
        // raises before it, and lets go of nothing).
        void (*let_go)(void*) = [](void* owner) { Py_DECREF(static_cast<PyObject*>(owner)); };
        py::capsule keeper(static_cast<const void*>(store.ptr()), let_go);
        store.inc_ref();
        py::array buffer(store.dtype(), std::vector<py::ssize_t>{store.shape(0), store.shape(1)},
                         std::vector<py::ssize_t>{store.strides(0), store.strides(1)}, store.data(), keeper);
        buffer.attr("setflags")(py::arg("write") = false);
        store_ = std::move(store);
        buffer_ = std::move(buffer);
        vl::sealed_rows::enroll(buffer_);
        view_ = buffer_[slice(0, used_)];
    }

private:
    static py::object slice(py::ssize_t a, py::ssize_t b) { return vl::slice(py::int_(a), py::int_(b)); }

    // Withdraws the buffer and lets go of it (the views handed out keep
    // their values alive).
    void release() {
        if (!buffer_.is_none()) vl::sealed_rows::withdraw(buffer_);
        buffer_ = py::none();
        store_ = py::none();
    }

    bool exact_array(const py::object& a) const { return py::type::of(a).is(np_.attr("ndarray")); }
    static py::ssize_t c_ssize(const py::object& v) { return py::int_(v).cast<py::ssize_t>(); }

    // A plain 2-D object array whose every item is a float (Python's or
    // numpy's float64) becomes the float64 array of the same values; anything
    // else comes back as it is.
    py::object floats_of_object_rows(py::object rows) {
        if (!exact_array(rows)) return rows;
        py::array a = rows;
        if (a.ndim() != 2 || a.dtype().kind() != 'O') return rows;
        const py::ssize_t n_rows = a.shape(0), n_cols = a.shape(1);
        py::array_t<double, py::array::c_style> out({n_rows, n_cols});
        double* dst = out.mutable_data();
        const char* base = static_cast<const char*>(a.data());
        for (py::ssize_t r = 0; r < n_rows; ++r)
            for (py::ssize_t j = 0; j < n_cols; ++j) {
                PyObject* item = *reinterpret_cast<PyObject* const*>(base + r * a.strides(0) + j * a.strides(1));
                if (!item || !PyFloat_Check(item)) return rows;
                dst[r * n_cols + j] = PyFloat_AS_DOUBLE(item);
            }
        object_rows_ = true;
        return std::move(out);
    }

    bool fits(const py::object& rows) const {
        if (!exact_array(rows)) return false;
        py::array a = rows;
        py::array b = store_;
        if (a.ndim() != 2 || a.shape(1) != b.shape(1)) return false;
        if (a.dtype().is(b.dtype()) || a.dtype().equal(b.dtype())) return true;
        return np_.attr("result_type")(b.dtype(), a.dtype()).equal(b.dtype());
    }

    py::object np_;
    py::object view_;
    py::object store_ = py::none();   // the private array that owns the values
    py::object buffer_ = py::none();  // read-only, over store_'s values; enrolled
    py::ssize_t used_ = 0, capacity_ = 0;
    bool object_rows_ = false;
};

// The inner prediction, Pipeline.predict(chain, X, **keywords). Without
// metadata routing, a chain of one step has no transformer to run, and
// Pipeline.predict is then its step's predict: the long loops call that
// directly.
class InnerPrediction {
public:
    InnerPrediction(vl::Call& c, const py::object& self)
        : self_(self), pipeline_predict_(c.global("Pipeline").attr("predict")) {
        py::object config = py::module_::import("sklearn").attr("get_config")();
        direct_ = py::len(self.attr("steps")) == 1 &&
                  !truthy(config.attr("get")("enable_metadata_routing", false));
    }

    py::object operator()(const py::object& X, const py::dict& keywords) const {
        if (direct_) return self_.attr("steps")[py::int_(-1)][py::int_(1)].attr("predict")(X, **keywords);
        return pipeline_predict_(self_, X, **keywords);
    }

private:
    py::object self_, pipeline_predict_;
    bool direct_ = false;
};

py::object predict(vl::Call& c) {
    py::object self = c.self();
    py::object np = c.global("np");
    py::object logger = c.global("logger");
    py::object pipeline_predict = c.global("Pipeline").attr("predict");
    py::dict params = c.varkw();

    py::object ph_train = checked_horizon(c);
    py::object requested = params.attr("pop")("forecast_window", py::none());
    if (requested.is_none()) requested = ph_train;
    // Python and numpy integers are counts; booleans, floats and text are not.
    requested = as_count(c, requested);
    if (!requested || requested < py::int_(1))
        vl::raise(PyExc_ValueError, message(c, "VELMARTSLIBS0106E").cast<std::string>());

    py::object supporting = params.attr("pop")("supporting_features", py::none());
    py::object X = c["X"];
    py::ssize_t initial_len = X.is_none() ? 0 : X.attr("shape")[py::int_(0)].cast<py::ssize_t>();
    bool exogenous = truthy(self.attr("is_exogenous_pipeline_"));

    if (!supporting.is_none()) {
        if (exogenous) {
            py::object last = self.attr("steps")[py::int_(-1)][py::int_(1)];
            if (truthy(last) &&
                py::str(py::type::of(last).attr("__name__")).cast<std::string>().find("Ensembler") !=
                    std::string::npos &&
                !truthy(last.attr("is_future_exogenous_pipeline_")))
                logger.attr("warning")(message(c, "VELMARTSLIBS0010W"));
        } else {
            logger.attr("warning")(message(c, "VELMARTSLIBS0011W"));
        }
    }
    if (exogenous) {
        py::object verbose = params.attr("pop")("verbose", false);
        supporting = self.attr("_get_future_exogenous")(X, supporting, py::arg("verbose") = verbose,
                                                        py::arg("ph_requested") = requested);
        params["supporting_features"] = supporting;
    }

    if (ph_train > requested)
        return pipeline_predict(self, X, **params)[vl::slice(py::none(), requested)];
    if (ph_train.equal(requested)) return pipeline_predict(self, X, **params);

    py::ssize_t iterations = c.global("ceil")(requested / ph_train).cast<py::ssize_t>();
    const InnerPrediction inner(c, self);
    Observations observations(np, X);
    py::object end = py::int_(initial_len) + requested;
    if (!supporting.is_none()) {
        if (params.contains("supporting_features")) PyDict_DelItemString(params.ptr(), "supporting_features");
        for (py::ssize_t step = 0; step < iterations; ++step) {
            py::object start = py::int_(step) * ph_train;
            py::object S = supporting[py::make_tuple(vl::slice(start, start + ph_train), vl::slice())];
            py::dict kw(params);
            kw["supporting_features"] = S;
            py::object holder = inner(observations.view(), kw);
            observations.append(np.attr("hstack")(py::make_tuple(holder, S)), iterations - step - 1, ph_train);
        }
        py::ssize_t n_targets = py::len(c.global("Score").attr("get_target_columns")(self));
        return observations.result(
            py::make_tuple(vl::slice(py::int_(initial_len), end), vl::slice(py::none(), py::int_(n_targets))));
    }
    for (py::ssize_t step = 0; step < iterations; ++step) {
        py::object holder = inner(observations.view(), params);
        observations.append(holder, iterations - step - 1, ph_train);
    }
    return observations.result(vl::slice(py::int_(initial_len), end));
}

}  // namespace

VL_MODULE(stage_chain, m) {
    vl::imports(m, {
        "import logging",
        "import pprint",
        "from typing import Dict, Any, List, Union, Optional",
        "from math import ceil",
        "import numpy as np",
        "from sklearn.pipeline import Pipeline",
        "from sklearn.utils.validation import check_array",
        "from velmar_ts_libs.transforms.imputers import VelmarTSImputer, previous",
        "from velmar_ts_libs.utils.score import Score",
        "from velmar_ts_libs.utils.messages.messages import Messages",
        "from velmar_ts_libs.sklearn.velmar_stage_chain import VelmarStageChain",
    });
    m.attr("logger") = m.attr("logging").attr("getLogger")(m.attr("__name__"));

    vl::Class(m, "StageChain", vl::bases({"sklearn.pipeline:Pipeline"}),
              "A forecasting pipeline that keeps the last known exogenous values at fit, completes future "
              "exogenous values at predict, and reaches any horizon by repeated predictions of its final step.")
        .method("__init__",
                "steps, feature_columns=None, target_columns=None, prediction_horizon=1, exogenous_state=None, "
                "**kwargs",
                init)
        .method("__setstate__", "state", setstate)
        // The constructor value is the working state itself: reading it back
        // (get_params, clone, repr) and setting it (set_params) go to
        // exogenous_state_, and pickles hold only that attribute.
        .property(
            "exogenous_state", [](vl::Call& c) -> py::object { return c.self().attr("exogenous_state_"); },
            "The saved exogenous state (exogenous_state_).",
            [](vl::Call& c) -> py::object {
                c.self().attr("exogenous_state_") = c["value"];
                return py::none();
            })
        .method("_get_exogenous_indices", "", get_exogenous_indices)
        .method("_get_future_exogenous", "X, supporting_features, verbose=False, **kwargs", get_future_exogenous)
        .method("_save_exogenous_state", "X", save_exogenous_state)
        .method("_adjust_indices", "target_columns=None, feature_columns=None", adjust_indices)
        .method("fit", "X=None, y=None, **fit_params", fit)
        .method("predict", "X=None, **predict_params", predict);
}
