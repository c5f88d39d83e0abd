// Self-test of the recurrent autoencoder graph, a unittest test case:
// `python -m unittest recurrent_codec_trial` from the incident pipeline
// directory, or any runner given the module. Each test builds its own graphs
// on random one-hot data; the training tests write their checkpoints and
// TensorBoard logs under a fresh directory /tmp/<uuid4>, removed whatever
// the outcome.
#include "core/pyclass.hpp"
#include "incident/pipeline_support.hpp"

#include <string>

namespace py = pybind11;
using vl::Call;
using namespace incident;

namespace {

// kSteps is both the sequence length of the mock data and the first argument of every graph
// constructor, so the two must stay equal; kSamples also serves as the fit batch size, which makes
// each epoch a single batch.
constexpr int kSamples = 100, kSteps = 10, kCellSize = 10;

// `from recurrent_codec import recurrent_codec`, by bare module name.
py::object graph_class(const Call& c) {
    return import_sibling(py::str(c.global("__name__")).cast<std::string>(), "recurrent_codec")
        .attr("recurrent_codec");
}

// Two input segments with 5 and 3 symbols, so the mock input has the shape (100, 10, 2).
py::list symbols() {
    py::list s;
    s.append(5);
    s.append(3);
    return s;
}

py::object generate_mock_data(Call& c) {
    py::object np = c.global("np");
    py::object inp_symbols = c["inp_symbols"];
    // A bare count is wrapped into a one-element list so that the loop and len() work for both
    // forms; for example, 5 gives the shape (batch, steps, 1).
    if (!py::isinstance<py::list>(inp_symbols)) {
        py::list one;
        one.append(inp_symbols);
        inp_symbols = one;
    }
    py::object batch = c["batch_size"], steps = c["inp_seq_len"];
    py::list shape;
    shape.append(batch);
    shape.append(steps);
    shape.append(py::len(inp_symbols));
    py::object raw_input = np.attr("zeros")(shape);
    py::list descr;
    long seg = 0;
    for (py::handle nsym : inp_symbols) {
        py::list size;
        size.append(batch);
        size.append(steps);
        size.append(1);
        // The slice seg:seg+1 keeps the last axis at length 1, which matches randint's (batch,
        // steps, 1) result; randint(nsym) draws 0 .. nsym-1, so with symbols() segment 0 holds
        // 0..4 and segment 1 holds 0..2.
        py::object where = py::make_tuple(vl::slice(), vl::slice(), vl::slice(py::int_(seg), py::int_(seg + 1)));
        raw_input[where] = np.attr("random").attr("randint")(nsym, py::arg("size") = size);
        // The ("discrete", count) pairs are what the tests pass to the graph constructor as
        // inp_def.
        descr.append(py::make_tuple("discrete", nsym));
        ++seg;
    }
    // The output is a deep copy, so changing one array never changes the other.
    py::object raw_output = c.global("deepcopy")(raw_input);
    return py::make_tuple(raw_input, raw_output, descr);
}

py::object test_get_model_graph(Call& c) {
    py::object cls = graph_class(c);
    // Called through self so that the method registered on the test class produces the data.
    py::tuple data = c.self().attr("_generate_mock_data")(kSamples, kSteps, symbols());
    py::object inp_def = data[2];
    py::object ae = cls(kSteps, inp_def, py::arg("verbose") = 4, py::arg("l2_weight") = 0.001);
    // The result must unpack as a pair and is then dropped; the test passes when building and
    // unpacking raise nothing.
    unpack2(ae.attr("get_model_graph")("train", py::arg("num_layers") = 1, py::arg("cell_size") = kCellSize));
    return py::none();
}

struct Trained {
    // Kept so that the predict step builds its graph from the same description and feeds the same
    // inputs.
    py::object feed, inp_def;
};

// Builds the training graph under `checkpointpath` and fits it two epochs.
Trained train(const Call& c, py::object cls, const std::string& checkpointdir, const std::string& checkpointpath) {
    py::tuple data = c.self().attr("_generate_mock_data")(kSamples, kSteps, symbols());
    py::object raw_input = data[0], inp_def = data[2];
    py::object ae = cls(kSteps, inp_def, py::arg("verbose") = 4, py::arg("l2_weight") = 0.001);
    auto built = unpack2(ae.attr("get_model_graph")(
        "train", py::arg("num_layers") = 1, py::arg("cell_size") = kCellSize, py::arg("checkpoint_path") = checkpointpath,
        py::arg("tensorboard_verbose") = 3, py::arg("tensorboard_dir") = checkpointdir + "/tensorboard"));
    py::object feed = ae.attr("create_input_feed_list")(inp_def, raw_input);
    if (!py::isinstance<py::list>(feed)) {
        py::list one;
        one.append(feed);
        feed = one;
    }
    // PyNumber_Add on lists concatenates them, so all holds the feed's arrays three times over, in
    // order.
    py::object all = binop(binop(feed, feed, PyNumber_Add), feed, PyNumber_Add);
    // No targets are given, and validation runs on the training data itself; with shuffle off and
    // a batch of kSamples the two epochs see identical batches.
    built.first.attr("fit")(all, py::none(), py::arg("n_epoch") = 2, py::arg("shuffle") = false,
                            py::arg("validation_set") = py::make_tuple(all, py::none()), py::arg("show_metric") = true,
                            py::arg("batch_size") = kSamples, py::arg("run_id") = "unit_test");
    return {feed, inp_def};
}

// Runs body(checkpointdir, checkpointpath) and removes the directory
// /tmp/<uuid4> whatever happens.
py::object with_checkpoint_dir(const Call& c, const std::function<void(const std::string&, const std::string&)>& body) {
    py::object os = py::module_::import("os");
    py::object shutil = py::module_::import("shutil");
    py::object uuid = py::module_::import("uuid");
    // Starts as None so that cleanup does nothing if building the name fails.
    py::object checkpointdir = py::none();
    // The existence check is needed because body may fail before anything has been written under
    // the directory.
    auto cleanup = [&] {
        if (!checkpointdir.is_none() && vl::truthy(os.attr("path").attr("exists")(checkpointdir)))
            shutil.attr("rmtree")(checkpointdir);
    };
    try {
        checkpointdir = py::str(percent("/tmp/%s", py::make_tuple(py::str(uuid.attr("uuid4")()))));
        std::string dir = py::str(checkpointdir);
        body(dir, dir + "/checkpoints");
    } catch (...) {
        cleanup();
        throw;
    }
    cleanup();
    return py::none();
}

py::object test_fit(Call& c) {
    py::object cls = graph_class(c);
    return with_checkpoint_dir(c, [&](const std::string& dir, const std::string& path) { train(c, cls, dir, path); });
}

py::object test_fit_and_load_and_predict(Call& c) {
    py::object cls = graph_class(c);
    py::object tf = py::module_::import("tensorflow");
    py::object v1 = tf.attr("compat").attr("v1");
    // Switches to graph mode before any graph is built, since reset_default_graph and as_default
    // below belong to that API.
    v1.attr("disable_v2_behavior")();
    py::object np = c.global("np");
    return with_checkpoint_dir(c, [&](const std::string& dir, const std::string& path) {
        Trained t = train(c, cls, dir, path);
        // Clears the training graph so that the predict graph is built fresh in an empty default
        // graph before the checkpoint is loaded into it.
        v1.attr("reset_default_graph")();
        py::object ae = cls(kSteps, t.inp_def, py::arg("verbose") = 0, py::arg("l2_weight") = 0.001);
        auto built = unpack2(ae.attr("get_model_graph")("predict", py::arg("num_layers") = 1,
                                                        py::arg("cell_size") = kCellSize,
                                                        py::arg("tensorboard_dir") = dir + "/tensorboard"));
        // The checkpoint is read from checkpoint_path with "-1" appended; load fails if training
        // wrote nothing under that name.
        std::string mdlfn = path + "-1";
        // The load runs inside the predict graph's as_default context (the second item of
        // get_model_graph's pair).
        with(built.second.attr("as_default")(), [&](py::object) { return built.first.attr("load")(mdlfn); });
        py::object all = binop(binop(t.feed, t.feed, PyNumber_Add), t.feed, PyNumber_Add);
        py::object prediction = built.first.attr("predict")(all);
        // The expected shape is that of the feed's arrays joined on their last axis.
        py::object expected = np.attr("concatenate")(t.feed, py::arg("axis") = -1).attr("shape");
        check(compare(np.attr("shape")(prediction), expected, Py_EQ));
    });
}

}  // namespace

VL_MODULE(recurrent_codec_trial, m) {
    m.attr("__doc__") = "Unit tests for the Tensorflow autoencoder embedder.";
    vl::imports(m, {
        "from unittest import TestCase",
        "import numpy as np",
        "from copy import deepcopy",
    });
    // The leading underscore keeps unittest from collecting _generate_mock_data as a test; only
    // the three test_ methods run.
    vl::Class(m, "TestRecurrent_codec", py::make_tuple(m.attr("TestCase")),
              "Builds, trains, restores and runs the recurrent autoencoder graph on random data.")
        .method("_generate_mock_data", "batch_size, inp_seq_len, inp_symbols", generate_mock_data,
                "Random codes shaped (batch_size, inp_seq_len, segments), one segment per entry\n"
                "of inp_symbols (a list of symbol counts, or one count); returns (input, a copy\n"
                "of it, the input description).")
        .method("test_get_model_graph", "", test_get_model_graph)
        .method("test_fit", "", test_fit)
        .method("test_fit_and_load_and_predict", "", test_fit_and_load_and_predict);
}
