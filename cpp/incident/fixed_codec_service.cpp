// The run-time embedder of single alerts, `FixedCodecService`: every alert is
// encoded alone into feature codes and embedded as the bottleneck activation
// of a restored feed-forward autoencoder.
//
// Alerts go through the model in batches whose float64 one-hot feed stays
// within `feed_batch_bytes` (32 MiB by default; a class attribute that an
// instance may override); the results are those of one whole feed.
//
// The feature dictionaries file is a pickle of plain data. It is read with an
// unpickler that admits only built-in containers and scalars, so a crafted
// file cannot run code while it loads.
#include "core/pyclass.hpp"
#include "incident/embedder_support.hpp"
#include "incident/pipeline_support.hpp"

#include <string>

namespace py = pybind11;
using vl::Call;
using namespace incident;

namespace {

using vl::numpy;

// ------------------------------------------------ plain-data unpickler --

py::object plain_find_class(Call& c) {
    // The unpickler calls this for every global that the pickle names; module and name are
    // compared as texts against the pairs below.
    const std::string module = py::str(c["module"]).cast<std::string>();
    const std::string name = py::str(c["name"]).cast<std::string>();
    // Only these (module, name) pairs are allowed, and any other pair is refused below, so a
    // dictionaries file can rebuild only built-in containers, scalars and three collections types.
    static const char* allowed[][2] = {
        {"builtins", "dict"}, {"builtins", "list"}, {"builtins", "tuple"}, {"builtins", "set"},
        {"builtins", "frozenset"}, {"builtins", "str"}, {"builtins", "int"}, {"builtins", "float"},
        {"builtins", "bool"}, {"builtins", "bytes"}, {"builtins", "complex"},
        {"collections", "OrderedDict"}, {"collections", "defaultdict"}, {"collections", "Counter"}};
    // On a match, the real attribute of the imported module is returned, which is what pickle then
    // calls or instantiates.
    for (const auto& a : allowed)
        if (module == a[0] && name == a[1]) return py::module_::import(module.c_str()).attr(name.c_str());
    // The Python error is set first and then thrown as error_already_set, so the caller of load()
    // sees a pickle.UnpicklingError carrying this message, not a C++ exception.
    py::object err = py::module_::import("pickle").attr("UnpicklingError");
    PyErr_SetString(err.ptr(), ("refusing to load " + module + "." + name +
                                " from a feature dictionaries file: only plain data (dicts, lists, texts, numbers) "
                                "is accepted")
                                   .c_str());
    throw py::error_already_set();
}

// ------------------------------------------------------------ set-up --

py::object init(Call& c) {
    // The constructor arguments are stored as attributes; fea_descr is kept as X_descr, the
    // descriptor that every later encoding step and feed is built from.
    py::object self = c.self();
    self.attr("layer_sizes") = c["layer_sizes"];
    self.attr("l2_weight") = c["l2_weight"];
    self.attr("modelfn") = c["modelfn"];
    self.attr("X_descr") = c["fea_descr"];
    self.attr("dicts_fn") = c["dicts_fn"];
    self.attr("dropout_prob") = c["dropout_prob"];
    // dicts, DNNmodel and graph start as None and are filled below; a failure while opening,
    // unpickling or restoring leaves them that way.
    self.attr("dicts") = py::none();
    // The tokenizer and the per-alert encoder both come from the module global fe, so they are
    // fixed when the module is imported, not per instance.
    py::object fe = c.global("fe");
    self.attr("tokenize_func") = fe.attr("my_tokenize");
    self.attr("verbose") = c["verbose"];
    self.attr("timefield") = c["timefield"];
    self.attr("idfield") = c["idfield"];
    self.attr("encoder_version") = c["encoder_version"];
    self.attr("static_encoder_func") = fe.attr("encode_one_vexmor_alert_v4");
    self.attr("DNNmodel") = py::none();
    self.attr("graph") = py::none();

    // The file is opened in binary mode, as pickle needs, and with() closes it when the block
    // ends, also when unpickling raises.
    py::object f = py::module_::import("builtins").attr("open")(self.attr("dicts_fn"), "rb");
    with(f, [&](py::object handle) -> py::object {
        // Loading goes through _PlainDataUnpickler, defined in this module, so only the plain-data
        // globals allowed by plain_find_class can appear in dicts.
        self.attr("dicts") = c.global("_PlainDataUnpickler")(handle).attr("load")();
        if (vl::truthy(self.attr("verbose"))) say(percent("INFO: Read dictionaries from %s", py::make_tuple(c["dicts_fn"])));
        return py::none();
    });

    // get_model_graph returns a (model, graph) pair; its TensorBoard and checkpoint paths are
    // /dev/null, and the cross-entropy loss is selected.
    py::object ae = c.global("static_autoencoder_oh")(self.attr("X_descr"));
    auto built = unpack2(ae.attr("get_model_graph")(self.attr("layer_sizes"), py::arg("dropoutp") = self.attr("dropout_prob"),
                                                    py::arg("tensorboard_dir") = "/dev/null",
                                                    py::arg("checkpoint_path") = "/dev/null", py::arg("which_loss") = "CE"));
    self.attr("DNNmodel") = built.first;
    self.attr("graph") = built.second;
    // The checkpoint is loaded while the rebuilt graph is the default, so the restored variables
    // land in that graph and not in another.
    with(built.second.attr("as_default")(), [&](py::object) -> py::object {
        say(percent("INFO: loading model from %s", py::make_tuple(self.attr("modelfn"))));
        built.first.attr("load")(self.attr("modelfn"));
        return py::none();
    });
    return py::none();
}

// ------------------------------------------------------------ encoding --

bool same_descr(py::handle a, py::handle b) {
    // Lists of different length differ at once; otherwise each entry is turned into a tuple and
    // compared with ==, so [name, width] equals (name, width).
    if (py::len(a) != py::len(b)) return false;
    py::list la(py::reinterpret_borrow<py::object>(a)), lb(py::reinterpret_borrow<py::object>(b));
    for (size_t k = 0; k < la.size(); ++k)
        if (!compare(py::tuple(la[k]), py::tuple(lb[k]), Py_EQ)) return false;
    return true;
}

py::object json_to_vec(Call& c) {
    py::object self = c.self();
    py::object alerts = c["json_input"];
    py::object timefield = self.attr("timefield"), idfield = self.attr("idfield");
    py::list times;
    // Every alert needs its time field holding an epoch_time key, or a KeyError is raised before
    // any encoding starts.
    for (py::handle alert : alerts) times.append(py::reinterpret_borrow<py::object>(alert)[timefield][py::str("epoch_time")]);
    // The sorted result is discarded; the call only makes unorderable times fail here with
    // TypeError.
    py::module_::import("builtins").attr("sorted")(times);  // times that cannot be ordered raise TypeError

    py::object encode = self.attr("static_encoder_func");
    py::object dicts = self.attr("dicts"), tok = self.attr("tokenize_func");
    // The first alert is encoded once with generate_descr so that the encoder's descriptor can be
    // checked; an empty alert list fails at alerts[0].
    auto first = unpack2(encode(alerts[py::int_(0)], py::arg("master_dict") = dicts, py::arg("text_preproc_fct") = tok,
                                py::arg("generate_descr") = true));
    // The descriptor check runs only when assertions are enabled; a mismatch raises
    // AssertionError.
    if (assertions_enabled() && !same_descr(first.second, self.attr("X_descr"))) {
        PyErr_SetString(PyExc_AssertionError, "ERROR: feature encoder discrepancy?");
        throw py::error_already_set();
    }
    py::list codes, pairs, positions;
    int64_t pos = 0;
    // Every alert, the first included, is encoded again without a descriptor, so codes, pairs and
    // positions each get exactly one entry per alert, in input order.
    for (py::handle h : alerts) {
        py::object alert = py::reinterpret_borrow<py::object>(h);
        codes.append(encode(alert, py::arg("master_dict") = dicts, py::arg("text_preproc_fct") = tok,
                            py::arg("generate_descr") = false));
        // The whole time-field value is kept, not its epoch_time.
        pairs.append(py::make_tuple(alert[idfield], alert[timefield]));
        positions.append(py::int_(pos++));
    }
    return py::make_tuple(codes, pairs, positions);
}

// Turns feature codes into the one-hot input feed list that matches X_descr.
py::object get_feed(Call& c) {
    return c.global("static_autoencoder_oh").attr("create_input_feed_list")(c.self().attr("X_descr"), c["fea_vec"]);
}


// Runs the restored graph on one feed, fetching what the graph keeps under the BOTTLENECK key.
py::object run_bottleneck(const Call& c, py::handle feed) {
    py::object tf = c.global("tf");
    return run_restored(c, feed, tf.attr("GraphKeys").attr("BOTTLENECK"));
}

// batched hands the closure one piece of X_feed at a time, and each piece is run through the
// bottleneck.
py::object get_embeddings_of_feed(Call& c) {
    return batched(c.self(), c["X_feed"], [&](py::handle feed) { return run_bottleneck(c, feed); });
}

py::object get_output_probs(Call& c) {
    py::object model = c.self().attr("DNNmodel");
    return batched(c.self(), c["X_feed"], [&](py::handle feed) -> py::object {
        // The feed piece is passed to predict as a list, and the softmax is taken over the last
        // axis of each whole output row.
        return softmax_last_axis(model.attr("predict")(py::list(py::reinterpret_borrow<py::object>(feed))));
    });
}

py::object get_embeddings(Call& c) {
    py::module_ np = numpy();
    py::object self = c.self();
    // parts holds the three results of _json_to_vec: codes, (id, time) pairs and positions.
    auto parts = unpack3(self.attr("_json_to_vec")(c["json_inp"]));
    py::array codes = np.attr("asarray")(parts[0]);
    const int64_t width = total_width(self.attr("X_descr"));
    // Each one-hot value is a float64, so a row costs width*8 bytes; for example, width 1000 gives
    // 8000 bytes per alert against feed_batch_bytes. A negative width or codes that are not 2-D
    // give INT64_MAX, so the feed is not split.
    const int64_t rows = width < 0 || codes.ndim() != 2 ? INT64_MAX : samples_per_batch(self, width * 8);
    py::object E = embed_codes(self, codes, rows);
    // (id, time-field value) pairs as an object array [alerts, 2].
    py::list pairs = parts[1];
    // The array has dtype object so that ids and time values of any type are kept as the objects
    // themselves.
    py::object info = np.attr("empty")(py::make_tuple(py::len(pairs), 2), py::arg("dtype") = py::module_::import("builtins").attr("object"));
    for (size_t i = 0; i < py::len(pairs); ++i) {
        info[py::make_tuple(i, 0)] = pairs[i][py::int_(0)];
        info[py::make_tuple(i, 1)] = pairs[i][py::int_(1)];
    }
    // The positions are returned as an int64 array, 0..n-1 in input order.
    py::object positions = np.attr("asarray")(parts[2], py::arg("dtype") = np.attr("int64"));
    return py::make_tuple(E, info, positions);
}

}  // namespace

VL_MODULE(fixed_codec_service, m) {
    m.attr("__doc__") = "Per-alert embedder: bottleneck embeddings of single alerts from a restored feed-forward autoencoder.";
    // tflearn (patched for this TensorFlow) and the graph-mode API come first.
    py::object tflearn = import_tflearn();
    m.attr("tf") = import_tf_v1();
    vl::imports(m, {
        "from .recurrent_codec import recurrent_codec",
        "from .fixed_codec_net import static_autoencoder_oh",
        "from . import common_stuff as com",
        "from . import app_adapter_vexmor_features as fe",
        "import pickle",
        "import numpy as np",
    });
    m.attr("tflearn") = tflearn;

    // _PlainDataUnpickler subclasses pickle.Unpickler and overrides only find_class; init looks it
    // up as a module global.
    vl::Class(m, "_PlainDataUnpickler", py::make_tuple(py::module_::import("pickle").attr("Unpickler")),
              "Unpickler of plain data: built-in containers and scalars only.")
        .method("find_class", "module, name", plain_find_class);

    // feed_batch_bytes is a class attribute, so an instance attribute of the same name overrides
    // it for that instance only.
    vl::Class(m, "FixedCodecService", vl::bases({"builtins:object"}),
              "Embeds single alerts as the bottleneck of a restored feed-forward autoencoder.")
        .attr("feed_batch_bytes", py::int_(kFeedBatchBytes))
        .method("__init__",
                "modelfn, layer_sizes, dropout_prob, l2_weight, dicts_fn, fea_descr, verbose=True, encoder_version=\"v2\", "
                "timefield=\"updateTime\", idfield=\"id\"",
                init,
                "Reads the pickled feature dictionaries `dicts_fn` (plain data only), rebuilds\n"
                "the feed-forward graph with hidden widths `layer_sizes` and restores the\n"
                "checkpoint `modelfn` (paths as given).")
        .method("_json_to_vec", "json_input", json_to_vec,
                "(codes of every alert, (id, time-field value) pairs, positions 0..n-1).")
        .method("_get_feed", "fea_vec", get_feed)
        .method("_get_embeddings", "X_feed", get_embeddings_of_feed, "Bottleneck activations, one row per alert.")
        .method("_get_output_probs", "X_feed", get_output_probs,
                "Softmax over each whole output row (all segments together).")
        .method("get_embeddings", "json_inp", get_embeddings,
                "(embeddings alerts x bottleneck width, object array [alerts, 2] of (id,\n"
                "time-field value), positions 0..n-1).");
}
