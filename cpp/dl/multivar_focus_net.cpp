// MTSAttention: where a small recurrent regressor with an attention layer
// looks when it predicts the next value of a multivariate series. The
// multi-series is cut once into windows of `timesteps` values, each with the
// value that follows it; each analysis trains a fresh network on the
// standardised windows and returns the attention weights it gives them:
//   univariate  one network per series, input (timesteps, 1);
//   temporal    one network over all K series, input (timesteps, K): at each
//               step the K series' values at that step;
//   spatial     the same windows with the two inner axes swapped, input
//               (K, timesteps), so that the attention runs over the series.
#include "core/pyclass.hpp"
#include "dl/dl_support.hpp"

namespace py = pybind11;

namespace {

using vdl::repr_of;

// The default configuration, parsed by default_config: three LSTM layers, each made by
// attention_stack to return its whole sequence, and attention_units, which makes attention_layer
// pick LSTMAttention with 20 units instead of BiLSTMAttention.
const char* const kDefaultConfig = R"(
        {
          "layers": [
            {
              "type": "LSTM",
              "units": 128
            },
            {
              "type": "LSTM",
              "units": 240
            },
            {
              "type": "LSTM",
              "units": 128
            }
          ],
          "attention_units": 20,
          "prediction_type": "attention"
        }
        )";

// Looks the class up by name through c.global, so __get_layer__, __build_model_layers__ and
// __get_default_config__ are the ones bound to the name MTSAttention at call time, not those of a
// subclass.
py::object cls(const vl::Call& c) { return c.global("MTSAttention"); }

py::object init(vl::Call& c) {
    const py::object& self = c.self();
    // Each setting is type-checked before its range, so the int_ conversion in the range check
    // only sees values that is_int accepted.
    py::object T = c["num_timesteps"], rate = c["mts_sampling_rate"];
    for (auto [name, value] : {std::pair<const char*, py::object>{"num_timesteps", T}, {"mts_sampling_rate", rate}}) {
        if (!vdl::is_int(value))
            vl::raise(PyExc_TypeError, std::string(name) + " must be an integer, got " + repr_of(value));
        if (py::int_(value).cast<long long>() < 1)
            vl::raise(PyExc_ValueError, std::string(name) + " must be at least 1, got " + repr_of(value));
    }
    self.attr("mts") = c["mts"];
    self.attr("timesteps") = T;
    self.attr("sampling_rate") = rate;
    rate = self.attr("sampling_rate");
    T = self.attr("timesteps");
    py::object one = py::int_(1);
    // The windows are cut once here and reused by every analysis. With sampling rate r and T
    // timesteps the call passes left_delta r*(T-1), right_delta r, label_range (r*(T-1)+1, r*T)
    // and feature_range (0, r*(T-1)); for r = 2 and T = 3 that is 4, 2, (5, 6) and (0, 4).
    self.attr("prepared_features") = c.global("FeatureVectors")
                                         .attr("prepare_predictions")(
                                             py::arg("data_time_series") = c["mts"],
                                             py::arg("left_delta") = rate * (T - one), py::arg("right_delta") = rate,
                                             py::arg("label_range") = py::make_tuple(rate * (T - one) + one, rate * T),
                                             py::arg("feature_range") = py::make_tuple(0, rate * (T - one)));
    py::object config = c["config"];
    // A None config is replaced by a fresh default, so each instance built without a config gets
    // its own Config object.
    self.attr("config") = config.is_none() ? cls(c).attr("__get_default_config__")() : config;
    return py::none();
}

py::object default_config(vl::Call& c) {
    // A new Config is filled from kDefaultConfig on every call, so no two instances share a
    // default.
    py::object config = c.global("Config")();
    config.attr("from_json_dict")(c.global("json").attr("loads")(kDefaultConfig));
    return config;
}

using vdl::get_layer;

// The head predicts pred_len steps of num_features values: a linear Dense of pred_len*num_features
// units reshaped to (pred_len, num_features). train_one passes 1 and C, so for 4 series the Dense
// has 4 units and the output is (1, 4), the shape of its labels (n, 1, 4).
py::object build_model_layers(vl::Call& c) {
    py::object config = c["config"];
    py::object layers = c.global("layers");
    py::object x = vdl::attention_stack(c, cls(c).attr("__get_layer__"), config, c["input"]);
    py::object pred_len = c["pred_len"], num_features = c["num_features"];
    x = layers.attr("Dense")(py::arg("units") = pred_len * num_features, py::arg("activation") = "linear")(x);
    return layers.attr("Reshape")(py::make_tuple(pred_len, num_features))(x);
}

// Usable windows: exactly `timesteps` feature values and one label value.
bool usable(py::handle labels, py::handle features, py::ssize_t T) {
    // Only lengths are compared: a record with two label values or T-1 features is dropped, never
    // padded.
    return py::len(features) == static_cast<size_t>(T) && py::len(labels) == 1;
}

py::object as_float32(py::list rows) {
    py::module_ np = py::module_::import("numpy");
    // An empty list gives an empty 1-D array, which flatten_mts still appends for its series.
    return np.attr("asarray")(rows).attr("astype")(np.attr("float32"));
}

// np.array of per-series arrays; an object array when their lengths differ.
py::object stack(py::list parts) {
    py::module_ np = py::module_::import("numpy");
    try {
        // np.array raises ValueError when the parts differ in shape; only that error falls back to
        // the object array, any other Python error propagates.
        return np.attr("array")(parts);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError)) throw;
    }
    // Filled slot by slot because np.array on the ragged parts is what failed; each slot holds one
    // series' array unchanged.
    py::object out = np.attr("empty")(py::len(parts), py::arg("dtype") = "object");
    for (size_t i = 0; i < py::len(parts); ++i) out[py::int_(i)] = parts[i];
    return out;
}

// Records are grouped by their first field, the series key, in first-seen order, since a dict
// keeps insertion order; then only usable windows are kept. A series with no usable window still
// adds an empty array, so there is always one group per distinct key, and one empty group beside
// non-empty ones makes the stacked result an object array.
py::object flatten_mts(vl::Call& c) {
    const py::object& self = c.self();
    const py::ssize_t T = py::int_(self.attr("timesteps")).cast<py::ssize_t>();
    py::dict groups;
    for (py::handle r : self.attr("prepared_features")) {
        py::object key = r[py::int_(0)];
        if (!groups.contains(key)) groups[key] = py::list();
        py::list(groups[key]).append(py::make_tuple(r[py::int_(1)], r[py::int_(2)]));
    }
    py::list features, labels;
    for (auto item : groups) {
        py::list f, l;
        for (py::handle pair : item.second) {
            py::object lab = pair[py::int_(0)], feat = pair[py::int_(1)];
            if (usable(lab, feat, T)) {
                f.append(feat);
                l.append(lab);
            }
        }
        features.append(as_float32(f));
        labels.append(as_float32(l));
    }
    return py::make_tuple(stack(features), stack(labels));
}

py::object attention_map(vl::Call& c) {
    // The last three layers of the network built by __build_model_layers__ are Dropout, Dense and
    // Reshape, so dropping 3 leaves the attention layer last; its output is the (output, weights)
    // pair and index 1 of predict's result picks the weights.
    py::object sub = vdl::attention_submodel(c, c["model"], 3);
    sub.attr("compile")(py::arg("optimizer") = c.global("tf").attr("keras").attr("optimizers").attr("Adam")(),
                        py::arg("loss") = "mse");
    return sub.attr("predict")(c["input"])[py::int_(1)];
}

// Trains one network on features F and labels L (C columns each) and returns
// its attention map. batch_size and epochs are settled at the first network
// of a call and kept for the rest of it.
py::object train_one(vl::Call& c, py::object F, py::object L, long long C, py::object x_shape, py::object in_shape,
                     bool swap, py::object& batch_size, py::object& epochs) {
    const py::object& self = c.self();
    py::module_ np = py::module_::import("numpy");
    // Default batch size is a tenth of the windows, at least 1: 250 windows give 25, 7 give 1.
    // Both defaults are written through the references, so univariate's later series reuse what
    // its first series settled.
    if (batch_size.is_none())
        batch_size = vdl::default_batch_size(vl::rows(F), 10.0);
    if (epochs.is_none()) epochs = py::int_(5);
    py::object scaler = c.global("StandardScaler")();
    // The scaler is fitted on every value of F viewed as C columns, so each series is standardised
    // by its own mean and deviation over all windows; the labels are transformed with those same
    // statistics rather than refitted, keeping inputs and targets on one scale.
    py::object x = scaler.attr("fit_transform")(F.attr("reshape")(-1, C)).attr("reshape")(x_shape);
    // x is (n, T, K) after x_shape; the spatial analysis turns it into (n, K, T) to match in_shape
    // (K, T), while y stays (n, 1, K).
    if (swap) x = np.attr("transpose")(x, py::make_tuple(0, 2, 1));
    py::object y = scaler.attr("transform")(L.attr("reshape")(-1, C)).attr("reshape")(-1, 1, C);
    py::object keras = c.global("keras");
    py::object input = keras.attr("Input")(py::arg("shape") = in_shape);
    py::object out = cls(c).attr("__build_model_layers__")(self.attr("config"), input, 1, C);
    py::object model = keras.attr("Model")(input, out);
    model.attr("compile")(py::arg("optimizer") = "adam", py::arg("loss") = "mse");
    model.attr("fit")(x, y, py::arg("batch_size") = batch_size, py::arg("epochs") = epochs,
                      py::arg("shuffle") = true);
    // The map is computed on the same scaled windows the network was trained on, one row per
    // window.
    return self.attr("get_attention_map")(model, x);
}

// One network per key of mts, in key order, each on the records whose first field equals that key;
// the whole prepared list is rescanned for every key. A key with no usable window raises
// ValueError after the networks of the keys before it have already been trained.
py::object univariate(vl::Call& c) {
    const py::object& self = c.self();
    py::object batch_size = vdl::checked_batch_size(c["batch_size"]), epochs = c["epochs"];
    py::object T = self.attr("timesteps");
    const py::ssize_t steps = py::int_(T).cast<py::ssize_t>();
    py::list attentions;
    py::object keys = self.attr("mts").attr("keys")();
    for (py::handle key : keys) {
        py::list f, l;
        for (py::handle r : self.attr("prepared_features")) {
            if (!vdl::equals(r[py::int_(0)], key)) continue;
            py::object lab = r[py::int_(1)], feat = r[py::int_(2)];
            if (usable(lab, feat, steps)) {
                f.append(feat);
                l.append(lab);
            }
        }
        if (py::len(f) == 0)
            vl::raise(PyExc_ValueError, "series " + repr_of(key) + " gives no window of " + std::to_string(steps) +
                                            " values followed by one more");
        // C = 1: each window is T scalars, scaled as one column and shaped (n, T, 1).
        attentions.append(train_one(c, as_float32(f), as_float32(l), 1, py::make_tuple(-1, T, 1),
                                    py::make_tuple(T, 1), false, batch_size, epochs));
    }
    return attentions;
}

// The windows of all series as (n, timesteps, K) features and (n, 1, K)
// labels: window j of every series, the K values of one step side by side.
std::pair<py::object, py::object> joint_windows(vl::Call& c, long long K) {
    const py::object& self = c.self();
    py::tuple stacks = self.attr("__flatten_mts__")();
    py::object features = stacks[0], labels = stacks[1];
    // Object dtype is what stack gives when the series keep different numbers of windows,
    // including a series with none; such groups cannot form one (n, T, K) array.
    if (py::object(features.attr("dtype")).equal(py::module_::import("numpy").attr("dtype")("O")))
        vl::raise(PyExc_ValueError, "the series keep different numbers of usable windows; the temporal and "
                                    "spatial analyses need the same number from every series");
    // When every group is empty, stack returns shape (K, 0), which the ndim test catches.
    if (vl::attr_as<int>(features, "ndim") != 3 || vl::cols(features) == 0)
        vl::raise(PyExc_ValueError, "the series give no window of " + repr_of(self.attr("timesteps")) +
                                        " values followed by one more");
    const long long groups = vl::rows(features);
    // K counts the keys of mts, the groups only the keys that appear in prepared_features, so they
    // differ when a series yields no record at all.
    if (groups != K)
        vl::raise(PyExc_ValueError, "the prepared windows come from " + std::to_string(groups) +
                                        " series, but the multi-series has " + std::to_string(K));
    py::module_ np = py::module_::import("numpy");
    // Axes (K, n, T) become (n, T, K), window j of every series with the K values of each step
    // side by side; labels (K, n, 1) become (n, 1, K). ascontiguousarray turns each transposed
    // view into a C-ordered array.
    py::tuple order = py::make_tuple(1, 2, 0);
    return {np.attr("ascontiguousarray")(np.attr("transpose")(features, order)),
            np.attr("ascontiguousarray")(np.attr("transpose")(labels, order))};
}

// Both joint analyses share windows, scaling and defaults; for K = 3 series and T = 10 the
// temporal network takes inputs (10, 3) and the spatial one (3, 10), the latter through the swap
// in train_one.
py::object joint(vl::Call& c, bool spatial) {
    const py::object& self = c.self();
    py::object batch_size = vdl::checked_batch_size(c["batch_size"]), epochs = c["epochs"];
    const long long K = py::len(self.attr("mts").attr("keys")());
    py::object T = self.attr("timesteps");
    auto [features, labels] = joint_windows(c, K);
    py::object in_shape = spatial ? py::make_tuple(K, T) : py::make_tuple(T, K);
    return train_one(c, features, labels, K, py::make_tuple(-1, T, K), in_shape, spatial, batch_size, epochs);
}

py::object temporal(vl::Call& c) { return joint(c, false); }
py::object spatial(vl::Call& c) { return joint(c, true); }

}  // namespace

VL_MODULE(multivar_focus_net, m) {
    vl::imports(m, {
        "from sklearn.preprocessing import StandardScaler",
        "from velmar_ts_libs.deps.mervo.data_structures.ml.data_preparation import FeatureVectors",
        "import json",
        "import numpy as np",
        "import tensorflow as tf",
        "import tensorflow.keras as keras",
        "import tensorflow.keras.layers as layers",
        "from velmar_ts_libs.deps.mervo.ml.dl.attention import LSTMAttention, BiLSTMAttention",
        "from velmar_ts_libs.deps.mervo.ml.dl.config import Config",
    });

    // get_attention_map and __flatten_mts__ are reached through self by train_one and
    // joint_windows, so a subclass that redefines them changes what the analyses use; the static
    // methods are reached through cls and are not.
    vl::Class(m, "MTSAttention", vl::bases({"builtins:object"}),
              "- get attention for each timestep for each of the individual univariate timeseries\n"
              "- get attention for each timestep for all the multivariate timeseries\n"
              "- get attention for each feature across all timesteps")
        .method("__init__", "mts, num_timesteps, mts_sampling_rate, config=None", init)
        .method("get_univariate_attention", "batch_size=None, epochs=None", univariate,
                "One attention map per series of the multi-series, in the order of its keys.")
        .method("get_mts_temporal_attention", "batch_size=None, epochs=None", temporal,
                "The attention map over the steps of the windows of all series together.")
        .method("get_mts_spatial_attention", "batch_size=None, epochs=None", spatial,
                "The attention map over the series of the windows.")
        .static_method("__build_model_layers__", "config, input, pred_len, num_features", build_model_layers,
                       "The output tensor of the recurrent stack, the attention layer, Dropout, Dense and Reshape "
                       "applied to input.")
        .static_method("__get_layer__", "layer", get_layer,
                       "The recurrent layer of a layer record, returning its whole sequence (None for an "
                       "unknown type).")
        .static_method("__get_default_config__", "", default_config, "A new default configuration.")
        .method("__flatten_mts__", "", flatten_mts,
                "The usable windows grouped by series: (features, labels) of shapes (K, n, timesteps) and (K, n, 1).")
        .method("get_attention_map", "model, input", attention_map,
                "The attention weights that a trained network gives to every row of input.");
}
