// Deep copy of estimators, including bare Keras networks and fitted scikeras
// wrappers, whose networks are cloned through Keras.
#include "core/pyclass.hpp"
#include "forecasting/keras_class_text.hpp"

namespace py = pybind11;
namespace kt = vl::keras_text;

namespace {

using vl::attr_or_null;

// A clone of the network with its trained weights, compiled with its loss and
// an optimizer of the same class and settings. The optimizer is rebuilt from
// its config: a Keras optimizer keeps per-variable state for the network it
// trained and refuses to update the variables of another one. A network that
// was never compiled is copied uncompiled.
py::object clone_network(py::handle network) {
    py::object clone_model = vl::import_from("tensorflow.keras.models", "clone_model");
    py::object copy = clone_model(network);
    copy.attr("set_weights")(network.attr("get_weights")());
    py::object optimizer = attr_or_null(network, "optimizer");
    py::object loss = attr_or_null(network, "loss");
    bool has_optimizer = optimizer && !optimizer.is_none();
    if (!has_optimizer && !loss) return copy;
    if (has_optimizer) optimizer = py::type::of(optimizer).attr("from_config")(optimizer.attr("get_config")());
    copy.attr("compile")(has_optimizer ? optimizer : py::none(), loss ? loss : py::none());
    return copy;
}


py::object deeper_copy(vl::Call& c) {
    py::object option = c["option"];
    bool is_step = py::isinstance<py::tuple>(option);
    py::object name, estimator = option;
    if (is_step) {
        if (py::len(option) < 2)
            vl::raise(PyExc_ValueError, "deeper_copy: a step must be a (name, estimator) pair, got a tuple of " +
                                            std::to_string(py::len(option)) + " item(s)");
        name = option[py::int_(0)];
        estimator = option[py::int_(1)];
    }

    std::string text = kt::class_text(estimator);
    py::object copy;
    py::object network;
    if (kt::contains(text, "keras.engine") || kt::is_current_keras_network(text)) {
        copy = clone_network(estimator);
    } else if ((kt::contains(text, "keras.wrappers") || c.global("check_model_type_is_dl")(estimator).cast<bool>()) &&
               (network = attr_or_null(estimator, "model_"))) {
        py::object network_copy = clone_network(network);
        py::object classifier = vl::import_from("scikeras.wrappers", "KerasClassifier");
        py::object regressor = vl::import_from("scikeras.wrappers", "KerasRegressor");
        // The build function hands out the one cloned network on every call.
        // scikeras accepts only Python functions and partials as build
        // functions, so it is a partial over a compiled function.
        py::options opts;
        opts.disable_function_signatures();
        py::cpp_function give([](py::object network) { return network; }, py::name("wrap_model"),
                              py::doc("wrap_model(network)\n--\n\n"));
        py::object wrap_model = py::module_::import("functools").attr("partial")(give, network_copy);
        py::object model_type = c["model_type"];
        if (model_type.equal(py::str("regression")))
            copy = regressor(py::arg("build_fn") = wrap_model);
        else if (model_type.equal(py::str("classification")))
            copy = classifier(py::arg("build_fn") = wrap_model);
        else
            copy = network_copy;
    } else {
        copy = c.global("copy").attr("deepcopy")(estimator);
    }
    return is_step ? py::object(py::make_tuple(name, copy)) : copy;
}

}  // namespace

VL_MODULE(clone_helpers, m) {
    vl::imports(m, {
        "import copy",
        "from velmar_ts_libs.deps.zorvik.utils.model_helpers import check_model_type_is_dl",
    });

    vl::function(m, "deeper_copy", "option, model_type='regression'", deeper_copy,
                 "Utility for deep copying models or any other object which works with copy.deepcopy()");
}
