// The run-time embedder of windowed alert sequences, `SpanCodecService`:
// alerts are encoded to feature codes, placed on an equidistant time grid and
// cut into windows; each window is embedded as the final hidden state of a
// restored recurrent autoencoder, or encoded one-hot, or decoded into output
// probabilities.
//
// Windows go through the model in batches whose float64 one-hot feed stays
// within `feed_batch_bytes` (32 MiB by default; a class attribute that an
// instance may override), so memory stays bounded whatever the number of
// alerts; the results are those of one whole feed.
#include "core/pyclass.hpp"
#include "incident/embedder_support.hpp"
#include "incident/pipeline_support.hpp"
#include "kernels/alert_grid.hpp"

#include <string>

namespace py = pybind11;
using vl::Call;
using namespace incident;

namespace {

using vl::numpy;

// Copies each constructor argument onto the instance under its own name, except seq_length, kept
// as seq_len, and fea_descr, kept as X_descr, which are the names the other methods read. It then
// builds and loads the feature encoder, builds the recurrent graph and restores its checkpoint, in
// that order; every other method relies on the attributes set here.
py::object init(Call& c) {
    py::object self = c.self();
    self.attr("modelfn") = c["modelfn"];
    self.attr("num_layers") = c["num_layers"];
    self.attr("cell_size") = c["cell_size"];
    self.attr("seq_len") = c["seq_length"];
    self.attr("l2_weight") = c["l2_weight"];
    self.attr("fea_dim") = c["fea_dim"];
    self.attr("X_descr") = c["fea_descr"];
    self.attr("dicts_fn") = c["dicts_fn"];
    self.attr("time_resolution") = c["time_resolution"];
    self.attr("timefield") = c["timefield"];
    self.attr("timeparsestr") = c["timeparsestr"];
    self.attr("verbose") = c["verbose"];
    self.attr("encoder_version") = c["encoder_version"];
    self.attr("dicts") = py::none();
    const bool verbose = vl::truthy(c["verbose"]);

    // The encoder loads dicts_fn at once, so fea_encoder is never None after construction;
    // windows_of checks this before encoding.
    py::object encoder = c.global("fe").attr("appAdapterVexmorFeatures")(
        py::arg("feature_version") = c["encoder_version"], py::arg("verbose") = c["verbose"]);
    self.attr("fea_encoder") = encoder;
    encoder.attr("load")(c["dicts_fn"]);
    if (verbose) say("INFO: Feature encoder initialized.");

    // The codec is built from the window length and the feature description with a basic_rnn
    // model; _get_feed later hands the same X_descr to the codec class.
    py::object ae = c.global("recurrent_codec")(self.attr("seq_len"), self.attr("X_descr"),
                                                py::arg("seq2seq_model") = "basic_rnn",
                                                py::arg("l2_weight") = c["l2_weight"], py::arg("verbose") = c["verbose"]);
    self.attr("ae") = ae;
    // Building in predict mode yields a model and its graph, kept as DNNmodel and graph; the
    // tensorboard and checkpoint directories are both given as /dev/null.
    auto built = unpack2(ae.attr("get_model_graph")(py::arg("mode") = "predict", py::arg("num_layers") = c["num_layers"],
                                                    py::arg("cell_size") = c["cell_size"],
                                                    py::arg("tensorboard_dir") = "/dev/null",
                                                    py::arg("checkpoint_path") = "/dev/null"));
    self.attr("DNNmodel") = built.first;
    self.attr("graph") = built.second;
    // The checkpoint is loaded with this graph as the TensorFlow default, so the restore applies
    // to the graph just built rather than to whatever graph is default in the process.
    with(built.second.attr("as_default")(), [&](py::object) -> py::object {
        if (verbose) say(percent("INFO: loading model from %s", py::make_tuple(c["modelfn"])));
        built.first.attr("load")(c["modelfn"]);
        return py::none();
    });
    return py::none();
}

// The result of windows_of: the windowed feature codes as the windowing step returns them, plus
// alert ids and grid times of matching shape (windows x steps, or one per window when only the
// last step is kept).
struct Windows {
    py::object codes, ids, times;
};

// The windows of a list of alerts with the alert id and grid time of every
// step, or of the last step only (`last_only`).
Windows windows_of(const Call& c, py::handle json_input, bool last_only) {
    py::module_ np = numpy();
    py::object self = c.self();
    check(!self.attr("fea_encoder").is_none());
    // encode yields one feature vector per alert, the alert ids, and a segment description whose
    // pairs carry each segment's padding code in their second item.
    auto enc = unpack3(self.attr("fea_encoder").attr("encode")(py::arg("alerts") = json_input));
    py::object alert_feavecs = enc[0], alert_ids = enc[1], descr = enc[2];
    // Feature vectors are paired with alerts by position, and the timestamps below are read in the
    // same alert order.
    check(py::len(alert_feavecs) == py::len(json_input));

    py::object timefield = self.attr("timefield");
    py::list alert_timestamps;
    // Each alert must hold timefield with an epoch_time entry convertible to float; otherwise the
    // lookup raises and no window is made.
    for (py::handle alert : json_input)
        alert_timestamps.append(py::float_(py::reinterpret_borrow<py::object>(alert)[timefield][py::str("epoch_time")]));
    py::list zero_pad_code;
    // One padding code per segment, used both as the grid's padding object and as the windowing
    // step's zero object.
    for (py::handle pair : descr) zero_pad_code.append(pair[py::int_(1)]);

    py::object adapters = c.global("csd_input_adapters");
    py::object grid_cls = adapters.attr("timeStampedToTimeEquidistant");
    py::object win_cls = adapters.attr("timeEquidistantToWindowed");
    py::object verbose = self.attr("verbose");
    py::object seq_len = self.attr("seq_len");
    py::object grid = grid_cls(py::arg("time_resolution") = self.attr("time_resolution"),
                               py::arg("padding_object") = zero_pad_code,
                               py::arg("bucket_assignment_func") = grid_cls.attr("_min_distance_bucket_assignment_function"),
                               py::arg("reconciliation_func") = grid_cls.attr("_default_reconciliation_function"),
                               py::arg("verbose") = verbose);
    // The drop count is twice the window length, e.g. 20 for seq_len 10; the three results are the
    // gridded codes, their grid times, and for each grid position the position of its alert.
    auto g = unpack3(grid.attr("transform")(py::arg("events") = alert_feavecs,
                                            py::arg("timestamp_list") = alert_timestamps,
                                            py::arg("drop_n_consecutive_paddings") = binop(py::int_(2), seq_len, PyNumber_Multiply)));
    py::object feavecs = g[0], feavecs_timestamps = g[1], feavecs_origidx = g[2];
    if (vl::truthy(verbose)) say("INFO: Windowing features...");
    py::object win = win_cls(py::arg("wlen") = seq_len, py::arg("padding_mode") = win_cls.attr("PADDING_MODE_TAILPADDING"),
                             py::arg("verbose") = verbose);
    py::object winfeavecs = win.attr("fit")(feavecs, py::arg("zeroobj") = zero_pad_code, py::arg("dropz") = true,
                                            py::arg("drop_non_tail") = true);
    // For each window step, the grid position it came from, or PADDING_INDEX_MARKER for a padded
    // step.
    py::object indexes = win.attr("getOriginalIndexes")();
    py::object marker = win_cls.attr("PADDING_INDEX_MARKER");

    // Trace every window step to its alert; a marker stays a marker through
    // a sentinel entry at the end of each lookup array.
    py::array_t<int32_t> idx = np.attr("ascontiguousarray")(indexes, py::arg("dtype") = np.attr("int32"));
    // With last_only, only the last column of the windows x steps index array is kept, giving one
    // entry per window.
    py::object picked = last_only ? py::object(idx[py::make_tuple(vl::slice(), py::int_(-1))]) : py::object(idx);
    py::object G = py::int_(py::len(feavecs_origidx));
    // Example with marker m: feavecs_origidx [0, 2, 3] makes G 3; picked [1, m] becomes step_idx
    // [1, 3] and orig_idx [2, m], then alert_idx [2, A] and ids [alert_ids[2], m].
    py::object step_idx = np.attr("where")(np.attr("equal")(picked, marker), G, picked);
    py::object orig_idx = np.attr("append")(feavecs_origidx, marker)[step_idx];
    py::object A = py::int_(py::len(alert_ids));
    py::object alert_idx = np.attr("where")(np.attr("equal")(orig_idx, marker), A, orig_idx);
    py::object ids = np.attr("append")(alert_ids, marker)[alert_idx];

    // Grid times; padded steps continue the grid past the window's last
    // filled step, one time resolution per step.
    py::array_t<double> grid_times = np.attr("ascontiguousarray")(feavecs_timestamps, py::arg("dtype") = np.attr("float64"));
    // An index array that is not 2-D gives zero windows and zero steps for the kernel.
    const int64_t W = idx.ndim() == 2 ? idx.shape(0) : 0;
    const int64_t L = idx.ndim() == 2 ? idx.shape(1) : 0;
    const double res = py::float_(self.attr("time_resolution")).cast<double>();
    // The marker goes through the integer protocol, so any integer-like object is accepted; a
    // marker that is not integer-like raises here.
    PyObject* mi = PyNumber_Index(marker.ptr());
    if (!mi) throw py::error_already_set();
    const int64_t marker_value = py::reinterpret_steal<py::int_>(mi).cast<int64_t>();
    // Shaped like ids: one time per window with last_only, otherwise windows x steps.
    py::array_t<double> times = last_only ? py::array_t<double>(W) : py::array_t<double>(std::vector<py::ssize_t>{W, L});
    {
        // Raw buffer pointers are taken before the GIL is released, because numpy access needs it;
        // grid_times, idx and times stay referenced until the block ends, so the buffers last
        // through the kernel call.
        const double* gt = grid_times.data();
        const int64_t n_grid = grid_times.size();
        const int32_t* ip = idx.data();
        double* out = times.mutable_data();
        py::gil_scoped_release unlocked;
        vk::window_step_times(gt, n_grid, ip, W, L, marker_value, res, last_only, out);
    }
    return {winfeavecs, ids, times};
}

// All steps are kept, so ids and times are windows x steps; the second slot of the tuple is always
// None.
py::object json_to_vec(Call& c) {
    Windows w = windows_of(c, c["json_input"], false);
    return py::make_tuple(w.codes, py::none(), w.ids, w.times);
}

// Turns windowed codes into the model's input feed with the codec class's own function and this
// instance's feature description.
py::object get_feed(Call& c) {
    return c.global("recurrent_codec").attr("create_input_feed_list")(c.self().attr("X_descr"), c["fea_vec"]);
}

// A single layer's state is a named tuple whose h is taken; otherwise the state is a sequence of
// per-layer named tuples.
py::object hidden_h(py::handle state) {
    if (vl::has_attr(state, "_asdict")) return state.attr("_asdict")()[py::str("h")];
    // Several layers: the state of the top layer.
    py::object layers = py::reinterpret_borrow<py::object>(state);
    return layers[py::int_(-1)].attr("_asdict")()[py::str("h")];
}

// Runs the restored graph on one feed, fetches what is kept under TensorFlow's v1 HIDDEN_STATE
// collection key, and reduces it to the top layer's h.
py::object run_hidden_state(const Call& c, py::handle feed) {
    py::object v1 = c.global("tf").attr("compat").attr("v1");
    return hidden_h(run_restored(c, feed, v1.attr("GraphKeys").attr("HIDDEN_STATE")));
}

// batched applies the hidden-state run to X_feed batch by batch.
py::object get_embeddings_of_feed(Call& c) {
    return batched(c.self(), c["X_feed"], [&](py::handle feed) { return run_hidden_state(c, feed); });
}

py::object get_output_probs(Call& c) {
    py::object model = c.self().attr("DNNmodel");
    return batched(c.self(), c["X_feed"], [&](py::handle feed) -> py::object {
        // predict is given the feed's arrays three times in a row, e.g. a feed [a, b] becomes [a,
        // b, a, b, a, b].
        py::list three;
        for (int k = 0; k < 3; ++k)
            for (py::handle a : feed) three.append(a);
        return softmax_last_axis(model.attr("predict")(three));
    });
}

// Windows per feed batch (float64 one-hot of all steps and segments).
int64_t windows_per_batch(const Call& c, const py::array& codes) {
    const int64_t width = total_width(c.self().attr("X_descr"));
    // A negative width, or codes that are not windows x steps x segments, returns INT64_MAX
    // instead of a byte-based count.
    if (width < 0 || codes.ndim() != 3) return INT64_MAX;
    // Bytes per window are steps x width x 8, the size of a float64; e.g. 10 steps of width 50
    // take 4000 bytes.
    return samples_per_batch(c.self(), codes.shape(1) * width * 8);
}

py::object get_embeddings(Call& c) {
    py::module_ np = numpy();
    py::object self = c.self();
    // Only each window's last step is traced, so ids and times have one entry per window, matching
    // one embedding per window.
    Windows w = windows_of(c, c["json_inp"], true);
    py::array codes = np.attr("asarray")(w.codes);
    py::object E = embed_codes(self, codes, windows_per_batch(c, codes));
    return py::make_tuple(E, w.ids, w.times);
}

py::object get_oh_encodings(Call& c) {
    py::module_ np = numpy();
    py::object self = c.self();
    Windows w = windows_of(c, c["json_inp"], false);
    py::array codes = np.attr("asarray")(w.codes);
    const int64_t n = codes.ndim() ? codes.shape(0) : 0;
    py::object first_steps = codes;
    // With a single step, or no windows, the codes already are the first steps and are fed whole.
    if (n > 0 && codes.ndim() == 3 && codes.shape(1) > 1) {
        // Only step 0 is encoded; the other steps are checked as the whole
        // feed would check them.
        check_codes_like_feed(self.attr("X_descr"), codes);
        // The slice 0:1 keeps the steps axis, so the feed sees windows x 1 x segments.
        first_steps = codes[py::make_tuple(vl::slice(), vl::slice(py::handle(), py::int_(1)))];
    }
    py::object feed = self.attr("_get_feed")(first_steps);
    // The feed holds one array per segment; joining them on the last axis gives each step's
    // one-hot vector over all segments.
    py::object joined = np.attr("concatenate")(feed, py::arg("axis") = -1);
    // Step 0 of each window, copied into contiguous memory: windows x sum of cardinalities.
    py::object X_oh = np.attr("ascontiguousarray")(joined[py::make_tuple(vl::slice(), py::int_(0))]);
    return py::make_tuple(X_oh, w.ids, w.times);
}

}  // namespace

VL_MODULE(span_codec_service, m) {
    m.attr("__doc__") =
        "\nClass to encode raw sequence of Vexmor alerts, via the dynamic AE embedder (Tensorflow), to a set of dynamic "
        "vectors\nThis class hides from the user the complexity of the TF model and preprocessing.\n";
    // These names become module globals; the functions above reach them through c.global, e.g.
    // recurrent_codec, fe and csd_input_adapters.
    vl::imports(m, {
        "from .recurrent_codec import recurrent_codec",
        "from . import app_adapter_vexmor_features as fe",
        "import velmar_ts_libs.deps.mervo.ml.causal_modeling.algorithms.csd_input_adapters as csd_input_adapters",
        "import numpy as np",
    });
    // tflearn (patched for this TensorFlow), then TensorFlow with its log limited to errors.
    m.attr("tflearn") = import_tflearn();
    py::object tf = py::module_::import("tensorflow");
    m.attr("tf") = tf;
    quiet_tf_log(tf);

    vl::Class(m, "SpanCodecService", vl::bases({"builtins:object"}),
              "Embeds windows of alerts with a restored recurrent autoencoder: the encoder's\n"
              "final hidden state per window (get_embeddings), the one-hot first step of each\n"
              "window (get_oh_encodings), or the decoder's output probabilities.")
        .attr("feed_batch_bytes", py::int_(kFeedBatchBytes))
        .method("__init__",
                "modelfn, num_layers, cell_size, seq_length, l2_weight, fea_dim, fea_descr, dicts_fn, time_resolution, "
                "timefield=\"createTime\", timeparsestr=\"%Y-%m-%dT%H:%M:%SZ\", verbose=True, encoder_version=\"v2\"",
                init,
                "Loads the feature dictionaries `dicts_fn`, rebuilds the recurrent graph in\n"
                "prediction mode and restores the checkpoint `modelfn` (paths as given).")
        .method("_json_to_vec", "json_input", json_to_vec,
                "(windows x seq_len x segments codes, None, alert id of every window step,\n"
                "grid time of every window step); padded steps have the id\n"
                "PADDING_INDEX_MARKER and times continuing the grid.")
        .method("_get_feed", "fea_vec", get_feed)
        .method("_get_output_probs", "X_feed", get_output_probs,
                "Softmax over the whole last axis of the decoder outputs (windows x steps x\n"
                "sum of cardinalities).")
        .method("_get_embeddings", "X_feed", get_embeddings_of_feed,
                "Final hidden state h of the encoder for each window (the top layer's when\n"
                "there are several).")
        .method("get_embeddings", "json_inp", get_embeddings,
                "(embeddings windows x cell_size, alert id at each window's last step, grid\n"
                "time at each window's last step).")
        .method("get_oh_encodings", "json_inp", get_oh_encodings,
                "(one-hot first step of each window, windows x sum of cardinalities, alert ids\n"
                "and grid times of all steps).");
}
