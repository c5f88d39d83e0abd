// StepwiseFocusNet: a two-class classifier of symbol sequences (an embedding,
// a configurable recurrent stack and an attention layer) that reports, for
// every sequence, the symbols on which its attention rests most. Symbols take
// the indices 1, 2, ... in the order of their first occurrence; 0 is padding.
#include "core/pyclass.hpp"
#include "dl/dl_support.hpp"

#include <vector>

namespace py = pybind11;

namespace {

using vdl::repr_of;

// Every call looks up the class in the module's globals, so the static helpers are reached through
// the class object rather than called directly, and a helper replaced on the class is the one
// used.
py::object cls(const vl::Call& c) { return c.global("StepwiseFocusNet"); }

// Both attributes start as None; attention_map and prediction_with_states test model for None and
// raise AttributeError until fit or predictions_with_states has stored a network.
py::object init(vl::Call& c) {
    c.self().attr("model") = py::none();
    c.self().attr("max_sequence_len") = py::none();
    return py::none();
}

using vdl::get_layer;

// The network is input, embedding, dropout, the stack that attention_stack builds from config,
// then a two-unit softmax; the two units match the sparse categorical loss used at every compile,
// so labels must be 0 or 1.
py::object build_model(vl::Call& c) {
    py::object config = c["config"];
    py::object layers = c.global("layers");
    py::object keras = c.global("keras");
    // The input shape is (None,), so rows of any length are accepted; seq_len reaches only the
    // Embedding's input_length.
    py::object input = keras.attr("Input")(py::arg("shape") = py::make_tuple(py::none()));
    py::object configs = config.attr("configs");
    // The embedding width comes from config.configs when it has embedding_output_dim and is 128
    // otherwise.
    py::object width = configs.contains("embedding_output_dim") ? py::object(configs["embedding_output_dim"])
                                                                 : py::object(py::int_(128));
    // mask_zero makes index 0 a padding value that the layers after it skip; emb_dim must exceed
    // the largest index, e.g. 3 symbols get indices 1..3 and need emb_dim 4, which is what
    // predictions_with_states passes.
    py::object x = layers.attr("Embedding")(py::arg("input_dim") = c["emb_dim"], py::arg("output_dim") = width,
                                            py::arg("input_length") = c["seq_len"], py::arg("mask_zero") = true)(input);
    // SpatialDropout1D drops whole embedding channels across all steps, at rate 0.5, and only
    // while training.
    x = layers.attr("SpatialDropout1D")(0.5)(x);
    // The recurrent layers are produced through the class's __get_layer__, so a replacement of
    // that static method changes the stack built here.
    x = vdl::attention_stack(c, cls(c).attr("__get_layer__"), config, x);
    x = layers.attr("Dense")(py::arg("units") = 2, py::arg("activation") = "softmax")(x);
    return keras.attr("Model")(input, x);
}

// A new optimizer with the library's default settings is made on each call, so each compile below
// gets its own.
py::object adam(const vl::Call& c) { return c.global("tf").attr("keras").attr("optimizers").attr("Adam")(); }

// A new network replaces any previous one; max_sequence_len is stored first because the build
// reads it back from self.
py::object fit(vl::Call& c) {
    const py::object& self = c.self();
    self.attr("max_sequence_len") = c["max_input_sequence_len"];
    py::object model = cls(c).attr("__build_model__")(c["config"], c["embedding_input_dim"],
                                                       self.attr("max_sequence_len"));
    self.attr("model") = model;
    model.attr("compile")(py::arg("optimizer") = adam(c), py::arg("loss") = "sparse_categorical_crossentropy");
    py::object epochs = c["epochs"];
    // With epochs None the call falls back to the Keras default of one epoch.
    if (epochs.is_none()) model.attr("fit")(c["dataset"]);
    else model.attr("fit")(c["dataset"], py::arg("epochs") = epochs);
    return self.attr("model");
}

// Needs a trained network on self; the weights come from a submodel that attention_submodel cuts
// out of it.
py::object attention_map(vl::Call& c) {
    py::object model = c.self().attr("model");
    if (model.is_none())
        vl::raise(PyExc_AttributeError, "StepwiseFocusNet has no network yet; call fit or "
                                        "get_predictions_with_highest_attention_states first");
    py::object sub = vdl::attention_submodel(c, model, 2);
    sub.attr("compile")(py::arg("optimizer") = adam(c), py::arg("loss") = "sparse_categorical_crossentropy",
                        py::arg("metrics") = py::list(py::make_tuple("accuracy")));
    // The submodel's predict returns several outputs; index 1 is taken as the weights, one row per
    // input row and one column per step, which select reads as a 2-D table.
    return sub.attr("predict")(c["input"])[py::int_(1)];
}

// Duplicates are skipped, so each symbol keeps its first index: [["a","b"],["b","c"]] gives ({a:1,
// b:2, c:3}, {1:a, 2:b, 3:c}); symbols must be hashable, and an empty list gives two empty dicts.
py::object sequence_index(vl::Call& c) {
    py::dict idx, rev_idx;
    long long counter = 1;
    for (py::handle seq : c["sequence_list"])
        for (py::handle symbol : seq) {
            if (idx.contains(symbol)) continue;
            idx[symbol] = py::int_(counter);
            rev_idx[py::int_(counter)] = symbol;
            ++counter;
        }
    return py::make_tuple(idx, rev_idx);
}

// An empty list gives 0; [["a"],["a","b","c"]] gives 3.
py::object max_seq_len(vl::Call& c) {
    size_t longest = 0;
    for (py::handle seq : c["sequence"]) longest = std::max(longest, py::len(seq));
    return py::int_(longest);
}

// Rows of indices; rows of different lengths stay whole in an array of objects.
py::object sequence_array(vl::Call& c) {
    // Every symbol must be a key of idx, otherwise the lookup below raises KeyError.
    py::object idx = c["idx"];
    py::list rows;
    bool same_length = true;
    size_t first = 0;
    for (py::handle seq : c["seqs"]) {
        py::list row;
        for (py::handle symbol : seq) row.append(idx[symbol]);
        // The first row's length is the reference; each later row that differs clears same_length,
        // e.g. [[1,2],[3]] ends with it false.
        if (py::len(rows) == 0) first = py::len(row);
        else same_length &= py::len(row) == first;
        rows.append(row);
    }
    py::module_ np = py::module_::import("numpy");
    // Equal lengths give a 2-D integer array, e.g. [[1,2],[2,3]] has shape (2, 2); an empty seqs
    // also lands here and gives an empty array.
    if (same_length) return np.attr("array")(rows);
    py::object out = np.attr("empty")(py::len(rows), py::arg("dtype") = "object");
    // Assigning element by element stores each list as one object, so numpy does not try to
    // broadcast a list across the slot.
    for (size_t i = 0; i < py::len(rows); ++i) out[py::int_(i)] = rows[i];
    return out;
}

// Rejects anything that is not an integer and any value below 1, e.g. 0 raises "max_len must be a
// positive integer, got 0".
long long checked_k(const char* name, py::object k) {
    if (!vdl::is_int(k) || py::int_(k).cast<long long>() < 1)
        vl::raise(PyExc_ValueError, std::string(name) + " must be a positive integer, got " + repr_of(k));
    return py::int_(k).cast<long long>();
}

// For each row, the k states with the largest attention weights among its
// non-padding steps (all of them, in sequence order, when it has fewer than
// k), in the order numpy's argpartition leaves them. A state is the row's
// value at that step, mapped through `symbols` when given.
py::list select(py::object index_rows, py::object attention, long long k, py::object symbols) {
    py::module_ np = py::module_::import("numpy");
    // forcecast converts the rows to C-ordered int64 (and the weights below to float32); a failed
    // conversion leaves an empty handle, caught by the check below.
    auto rows = py::array_t<int64_t, py::array::c_style | py::array::forcecast>::ensure(index_rows);
    auto weights = py::array_t<float, py::array::c_style | py::array::forcecast>::ensure(attention);
    // The index table may have more rows than the weight table; only the first weights.shape(0)
    // rows are handled.
    if (!rows || rows.ndim() != 2 || !weights || weights.ndim() != 2 || rows.shape(0) < weights.shape(0))
        vl::raise(PyExc_ValueError, "the index rows and the attention weights must be two tables with a row of "
                                    "weights for every row of indices");
    // The untouched array is kept so that, without symbols, a state is returned with the caller's
    // own element type rather than int64.
    py::object typed_rows = np.attr("asarray")(index_rows);
    // Steps beyond the narrower of the two tables are ignored.
    const int64_t n_rows = weights.shape(0), steps = std::min(rows.shape(1), weights.shape(1));
    py::list selection;
    std::vector<int64_t> kept;
    for (int64_t i = 0; i < n_rows; ++i) {
        // Both tables are C-ordered, so row i starts i times the row width into the data.
        const int64_t* row = rows.data() + i * rows.shape(1);
        const float* w = weights.data() + i * weights.shape(1);
        kept.clear();
        // Every step whose index is 0 is left out wherever it stands, so padding weights can never
        // be selected.
        for (int64_t j = 0; j < steps; ++j)
            if (row[j] != 0) kept.push_back(j);
        py::object typed = typed_rows[py::int_(i)];
        auto state = [&](int64_t j) -> py::object {
            if (symbols.is_none()) return typed[py::int_(j)];
            // row[j] is nonzero here, and symbols is the index-to-symbol map, so the lookup
            // returns the original symbol.
            return symbols[py::int_(row[j])];
        };
        py::list states;
        // A row with fewer than k real steps returns all of them in order; a row that is all
        // padding gives an empty list, since k is at least 1.
        if (static_cast<long long>(kept.size()) < k) {
            for (int64_t j : kept) states.append(state(j));
        } else {
            // The weights of kept steps only are copied, so positions in kw map back through kept.
            py::array_t<float> kw(static_cast<py::ssize_t>(kept.size()));
            for (size_t q = 0; q < kept.size(); ++q) kw.mutable_data()[q] = w[kept[q]];
            // argpartition with -k moves the k largest to the end unordered; e.g. kw [0.1, 0.5,
            // 0.2, 0.7] with k 2 keeps positions 1 and 3 in either order.
            py::object order = np.attr("argpartition")(kw, -k)[vl::slice(py::int_(-k))];
            for (py::handle o : order) states.append(state(kept[o.cast<size_t>()]));
        }
        selection.append(states);
    }
    return selection;
}

// Trains a fresh network on symbol sequences, then returns its predictions on the same rows and,
// per row, up to max_len highest-weight symbols.
py::object predictions_with_states(vl::Call& c) {
    const py::object& self = c.self();
    py::object sequences = c["sequences"], labels = c["labels"];
    const long long k = checked_k("max_len", c["max_len"]);
    py::object batch_size = vdl::checked_batch_size(c["batch_size"]);
    if (py::len(sequences) == 0) vl::raise(PyExc_ValueError, "no sequences given");
    if (py::len(labels) != py::len(sequences))
        vl::raise(PyExc_ValueError, "one label per sequence is needed: " + std::to_string(py::len(sequences)) +
                                        " sequences, " + std::to_string(py::len(labels)) + " labels");
    py::object net = cls(c);
    // Index 0 is never given out, leaving it free for padding.
    py::tuple index = net.attr("__get_sequence_index__")(sequences);
    py::object idx = index[0], rev_idx = index[1];
    py::object seq_len = net.attr("__get_max_seq_len__")(sequences);
    py::object rows = net.attr("__get_sequence_array__")(sequences, idx);
    py::object tf = c.global("tf");
    // Post padding appends zeros up to the longest row, so padding sits at the end, is masked by
    // the embedding and skipped by select.
    py::object padded = tf.attr("keras").attr("preprocessing").attr("sequence").attr("pad_sequences")(
        rows, py::arg("padding") = "post");
    // The vocabulary size plus one covers indices 1..len(idx) with 0 for padding.
    py::object model = net.attr("__build_model__")(c["config"], py::int_(py::len(idx) + 1), seq_len);
    model.attr("compile")(py::arg("optimizer") = adam(c), py::arg("loss") = "sparse_categorical_crossentropy");
    // Stored before training so get_attention_map below reads this network.
    self.attr("model") = model;
    if (batch_size.is_none()) batch_size = vdl::default_batch_size(py::len(padded), 100.0);
    py::object epochs = c["epochs"];
    // Without epochs this trains 100 epochs, unlike fit, which uses the Keras default.
    if (epochs.is_none()) epochs = py::int_(100);
    model.attr("fit")(padded, c.global("np").attr("array")(labels), py::arg("batch_size") = batch_size,
                      py::arg("epochs") = epochs, py::arg("shuffle") = true);
    py::object predictions = model.attr("predict")(padded);
    py::object attention = self.attr("get_attention_map")(padded);
    // rev_idx turns the selected indices back into the caller's symbols.
    return py::make_tuple(predictions, select(padded, attention, k, rev_idx));
}

// Uses the stored network without training; seqs must already be index rows, and the states
// returned are those index values, with 0 steps still skipped.
py::object prediction_with_states(vl::Call& c) {
    const py::object& self = c.self();
    const long long k = checked_k("max_attn_len", c["max_attn_len"]);
    py::object model = self.attr("model");
    if (model.is_none())
        vl::raise(PyExc_AttributeError, "StepwiseFocusNet has no network yet; call fit or "
                                        "get_predictions_with_highest_attention_states first");
    py::object seqs = c["seqs"];
    py::object prediction = model.attr("predict")(seqs);
    py::object attention = self.attr("get_attention_map")(seqs);
    // asarray gives select an array to index by row even when seqs is a list of lists.
    return py::make_tuple(prediction, select(c.global("np").attr("asarray")(seqs), attention, k, py::none()));
}

}  // namespace

// The imports bind tf, layers, keras, np and the attention classes as module globals, which every
// c.global lookup in this module reads.
VL_MODULE(stepwise_focus_net, m) {
    vl::imports(m, {
        "import tensorflow as tf",
        "import tensorflow.keras.layers as layers",
        "import tensorflow.keras as keras",
        "import numpy as np",
        "from velmar_ts_libs.deps.mervo.ml.dl.attention import BiLSTMAttention, LSTMAttention",
    });

    // The static methods registered here are the ones that cls(c).attr finds at call time.
    vl::Class(m, "StepwiseFocusNet", vl::bases({"builtins:object"}),
              "A two-class classifier of symbol sequences that reports each sequence's highest-attention symbols.")
        .method("__init__", "", init)
        .method("fit", "config, dataset, max_input_sequence_len, embedding_input_dim, epochs=None", fit,
                "Builds and trains a new network on a dataset of index rows and labels; returns the network.")
        .method("get_prediction_with_highest_attention_states", "seqs, max_attn_len", prediction_with_states,
                "(prediction, for every row its max_attn_len index values of highest attention) from the "
                "network held.")
        .method("get_predictions_with_highest_attention_states",
                "config, sequences, labels, max_len, batch_size=None, epochs=None", predictions_with_states,
                "Trains a new network on symbol sequences and labels; returns (predictions, for every sequence "
                "its max_len symbols of highest attention).")
        .static_method("__build_model__", "config, emb_dim, seq_len", build_model,
                       "A new, uncompiled network: embedding, recurrent stack, attention, Dropout, Dense.")
        .static_method("__get_layer__", "layer", get_layer,
                       "The recurrent layer of a layer record, returning its whole sequence (None for an "
                       "unknown type).")
        .static_method("__get_sequence_index__", "sequence_list", sequence_index,
                       "(symbol to index, index to symbol), indices from 1 in order of first occurrence.")
        .static_method("__get_max_seq_len__", "sequence", max_seq_len, "The length of the longest sequence.")
        .static_method("__get_sequence_array__", "seqs, idx", sequence_array, "The index rows of the sequences.")
        .method("get_attention_map", "input", attention_map,
                "The attention weights the network gives to every step of every input row.");
}
