// RecurrentPredictor: a one-step recurrent forecaster over a series of the
// time-series library. fit resamples the series, cuts it into windows of
// seq_len samples each followed by one more, and trains a RecurrentProjection
// to predict that sample; predict forecasts step by step, feeding each
// prediction back into the window, into a new series.
#include "core/pyclass.hpp"
#include "dl/dl_support.hpp"

namespace py = pybind11;

namespace {

using vdl::repr_of;

constexpr long kPredLen = 1;  // label samples per window

// Settings are read from the instance at each fit and predict, so a change to seq_len or
// num_features takes effect at the next call; rate is passed on unchecked.
struct Settings {
    py::object rate;
    long long seq_len;
    long long num_feats;
};

// num_feats is read through the property over num_features; the message names num_features because
// that is the constructor's parameter.
Settings settings(const py::object& self) {
    Settings s;
    py::object seq_len = self.attr("seq_len"), num_feats = self.attr("num_feats");
    if (!vdl::is_int(seq_len) || py::int_(seq_len).cast<long long>() < 1)
        vl::raise(PyExc_ValueError, "seq_len must be a positive integer, got " + repr_of(seq_len));
    if (!vdl::is_int(num_feats) || py::int_(num_feats).cast<long long>() < 1)
        vl::raise(PyExc_ValueError, "num_features must be a positive integer, got " + repr_of(num_feats));
    s.rate = self.attr("sampling_rate");
    s.seq_len = py::int_(seq_len).cast<long long>();
    s.num_feats = py::int_(num_feats).cast<long long>();
    return s;
}

// The usable windows of the resampled series: features (N, seq_len,
// num_feats) and labels (N, 1, num_feats), float32, in record order.
std::pair<py::object, py::object> windows(vl::Call& c, const Settings& s, py::object ts) {
    const py::object& self = c.self();
    // Resampling comes before windowing, so seq_len counts samples at spacing sampling_rate.
    py::object resampled = ts.attr("resample")(s.rate, self.attr("interpolator"));
    py::object rate = s.rate;
    py::object T = py::int_(s.seq_len);
    // With rate r, T = seq_len and one label sample the call passes left_delta r*(T-1),
    // right_delta r, label_range (r*(T-1)+1, r*T) and feature_range (0, r*(T-1)); for r = 5 and T
    // = 4 that is 15, 5, (16, 20) and (0, 15).
    py::object feats = c.global("feature_vectors")
                           .attr("prepare_predictions")(
                               py::arg("data_time_series") = resampled,
                               py::arg("left_delta") = rate * (T - py::int_(1)), py::arg("right_delta") = rate,
                               py::arg("label_range") =
                                   py::make_tuple(rate * (T - py::int_(kPredLen)) + py::int_(1), rate * T),
                               py::arg("feature_range") = py::make_tuple(0, rate * (T - py::int_(1))));
    py::list features, labels;
    for (py::handle rec : feats) {
        // Field 2 holds the features and field 1 the labels; a window is kept only with exactly
        // seq_len features and one label, so shorter windows are dropped.
        py::object f = rec[py::int_(2)], l = rec[py::int_(1)];
        if (static_cast<long long>(py::len(f)) == s.seq_len && static_cast<long long>(py::len(l)) == kPredLen) {
            features.append(f);
            labels.append(l);
        }
    }
    py::module_ np = py::module_::import("numpy");
    py::object f32 = np.attr("float32");
    py::object fa = np.attr("asarray")(features).attr("astype")(f32);
    py::object la = np.attr("asarray")(labels).attr("astype")(f32);
    if (py::len(features) > 0) {
        // A sample is one number (one feature) or a row of num_feats numbers;
        // any other width would be reshaped into windows that mix samples.
        const int nd = fa.attr("ndim").cast<int>();
        // Scalar samples make fa (N, seq_len), width 1; rows of 3 numbers make (N, seq_len, 3),
        // width 3; anything deeper gives -1.
        long long width = nd == 2 ? 1 : (nd == 3 ? fa.attr("shape")[py::int_(2)].cast<long long>() : -1);
        if (width != s.num_feats)
            vl::raise(PyExc_ValueError, "the samples of the series hold " +
                                            (width < 0 ? std::string("nested values") : std::to_string(width) +
                                                                                             " number(s) each") +
                                            ", but num_features is " + std::to_string(s.num_feats));
    }
    // With no window, fa and la are empty 1-D arrays and reshape to (0, seq_len, num_feats) and
    // (0, 1, num_feats); fit and predict check the count themselves. Scalar samples with num_feats
    // 1 gain their last axis here.
    fa = fa.attr("reshape")(-1, s.seq_len, s.num_feats);
    la = la.attr("reshape")(-1, kPredLen, s.num_feats);
    return {fa, la};
}

py::object init(vl::Call& c) {
    const py::object& self = c.self();
    self.attr("sampling_rate") = c["sampling_rate"];
    self.attr("interpolator") = c["interpolator"];
    self.attr("seq_len") = c["seq_len"];
    self.attr("config") = c["config"];
    // None marks an unfitted instance; predict refuses to run until fit replaces it.
    self.attr("model") = py::none();
    self.attr("num_features") = c["num_features"];
    return py::none();
}

// num_feats is the name fit and predict read; it is the constructor's
// num_features, kept once so that get_params, set_params and clone see it.
py::object get_num_feats(vl::Call& c) { return c.self().attr("num_features"); }
py::object set_num_feats(vl::Call& c) {
    c.self().attr("num_features") = c["value"];
    return py::none();
}

// Each call trains a new RecurrentProjection with a fixed batch size of 100 and 5 epochs, and
// assigns it to model only after train returns, so a failing fit leaves the previous model in
// place.
py::object fit(vl::Call& c) {
    const py::object& self = c.self();
    Settings s = settings(self);
    auto [features, labels] = windows(c, s, c["ts"]);
    if (py::len(features) == 0)
        vl::raise(PyExc_ValueError, "the series gives no window of seq_len = " + std::to_string(s.seq_len) +
                                        " samples followed by one more sample after resampling");
    py::object forecaster = c.global("RecurrentProjection")(self.attr("config"));
    forecaster.attr("train")(features, labels, py::arg("batch_size") = 100, py::arg("epochs") = 5,
                             py::arg("shuffle") = true);
    self.attr("model") = forecaster;
    return py::none();
}

py::object predict(vl::Call& c) {
    const py::object& self = c.self();
    py::object num_predictions = c["num_predictions"];
    if (!vdl::is_int(num_predictions))
        vl::raise(PyExc_TypeError, "num_predictions must be an integer, got " + repr_of(num_predictions));
    if (self.attr("model").is_none())
        vl::raise(vl::import_from("sklearn.exceptions", "NotFittedError").ptr(),
                  "This RecurrentPredictor instance is not fitted yet; call fit first.");
    Settings s = settings(self);
    py::object ts = c["ts"];
    py::object features = windows(c, s, ts).first;
    // The first forecast is stamped one sampling step after the last observation of ts as passed
    // in.
    py::object tick = py::object(ts.attr("materialize")().attr("last")().attr("time_tick")) + s.rate;
    const py::ssize_t n = py::len(features);
    if (n == 0)
        vl::raise(PyExc_IndexError, "the series gives no window of seq_len = " + std::to_string(s.seq_len) +
                                        " samples followed by one more sample after resampling");

    py::module_ np = py::module_::import("numpy");
    py::object model = self.attr("model");
    // Only the newest usable window seeds the forecast, as a batch of one of shape (1, seq_len,
    // num_feats).
    py::object last_feature = features[py::int_(n - 1)].attr("reshape")(-1, s.seq_len, s.num_feats);
    py::object predictions = model.attr("predict")(last_feature);
    py::object shape = predictions.attr("shape");
    // Only the rank and the last axis are checked; newest() reads the last step of the first batch
    // row.
    if (py::len(shape) != 3 || shape[py::int_(2)].cast<long long>() != s.num_feats)
        vl::raise(PyExc_ValueError, "the network predicts arrays of shape " + repr_of(shape) +
                                        ", not samples of num_features = " + std::to_string(s.num_feats) +
                                        " values; configure the \"value\" head with num_features " +
                                        std::to_string(s.num_feats) + " and prediction_length 1");
    py::object builder = c.global("velmar_ts_libs").attr("deps").attr("mervo").attr("builder")();
    auto newest = [&]() {
        py::object row = predictions[py::int_(0)];
        return row[py::int_(py::len(row) - 1)].attr("tolist")();
    };
    builder.attr("add")(py::make_tuple(tick, newest()));
    // Counts below 2 skip the loop, so 0 or a negative count still yields the first forecast
    // alone.
    const long long count = py::int_(num_predictions).cast<long long>();
    py::object all_steps = py::slice(py::none(), py::none(), py::none());
    // The network was trained on windows of seq_len samples: every step sees
    // the latest seq_len of the observed and predicted samples.
    py::object latest = py::make_tuple(all_steps, vl::slice(py::int_(-s.seq_len)), all_steps);
    // Step i drops the first i observed samples and appends the i predictions so far. For seq_len
    // 3: at i = 1 the window is 2 observed plus 1 predicted, at i = 2 one plus two, and from i = 3
    // the observed slice is empty and latest keeps the last 3 predictions.
    for (long long i = 1; i < count; ++i) {
        py::object observed = last_feature[py::make_tuple(all_steps, vl::slice(py::int_(i)), all_steps)];
        py::object window = np.attr("concatenate")(py::make_tuple(observed, predictions), py::arg("axis") = 1);
        py::object new_prediction = model.attr("predict")(window[latest]);
        // predictions grows along the step axis to (1, i+1, num_feats) after step i, and newest()
        // reads that last step.
        predictions = np.attr("append")(predictions, new_prediction, py::arg("axis") = 1);
        tick = tick + s.rate;
        builder.attr("add")(py::make_tuple(tick, newest()));
    }
    return builder.attr("result")();
}

}  // namespace

VL_MODULE(RecurrentPredictor, m) {
    vl::imports(m, {
        "from sklearn.base import BaseEstimator",
        "import numpy as np",
        "from velmar_ts_libs.deps.mervo.ml import feature_vectors",
        "from velmar_ts_libs.deps.mervo.ml.dl.recurrent_projection import RecurrentProjection",
        "import velmar_ts_libs.deps.mervo",
    });

    vl::Class(m, "RecurrentPredictor", vl::bases({"sklearn.base:BaseEstimator"}),
              "A one-step recurrent forecaster over a series: trained on windows of seq_len samples, it "
              "forecasts step by step.")
        .method("__init__", "num_features, sampling_rate, interpolator, seq_len, config", init)
        .method("fit", "ts", fit,
                "Trains a new RecurrentProjection on the windows of the resampled series; returns None.")
        .method("predict", "ts, num_predictions", predict,
                "Forecasts max(1, num_predictions) samples after the last observation of ts, one sampling "
                "step apart, as a new series.")
        .property("num_feats", get_num_feats, "Number of values in one sample (the constructor's num_features).",
                  set_num_feats);
}
