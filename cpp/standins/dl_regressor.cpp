// Deep-learning regressors: scikeras KerasRegressor subclasses that build a
// small Keras network for their input_dimension (one entry: rows of features;
// two entries: (steps, features) windows) with a linear output of
// prod(output_dimension) values. The dense kinds flatten window input; the
// sequence kinds (LSTM, convolutional, dilated convolutional) read one-entry
// input as a sequence of single values. output_type "flatten" or "structured"
// tells a forecasting pipeline how to lay out the targets; the network itself
// always predicts the flat vector. hidden_units sizes every layer.
// Training settings (epochs, batch_size, optimizer, loss, verbose,
// random_state, ...) are scikeras's own parameters.
#include "core/pyclass.hpp"

#include <string>

namespace py = pybind11;

namespace {

enum Net : int { kDense, kDeepDense, kLstm, kDeepLstm, kCnn, kDeepCnn, kWaveNet, kSeriesNet };

py::object init(vl::Call& c) {
    const py::object& self = c.self();
    py::dict kw;
    for (const char* k : {"epochs", "batch_size", "verbose", "loss", "optimizer", "random_state"}) kw[k] = c[k];
    for (auto item : c.varkw()) kw[item.first] = item.second;
    vl::import_from("scikeras.wrappers", "KerasRegressor").attr("__init__")(self, **kw);
    for (const char* k : {"input_dimension", "output_dimension", "output_type", "hidden_units"}) self.attr(k) = c[k];
    return py::none();
}

int64_t product(py::handle dims) {
    if (PyIndex_Check(dims.ptr())) return py::int_(py::reinterpret_borrow<py::object>(dims)).cast<int64_t>();
    int64_t p = 1;
    for (py::handle d : dims) p *= py::int_(py::reinterpret_borrow<py::object>(d)).cast<int64_t>();
    return p;
}

py::object build(vl::Call& c) {
    const py::object& self = c.self();
    py::object keras = py::module_::import("tensorflow").attr("keras");
    py::object layers = keras.attr("layers");
    const int net = py::type::of(self).attr("_net").cast<int>();
    py::object in_dim = self.attr("input_dimension");
    py::tuple shape = PyIndex_Check(in_dim.ptr()) ? py::make_tuple(in_dim) : py::tuple(in_dim);
    if (py::len(shape) < 1 || py::len(shape) > 2)
        vl::raise(PyExc_ValueError, py::str(py::type::of(self).attr("__name__")).cast<std::string>() +
                                        ": input_dimension must have one or two entries, got " +
                                        py::repr(in_dim).cast<std::string>());
    const int64_t units = product(self.attr("output_dimension"));
    const int64_t h = py::int_(self.attr("hidden_units")).cast<int64_t>();
    py::object inp = keras.attr("Input")(py::arg("shape") = shape);
    py::object x = inp;
    const bool dense = net == kDense || net == kDeepDense;
    if (dense) {
        if (py::len(shape) == 2) x = layers.attr("Flatten")()(x);
        const int depth = net == kDense ? 1 : 3;
        for (int i = 0; i < depth; ++i) x = layers.attr("Dense")(h, py::arg("activation") = "relu")(x);
    } else {
        if (py::len(shape) == 1) x = layers.attr("Reshape")(py::make_tuple(shape[0], 1))(x);
        if (net == kLstm) {
            x = layers.attr("LSTM")(h)(x);
        } else if (net == kDeepLstm) {
            x = layers.attr("LSTM")(h, py::arg("return_sequences") = true)(x);
            x = layers.attr("LSTM")(h)(x);
        } else {
            py::list rates;
            if (net == kCnn) rates.append(1);
            else if (net == kDeepCnn) rates.append(1), rates.append(1);
            else rates.append(1), rates.append(2), rates.append(4);
            py::object skip = py::none();
            for (py::handle r : rates) {
                py::object y = layers.attr("Conv1D")(h, 2, py::arg("padding") = "causal", py::arg("dilation_rate") = r,
                                                     py::arg("activation") = "relu")(x);
                if (net == kSeriesNet) skip = skip.is_none() ? y : layers.attr("Add")()(py::make_tuple(skip, y));
                x = y;
            }
            if (net == kSeriesNet) x = skip;
            x = layers.attr("Flatten")()(x);
        }
    }
    py::object out = layers.attr("Dense")(units)(x);
    py::object model = keras.attr("Model")(inp, out);
    model.attr("compile")(**py::dict(c["compile_kwargs"]));
    return model;
}

// scikeras's fit, with the validation data of the anomaly pipelines: a pair
// (X, y), or rows that are their own target (an autoencoder's), or None.
py::object fit(vl::Call& c) {
    py::dict kw = c.varkw();
    py::object val = c["val_data"];
    if (!val.is_none())
        kw["validation_data"] = py::isinstance<py::tuple>(val) ? val : py::object(py::make_tuple(val, val));
    return vl::import_from("scikeras.wrappers", "KerasRegressor").attr("fit")(c.self(), c["X"], c["y"], **kw);
}

void define(py::module_& m, py::object base, const char* name, int net, const char* doc) {
    vl::Class(m, name, py::make_tuple(base), doc).attr("_net", py::int_(net));
}

}  // namespace

VL_MODULE(regressor, m) {
    py::object keras_regressor = vl::import_from("scikeras.wrappers", "KerasRegressor");
    vl::Class base(m, "DeepRegressor", py::make_tuple(keras_regressor),
                   "A small Keras regressor network sized by input_dimension and output_dimension.");
    base.attr("_net", py::int_(int(kDense)))
        .method("__init__",
                "input_dimension=(1,), output_dimension=1, output_type=\"flatten\", hidden_units=16, epochs=2, "
                "batch_size=32, verbose=0, loss=\"mse\", optimizer=\"adam\", random_state=None, **kwargs",
                init)
        .method("_keras_build_fn", "compile_kwargs", build)
        .method("fit", "X, y, val_data=None, **kwargs", fit,
                "Fits the network (scikeras's fit); val_data, when given, is the validation data: a pair (X, y) "
                "or rows that are their own target.");
    py::object b = base.obj();
    define(m, b, "DNNRegressor", kDense, "One hidden dense layer.");
    define(m, b, "DeepDNNRegressor", kDeepDense, "Three hidden dense layers.");
    define(m, b, "SimpleLSTMRegressor", kLstm, "One LSTM layer over the input sequence.");
    define(m, b, "DeepLSTMRegressor", kDeepLstm, "Two stacked LSTM layers.");
    define(m, b, "SimpleCNNRegressor", kCnn, "One causal convolution.");
    define(m, b, "DeepCNNRegressor", kDeepCnn, "Two causal convolutions.");
    define(m, b, "WaveNetRegressor", kWaveNet, "Dilated causal convolutions (rates 1, 2, 4).");
    define(m, b, "SeriesNetRegressor", kSeriesNet, "Dilated causal convolutions with summed skip outputs.");
}
