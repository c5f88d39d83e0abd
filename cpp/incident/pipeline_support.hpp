// Helpers shared by the modules of the incident pipeline directory
// (velmar_ts_libs.deps.mervo.ml.causal_modeling.examples.public_cloud_IA_pipeline).
//
// Those modules import each other by bare module name, as scripts of one
// directory do; the same files are also importable by package path. A sibling
// is therefore looked up by its bare name first and, when no module of that
// name is on the search path and the importing module was itself loaded by
// package path, by the package path of the same directory.
#pragma once

#include "core/cli.hpp"
#include "core/pyclass.hpp"

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace incident {
namespace py = pybind11;

// `import <name>` for a sibling module of the incident pipeline directory
// (in an import table: "from . import <name>").
using vl::import_sibling;

// `import tflearn`. tflearn 0.5.0 calls nest.is_sequence, which TensorFlow
// 2.13 renamed to nest.is_nested; the old name is restored first.
inline py::object import_tflearn() {
    py::object nest = py::module_::import("tensorflow.python.util.nest");
    if (!vl::has_attr(nest, "is_sequence")) nest.attr("is_sequence") = nest.attr("is_nested");
    return py::module_::import("tflearn");
}

// TensorFlow's own log limited to errors; `tf` is the tensorflow module or
// its compat.v1 API.
inline void quiet_tf_log(py::handle tf) {
    py::object logging = tf.attr("compat").attr("v1").attr("logging");
    logging.attr("set_verbosity")(logging.attr("ERROR"));
}

// The graph-mode API of the feed-forward graphs: tensorflow.compat.v1 with
// the version-2 behaviour disabled, its log limited to errors.
inline py::object import_tf_v1() {
    py::object tf = py::module_::import("tensorflow._api.v2.compat.v1");
    tf.attr("disable_v2_behavior")();
    quiet_tf_log(tf);
    return tf;
}

using vl::assertions_enabled;

// A plain `assert cond`: AssertionError without a message, skipped under -O.
inline void check(bool cond) {
    if (!cond && assertions_enabled()) {
        PyErr_SetNone(PyExc_AssertionError);
        throw py::error_already_set();
    }
}

using vl::binop;
using vl::compare;
using vl::percent;
using vl::say;

// a, b, ... = value (N names), with Python's texts when the value does not
// unpack into N.
template <size_t N>
std::array<py::object, N> unpack(py::handle value) {
    py::object it = py::reinterpret_steal<py::object>(PyObject_GetIter(value.ptr()));
    if (!it) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
        PyErr_Clear();
        vl::raise(PyExc_TypeError, std::string("cannot unpack non-iterable ") +
                                       py::str(py::type::of(value).attr("__name__")).cast<std::string>() + " object");
    }
    std::array<py::object, N> items;
    for (size_t i = 0; i < N; ++i) {
        PyObject* next = PyIter_Next(it.ptr());
        if (!next) {
            if (PyErr_Occurred()) throw py::error_already_set();
            vl::raise(PyExc_ValueError, "not enough values to unpack (expected " + std::to_string(N) + ", got " +
                                            std::to_string(i) + ")");
        }
        items[i] = py::reinterpret_steal<py::object>(next);
    }
    PyObject* extra = PyIter_Next(it.ptr());
    if (extra) {
        Py_DECREF(extra);
        vl::raise(PyExc_ValueError, "too many values to unpack (expected " + std::to_string(N) + ")");
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    return items;
}

// a, b = value.
inline std::pair<py::object, py::object> unpack2(py::handle value) {
    auto items = unpack<2>(value);
    return {items[0], items[1]};
}

// a, b, c = value.
inline std::array<py::object, 3> unpack3(py::handle value) { return unpack<3>(value); }

// `with manager as value: body(value)`, exceptions passed to __exit__.
inline py::object with(py::object manager, const std::function<py::object(py::object)>& body) {
    py::object exit = py::getattr(py::type::of(manager), "__exit__");
    py::object value = py::getattr(py::type::of(manager), "__enter__")(manager);
    py::object result;
    try {
        result = body(value);
    } catch (py::error_already_set& e) {
        py::object trace = e.trace() ? py::reinterpret_borrow<py::object>(e.trace()) : py::object(py::none());
        if (vl::truthy(exit(manager, e.type(), e.value(), trace))) return py::none();
        throw;
    } catch (...) {
        exit(manager, py::none(), py::none(), py::none());
        throw;
    }
    exit(manager, py::none(), py::none(), py::none());
    return result ? result : py::none();
}

// tflearn's regression layer prints the error of a failing loss function and
// calls exit(). Wrapping the loss in a LossGuard keeps that error, and
// `regression_call` raises it in place of the SystemExit.
struct LossGuard {
    py::object type, value, trace;

    static py::cpp_function wrap(const std::shared_ptr<LossGuard>& guard, py::object loss) {
        return py::cpp_function([guard, loss](py::object preds, py::object targets) -> py::object {
            try {
                return loss(preds, targets);
            } catch (py::error_already_set& e) {
                guard->type = e.type();
                guard->value = e.value();
                guard->trace = e.trace();
                throw;
            }
        });
    }
};

// exit() also closes sys.stdin, which is therefore set aside while the
// regression layer is built.
template <class Build>
py::object regression_call(const std::shared_ptr<LossGuard>& guard, Build build) {
    py::object sys = py::module_::import("sys");
    py::object stdin_kept = sys.attr("stdin");
    sys.attr("stdin") = py::none();
    try {
        py::object built = build();
        sys.attr("stdin") = stdin_kept;
        return built;
    } catch (py::error_already_set& e) {
        sys.attr("stdin") = stdin_kept;
        if (!e.matches(PyExc_SystemExit) || !guard->type) throw;
    } catch (...) {
        sys.attr("stdin") = stdin_kept;
        throw;
    }
    PyErr_Restore(guard->type.release().ptr(), guard->value.release().ptr(), guard->trace.release().ptr());
    throw py::error_already_set();
}

// The path of the index file of the checkpoint `modelfn` in TensorFlow's
// current form: <modelfn>.index.
inline py::object checkpoint_index(py::handle modelfn) { return binop(modelfn, py::str(".index"), PyNumber_Add); }

// True when TensorFlow would find the checkpoint `modelfn` (a base name,
// relative to the working directory) to restore: when <modelfn>.index or, in
// the older single-file form, <modelfn> itself matches a file.
inline bool checkpoint_exists(py::handle modelfn) {
    py::object glob = py::module_::import("glob").attr("glob");
    return py::len(glob(checkpoint_index(modelfn))) > 0 || py::len(glob(modelfn)) > 0;
}

// The reason a checkpoint that does not exist cannot be read, for the
// one-line error "cannot read the checkpoint ... (<option>): <reason>".
inline std::string missing_checkpoint_reason(py::handle modelfn) {
    return "No such checkpoint (" + vl::repr_of(checkpoint_index(modelfn)) + " not found)";
}

// TensorFlow's reader of the checkpoint `modelfn` (a base name): the names,
// shapes and values of its variables, read without building a graph. A name
// that is no checkpoint raises TensorFlow's error.
inline py::object checkpoint_reader(py::handle modelfn) {
    return py::module_::import("tensorflow").attr("train").attr("load_checkpoint")(modelfn);
}

// True for a variable of a checkpoint that tflearn keeps for the bookkeeping
// of a training run rather than for the model: its step counters, the
// validation loss and accuracy it shows in TensorBoard, and the moving
// averages of the loss and the accuracy. The validation accuracy is NaN after
// every healthy run of a model without an accuracy metric (the recurrent
// autoencoder's trainer shows metrics, and its model has none).
inline bool training_bookkeeping(const std::string& name) {
    static const std::string moving_average = "/moving_avg";
    return name == "Global_Step" || name == "Training_step" || name == "val_loss" || name == "val_acc" ||
           (name.size() > moving_average.size() &&
            name.compare(name.size() - moving_average.size(), moving_average.size(), moving_average) == 0);
}

// True for an error of checkpoint_reader() or of reading a variable through
// it on a file that is no checkpoint TensorFlow can read (missing parts, a
// damaged or foreign file): one of TensorFlow's OpErrors, or the RuntimeError
// or ValueError its reader raises untranslated.
inline bool checkpoint_unreadable(const py::error_already_set& e) {
    if (e.matches(PyExc_RuntimeError) || e.matches(PyExc_ValueError)) return true;
    return e.matches(py::module_::import("tensorflow").attr("errors").attr("OpError"));
}

// Of the floating-point variables of a checkpoint (its reader) but tflearn's
// bookkeeping (training_bookkeeping), how many hold a value that is not finite
// (NaN or infinite), and how many there are. A training that diverged saves
// such values; a model restored from them gives NaN for every input.
struct NonFinite {
    long long bad = 0;
    long long variables = 0;
};

inline NonFinite non_finite_variables(py::handle reader) {
    py::object all_finite = py::module_::import("numpy").attr("isfinite");
    NonFinite count;
    for (auto item : reader.attr("get_variable_to_dtype_map")().cast<py::dict>()) {
        if (!vl::truthy(item.second.attr("is_floating"))) continue;
        if (training_bookkeeping(py::str(item.first))) continue;
        ++count.variables;
        if (!vl::truthy(all_finite(reader.attr("get_tensor")(item.first)).attr("all")())) ++count.bad;
    }
    return count;
}

// A partition of an embedding database whose vectors are not all finite:
// its key, how many of its vectors (rows: one per window of the windowed
// embedder, keyed by the alert at the window's end, or one per alert) hold
// a NaN or infinite value, and how many it has.
struct NonFinitePartition {
    py::object key;
    long long bad = 0;
    long long rows = 0;
};

// The partitions of the embedding database `emb_db` (partition key -> array
// of vectors, one per row) that hold values that are not finite, in
// the database's order; none when all are finite. An embedder restored from
// a checkpoint that is not finite gives such vectors, and a search over them
// gives every window the same (NaN) distance. What is not a dict, or a
// partition that is not a numeric array of at least one row, is left to the
// search's own errors.
inline std::vector<NonFinitePartition> non_finite_partitions(py::handle emb_db) {
    std::vector<NonFinitePartition> found;
    if (!py::isinstance<py::dict>(emb_db)) return found;
    py::object np = py::module_::import("numpy");
    for (auto item : py::reinterpret_borrow<py::dict>(emb_db)) {
        py::object vectors;
        try {
            vectors = np.attr("asarray")(item.second);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
            continue;
        }
        const std::string kind = py::str(vectors.attr("dtype").attr("kind"));
        if ((kind != "f" && kind != "c") || py::int_(vectors.attr("ndim")).cast<int>() == 0) continue;
        const long long rows = py::int_(vectors.attr("shape")[py::int_(0)]).cast<long long>();
        if (rows == 0) continue;
        // Per row: are all of its values finite (one vectorised pass).
        py::object finite_rows =
            np.attr("isfinite")(vectors).attr("reshape")(rows, -1).attr("all")(py::arg("axis") = 1);
        const long long good = py::int_(np.attr("count_nonzero")(finite_rows)).cast<long long>();
        if (good < rows) found.push_back({py::reinterpret_borrow<py::object>(item.first), rows - good, rows});
    }
    return found;
}

// The partitions of non_finite_partitions for a one-line error: "394 of 394
// vectors of partition 'datacenter:dal10', 3 of 394 vectors of partition ...". A key the database
// build gives ("{'datacenter': 'dal10'}", one filter) is named as the filter
// was given; any other key by its text.
inline std::string non_finite_summary(const std::vector<NonFinitePartition>& partitions) {
    std::string text;
    for (const NonFinitePartition& p : partitions) {
        std::string name = vl::str_of(p.key);
        if (py::isinstance<py::str>(p.key)) {
            try {
                py::object filter = py::module_::import("ast").attr("literal_eval")(p.key);
                if (py::isinstance<py::dict>(filter) && py::len(filter) == 1) {
                    auto entry = *py::reinterpret_borrow<py::dict>(filter).begin();
                    name = vl::str_of(entry.first) + ":" + vl::str_of(entry.second);
                }
            } catch (py::error_already_set& e) {
                // Not a literal: the key's text names it.
                if (!e.matches(PyExc_Exception)) throw;
            }
        }
        text += (text.empty() ? "" : ", ") + std::to_string(p.bad) + " of " + std::to_string(p.rows) + " vector" +
                (p.rows == 1 ? "" : "s") + " of partition " + vl::repr_of(py::str(name));
    }
    return text;
}

// A command line's check of the checkpoint an embedder config names (its
// "modelfn", relative to the working directory) before the embedder restores
// it: a checkpoint that does not exist (checkpoint_exists) makes the config an
// input that cannot be read, told in one line naming the checkpoint and the
// config. A config without a text "modelfn" is left to the embedder's own
// error.
inline void require_checkpoint(py::handle config, const std::string& what, const char* option,
                               py::handle config_path) {
    if (!py::isinstance<py::dict>(config)) return;
    py::dict members = py::reinterpret_borrow<py::dict>(config);
    if (!members.contains("modelfn")) return;
    py::object modelfn = members["modelfn"];
    if (!py::isinstance<py::str>(modelfn)) return;
    if (checkpoint_exists(modelfn)) return;
    vl::cli::fail("cannot read the checkpoint " + vl::repr_of(modelfn) + " named by " + what + " " +
                  vl::repr_of(config_path) + " (" + option + "): " + missing_checkpoint_reason(modelfn));
}

}  // namespace incident
