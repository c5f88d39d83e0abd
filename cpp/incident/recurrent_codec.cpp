// The recurrent encoder-decoder autoencoder over one-hot alert segments: the
// class `recurrent_codec` (configuration, TensorFlow version-1 graph with its
// tflearn trainer, losses, one-hot feed lists) and the decoder loop
// `rnn_decoder`.
//
// Importing the module lowers TensorFlow's log level to errors and registers
// the graph-collection keys ATTENTION_MASKS, WHITEBOX_FEATURES, HIDDEN_STATE
// and BOTTLENECK_FEATURES on tf.compat.v1.GraphKeys for the whole process.
#include "core/pyclass.hpp"
#include "incident/one_hot_feed.hpp"
#include "incident/pipeline_support.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace py = pybind11;
using vl::Call;
using namespace incident;

namespace {

// The tf.compat.v1 namespace, reached through the module global "tf" that the module init sets
// before any function can run.
py::object v1(const Call& c) { return c.global("tf").attr("compat").attr("v1"); }
// GraphKeys of tf.compat.v1, which also carries the four collection keys the module init adds.
py::object graph_keys(const Call& c) { return v1(c).attr("GraphKeys"); }
// Python's own operators through binop, so tensors, Dimensions and ints all go through their
// overloads: a - b here, a + b and a / b below.
py::object sub(py::handle a, py::handle b) { return binop(a, b, PyNumber_Subtract); }
py::object add(py::handle a, py::handle b) { return binop(a, b, PyNumber_Add); }
py::object div(py::handle a, py::handle b) { return binop(a, b, PyNumber_TrueDivide); }
// Python's a > b against an int; used for verbosity thresholds, so verbose must compare with ints
// (init turns a falsy verbose into 0).
bool greater(py::handle a, long b) { return compare(a, py::int_(b), Py_GT); }
bool equals(py::handle a, const char* text) { return compare(a, py::str(text), Py_EQ); }
// Like operator.index: ints and objects with __index__ pass, floats raise Python's TypeError, and
// a value beyond int64 throws on the cast.
int64_t as_index(py::handle v) {
    PyObject* i = PyNumber_Index(v.ptr());
    if (!i) throw py::error_already_set();
    return py::reinterpret_steal<py::int_>(i).cast<int64_t>();
}
// The class object, looked up by module global, so static losses resolve on the class as bound at
// run time.
py::object the_class(const Call& c) { return c.global("recurrent_codec"); }

// ---------------------------------------------------------------- decoder --

py::object rnn_decoder(Call& c) {
    // Module globals tf, np and tflearn come from the module init; the arguments arrive by name
    // through the Call.
    py::object tf = c.global("tf");
    py::object compat = v1(c);
    // A list copy of decoder_inputs, so any iterable works and its length fixes the number of
    // unrolled steps.
    py::list decoder_inputs = py::list(c["decoder_inputs"]);
    py::object cell = c["cell"];
    py::object projection_dim = c["projection_dim"];
    py::object loop_function = c["loop_function"];
    py::object use_previous_from_t = c["use_previous_from_t"];
    // None makes the fed-back output replace the whole input; a pair (from, to) splices only those
    // columns, inclusive.
    py::object fuse = c["loop_fuse_range"];
    const bool verbose = vl::truthy(c["verbose"]);

    py::object fuse_from, fuse_to;
    if (!fuse.is_none()) {
        // The width is the last dimension of the first decoder input, and both fuse bounds must
        // lie in [0, width).
        py::object width = py::object(c["decoder_inputs"])[py::int_(0)].attr("shape")[py::int_(-1)];
        py::object np = c.global("np");
        // These checks only run when assertions are enabled; under -O a bad range reaches the
        // slicing unchecked.
        check(py::len(fuse) == 2);
        check(compare(np.attr("max")(fuse), width, Py_LT));
        check(compare(np.attr("min")(fuse), py::int_(0), Py_GE));
        // Example: fuse (2, 4) with width 10 gives fuse_from 2 and fuse_to 4.
        auto pair = unpack2(fuse);
        fuse_from = pair.first;
        fuse_to = pair.second;
    }
    py::object scope = c["scope"];
    // A falsy scope (None or "") falls back to the scope name "rnn_decoder".
    py::object scope_name = vl::truthy(scope) ? scope : py::str("rnn_decoder");

    py::list outputs, states;
    // Every step's cell and projection are built inside this one variable scope, which is what
    // lets step 0's variables be reused later.
    with(compat.attr("variable_scope")(scope_name), [&](py::object) -> py::object {
        py::object state = c["initial_state"];
        // prev stays None on step 0, and on every step when loop_function is None (see the end of
        // the loop), so both feedback paths, fused or not, need a loop_function.
        py::object prev = py::none();
        py::object tflearn = c.global("tflearn");
        for (size_t i = 0; i < decoder_inputs.size(); ++i) {
            py::object inp = decoder_inputs[i];
            py::int_ step(static_cast<long>(i));
            if (!prev.is_none()) {
                // With use_previous_from_t 0, every step after the first takes the previous
                // output; with 3, steps 1 and 2 still take the ground-truth inputs.
                const bool from_previous = compare(step, use_previous_from_t, Py_GE);
                if (fuse.is_none()) {
                    if (!loop_function.is_none()) {
                        if (from_previous) {
                            if (verbose) say(percent("INFO: using previous decoder output for time slot t=%d", py::make_tuple(step)));
                            // The loop function gets the previous (projected) output and the step,
                            // inside a reused "loop_function" scope so any variables it makes are
                            // shared across steps.
                            inp = with(compat.attr("variable_scope")("loop_function", py::arg("reuse") = true),
                                       [&](py::object) { return loop_function(prev, step); });
                        } else if (verbose) {
                            say(percent("INFO: using decoder inputs (GT) for time slot t=%d", py::make_tuple(step)));
                        }
                    }
                } else if (from_previous) {
                    if (verbose)
                        say(percent("INFO: using masked FUSION (from/to=%d/%d) of previous decoder output for time slot t=%d",
                                    py::make_tuple(fuse_from, fuse_to, step)));
                    // The loop function is not called on this path; columns from..to come straight
                    // from prev, and the columns around them from the ground-truth input.
                    inp = with(compat.attr("variable_scope")("loop_function", py::arg("reuse") = true),
                               [&](py::object) -> py::object {
                                   // Python slices exclude their end, so to + 1 makes fuse_to
                                   // inclusive. Example (2, 4): inp[..., :2], prev[..., 2:5],
                                   // inp[..., 5:].
                                   py::object after = add(fuse_to, py::int_(1));
                                   py::list parts;
                                   parts.append(inp[py::make_tuple(py::ellipsis(), vl::slice(py::handle(), fuse_from))]);
                                   parts.append(prev[py::make_tuple(py::ellipsis(), vl::slice(fuse_from, after))]);
                                   parts.append(inp[py::make_tuple(py::ellipsis(), vl::slice(after, py::handle()))]);
                                   return tf.attr("concat")(parts, py::arg("axis") = -1);
                               });
                } else if (verbose) {
                    say(percent("INFO: using decoder inputs (GT) for time slot t=%d", py::make_tuple(step)));
                }
            }
            // From the second step on the current scope reuses its variables, so each cell call
            // and projection after step 0 reads the variables step 0 created instead of making new
            // ones.
            if (i > 0) compat.attr("get_variable_scope")().attr("reuse_variables")();
            // The cell returns (output, new state); the state threads from step to step, starting
            // at initial_state.
            auto result = unpack2(cell(inp, state));
            py::object output = result.first;
            state = result.second;
            // A linear layer of width projection_dim named "cell_proj", reused after step 0, so
            // all steps share one weight matrix.
            if (!projection_dim.is_none())
                output = tflearn.attr("fully_connected")(output, projection_dim, py::arg("activation") = "linear",
                                                         py::arg("scope") = "cell_proj", py::arg("reuse") = (i > 0));
            outputs.append(output);
            states.append(state);
            // prev holds the projected output, so the loop function and the fused columns see the
            // projection's width.
            if (!loop_function.is_none()) prev = output;
        }
        return py::none();
    });
    // Two lists with one entry per step: each step's output and the state after that step.
    return py::make_tuple(outputs, states);
}

// ------------------------------------------------------------ constructor --

py::object init(Call& c) {
    // Builds every attribute the other methods read; out_seq_dim and dec_inp_dim stay None until
    // get_model_graph fills them in.
    py::object self = c.self();
    py::object model = c["seq2seq_model"];
    // A falsy model name (None or "") selects "basic_rnn".
    if (!vl::truthy(model)) model = py::str("basic_rnn");
    self.attr("seq2seq_model") = model;
    // The name must be in AVAILABLE_MODELS (checked only under assertions); get_model_graph still
    // raises NotImplementedError for anything but "basic_rnn".
    check(py::bool_(the_class(c).attr("AVAILABLE_MODELS").attr("__contains__")(model)).cast<bool>());
    py::object in_len = c["in_seq_len"];
    self.attr("in_seq_len") = in_len;
    py::object out_len = c["out_seq_len"];
    // out_seq_len None means as many decoder steps as encoder steps.
    self.attr("out_seq_len") = out_len.is_none() ? in_len : out_len;
    self.attr("out_seq_dim") = py::none();
    self.attr("dec_inp_dim") = self.attr("out_seq_dim");
    py::object verbose = c["verbose"];
    // A falsy verbose becomes 0, so later numeric comparisons such as verbose > 2 work.
    self.attr("verbose") = vl::truthy(verbose) ? verbose : py::int_(0);
    py::object descr = c["input_descr"];
    self.attr("input_descr") = descr;
    // input_descr must be a non-empty list of ("discrete", cardinality) pairs (assertion only).
    check(py::isinstance<py::list>(descr) && py::len(descr) > 0);
    self.attr("model_instance") = py::none();
    self.attr("name") = c["name"];
    self.attr("data_dir") = c["data_dir"];
    self.attr("go_value") = c["go_value"];
    self.attr("initializer") = py::none();
    py::object l2 = c["l2_weight"];
    // Non-float weights go through Python's float(), so ints and numeric strings are accepted and
    // anything else raises there.
    if (!l2.is_none() && !py::isinstance<py::float_>(l2))
        l2 = py::module_::import("builtins").attr("float")(l2);
    self.attr("l2_weight") = l2;
    py::object regularizer = py::none();
    // A regulariser is made only for a weight above 0. Example: l2_weight 0.01 gives keras l2 with
    // l=0.005, adding 0.005 * sum(w**2) per variable, that is 0.5 * l2_weight * ||w||².
    if (vl::truthy(l2) && l2.cast<double>() > 0.0)
        regularizer = c.global("tf").attr("keras").attr("regularizers").attr("l2")(
            py::arg("l") = 0.5 * l2.cast<double>());
    self.attr("regularizer") = regularizer;
    // graph stays None until get_model_graph; with_regularization then adds nothing.
    self.attr("graph") = py::none();
    self.attr("num_att_heads") = c["num_att_heads"];
    self.attr("att_look_at_all_layers") = c["att_look_at_all_layers"];
    self.attr("nll_variance_mode") = c["nll_variance_mode"];
    // A list of layer widths for compress_state; None leaves the encoder state uncompressed.
    self.attr("hidden_state_ae") = c["hidden_state_ae_layers"];
    // Differing lengths mean the model predicts a continuation instead of reconstructing its
    // input.
    if (vl::truthy(self.attr("verbose")) && compare(self.attr("in_seq_len"), self.attr("out_seq_len"), Py_NE))
        say("WARN: AE re-configured for prediction!");
    return py::none();
}

// --------------------------------------------------------- element losses --

py::object name_scope(const Call& c, const char* name) { return v1(c).attr("name_scope")(name); }

// Mean of (preds - targets)² over every element, in a "MeanSquare" name scope.
py::object mean_square_loss(Call& c) {
    py::object tf = c.global("tf");
    return with(name_scope(c, "MeanSquare"), [&](py::object) {
        return tf.attr("reduce_mean")(py::arg("input_tensor") = tf.attr("square")(sub(c["preds"], c["targets"])));
    });
}

// Softmax cross-entropy with preds as logits and targets as the label distributions, averaged over
// the batch.
py::object cross_entropy(Call& c) {
    py::object tf = c.global("tf");
    return with(name_scope(c, "CE"), [&](py::object) {
        return tf.attr("reduce_mean")(py::arg("input_tensor") = tf.attr("nn").attr("softmax_cross_entropy_with_logits")(
                                          py::arg("labels") = c["targets"], py::arg("logits") = c["preds"]));
    });
}

// Gaussian negative log-likelihood without its constant: (pred - target)² / exp(lvar) + lvar.
// Example: difference 2 with lvar 0 gives 4; with lvar ln 4 ≈ 1.386 it gives 1 + 1.386 = 2.386.
py::object loglikelihood_loss(Call& c) {
    py::object tf = c.global("tf");
    return with(name_scope(c, "NegLogLikelihood"), [&](py::object) {
        py::object lvar = c["lvariance"];
        py::object term = add(div(tf.attr("square")(sub(c["preds"], c["targets"])), tf.attr("exp")(lvar)), lvar);
        return tf.attr("reduce_mean")(py::arg("input_tensor") = term);
    });
}

// Ignores lvariance and returns the plain mean square; the same signature lets it stand in for the
// likelihood loss.
py::object loglikelihood_loss_no_variance(Call& c) {
    py::object tf = c.global("tf");
    return with(name_scope(c, "NegLogLikelihood"), [&](py::object) {
        return tf.attr("reduce_mean")(py::arg("input_tensor") = tf.attr("square")(sub(c["preds"], c["targets"])));
    });
}

// Both are per-step lists; their lengths (step counts) must match.
void check_lengths(py::handle logits, py::handle targets) {
    if (py::len(targets) != py::len(logits))
        vl::raise(PyExc_ValueError, percent("Lengths of logits, and targets must be the same %d, %d.",
                                            py::make_tuple(py::len(logits), py::len(targets))));
}

// average_across_timesteps true reduces the list of per-step scalars to their mean; otherwise the
// list itself is returned.
py::object average(const Call& c, py::list losses) {
    if (vl::truthy(c["average_across_timesteps"]))
        return c.global("tf").attr("reduce_mean")(py::arg("input_tensor") = losses);
    return std::move(losses);
}

// Pairs logits[i] with targets[i] and calls the element loss as (targets / normfactor, logits),
// matching its (targets, preds) order.
py::object seq_loss_by_example(Call& c) {
    py::object logits = c["logits"], targets = c["targets"];
    check_lengths(logits, targets);
    py::object loss_function = c["loss_function"];
    if (loss_function.is_none()) loss_function = the_class(c).attr("_mean_square_loss");
    py::object normfactor = c["normfactor"];
    // name_scope(name, default name, values): the values are the two Python lists joined, so every
    // step tensor is tied to the scope.
    py::object scope = v1(c).attr("name_scope")(c["name"], "sequence_loss_by_example", add(logits, targets));
    return with(scope, [&](py::object) {
        py::list losses;
        py::object pairs = py::module_::import("builtins").attr("zip")(logits, targets);
        for (py::handle pair : pairs) {
            auto lt = unpack2(pair);
            losses.append(loss_function(div(lt.second, normfactor), lt.first));
        }
        return average(c, losses);
    });
}

// logits carry twice the target width per step: the first half holds means, the second half
// log-variances. Example: targets 5 wide and logits 10 wide give mean [..., :5] and lvar [...,
// 5:].
py::object seq_loss_with_variance_by_example(Call& c) {
    py::object logits = c["logits"], targets = c["targets"];
    check_lengths(logits, targets);
    py::object loss_function = c["loss_function"];
    if (loss_function.is_none()) loss_function = the_class(c).attr("_mean_loglikelihood_loss");
    // The target width comes from the first step's static shape; an unknown width fails on the int
    // conversion.
    py::object targsdim = py::int_(py::object(targets[py::int_(0)]).attr("shape")[py::int_(-1)]);
    check(compare(binop(targsdim, py::int_(2), PyNumber_Multiply),
                  py::object(logits[py::int_(0)]).attr("shape")[py::int_(-1)], Py_EQ));
    py::object scope =
        v1(c).attr("name_scope")(c["name"], "sequence_likelihood_loss_by_example", add(logits, targets));
    return with(scope, [&](py::object) {
        py::list losses;
        py::object pairs = py::module_::import("builtins").attr("zip")(logits, targets);
        for (py::handle pair : pairs) {
            auto lt = unpack2(pair);
            py::object mean = lt.first[py::make_tuple(py::ellipsis(), vl::slice(py::handle(), targsdim))];
            py::object lvar = lt.first[py::make_tuple(py::ellipsis(), vl::slice(targsdim, py::handle()))];
            losses.append(loss_function(lt.second, mean, lvar));
        }
        return average(c, losses);
    });
}

// ------------------------------------------------- loop functions, losses --

py::object direct_loop_function(Call& c) { return c["prev"]; }

// Feeds back only the means: the first half of the last axis, whose width must be even
// (assertion). Example: width 10 gives prev[..., :5].
py::object direct_loop_function_with_variances(Call& c) {
    py::object prev = c["prev"];
    py::object width = prev.attr("shape")[py::int_(-1)];
    check(as_index(binop(width, py::int_(2), PyNumber_Remainder)) == 0);
    py::object half = py::int_(py::int_(width).cast<int64_t>() / 2);
    return prev[py::make_tuple(py::ellipsis(), vl::slice(py::handle(), half))];
}

// Step 6 of every sequence loss: the graph's regularisation losses, once.
py::object with_regularization(const Call& c, py::object cost) {
    // The regularisation losses are read from self.graph, so before get_model_graph has run the
    // cost comes back unchanged.
    py::object graph = c.self().attr("graph");
    if (graph.is_none()) return cost;
    py::object reg = graph.attr("get_collection")(graph_keys(c).attr("REGULARIZATION_LOSSES"));
    // Only a non-empty list is summed, into one scalar "acc_L2_loss" that is added once to the
    // whole sequence cost.
    if (py::isinstance<py::list>(reg) && py::len(reg) > 0) {
        py::object l2 = c.global("tf").attr("reduce_sum")(py::arg("input_tensor") = reg, py::arg("name") = "acc_L2_loss");
        cost = add(cost, l2);
    }
    return cost;
}

// Splits a (batch, steps, width) tensor along the step axis into a list of (batch, width) tensors.
py::object unstack_steps(const Call& c, py::handle x) {
    return c.global("tf").attr("unstack")(x, py::arg("axis") = 1);
}

// Mean square per step, averaged over the steps; the reduce_sum of that one scalar leaves it as
// is, before the L2 term is added.
py::object sequence_loss(Call& c) {
    py::object self = c.self(), y_pred = c["y_pred"], y_true = c["y_true"];
    if (greater(self.attr("verbose"), 2))
        say("my_sequence_loss y_pred=" + std::string(py::str(y_pred)) + ", y_true=" + std::string(py::str(y_true)));
    py::object logits = unstack_steps(c, y_pred), targets = unstack_steps(c, y_true);
    return with(c.global("tf").attr("name_scope")(py::arg("name") = "sequence_loss"), [&](py::object) {
        py::object cost = c.global("tf").attr("reduce_sum")(
            py::arg("input_tensor") = self.attr("_seq_loss_by_example")(logits, targets, py::arg("loss_function") =
                                                                                              self.attr("_mean_square_loss")));
        return with_regularization(c, cost);
    });
}

// y_true is unused: the targets are self.outputs, the unstacked target placeholders, so
// get_model_graph must have set them before this loss is built.
py::object sequence_ae_loss_ce(Call& c) {
    py::object self = c.self(), y_pred = c["y_pred"];
    if (greater(self.attr("verbose"), 2)) say(percent("my_sequence_loss y_pred=%s", py::make_tuple(y_pred)));
    py::object logits = unstack_steps(c, y_pred);
    py::object targets = self.attr("outputs");
    // Each step's target joins one one-hot per segment, so its row sums to the number of segments.
    // Example: 3 segments give a row sum of 3, and dividing by 3 gives the distribution summing to
    // 1 that softmax cross-entropy expects.
    py::object normfactor = py::float_(static_cast<double>(py::len(self.attr("input_descr"))));
    return with(c.global("tf").attr("name_scope")(py::arg("name") = "sequence_ae_loss_ce"), [&](py::object) {
        py::object cost = c.global("tf").attr("reduce_sum")(
            py::arg("input_tensor") = self.attr("_seq_loss_by_example")(
                logits, targets, py::arg("normfactor") = normfactor, py::arg("loss_function") = self.attr("_cross_entropy")));
        return with_regularization(c, cost);
    });
}

// Uses the per-step likelihood loss, which needs y_pred twice as wide as y_true (means, then
// log-variances).
py::object sequence_loss_with_variances(Call& c) {
    py::object self = c.self(), y_pred = c["y_pred"], y_true = c["y_true"];
    if (greater(self.attr("verbose"), 2))
        say("_sequence_likelihood_loss y_pred=" + std::string(py::str(y_pred)) + ", y_true=" +
            std::string(py::str(y_true)));
    py::object logits = unstack_steps(c, y_pred), targets = unstack_steps(c, y_true);
    py::object element = self.attr("_mean_loglikelihood_loss");
    // nll_variance_mode 2 drops the variance term; any other value keeps the full likelihood.
    if (compare(self.attr("nll_variance_mode"), py::int_(2), Py_EQ))
        element = self.attr("_mean_loglikelihood_loss_no_variance");
    return with(c.global("tf").attr("name_scope")(py::arg("name") = "sequence_likelihood_loss"), [&](py::object) {
        py::object cost = c.global("tf").attr("reduce_sum")(
            py::arg("input_tensor") =
                self.attr("_seq_loss_with_variance_by_example")(logits, targets, py::arg("loss_function") = element));
        return with_regularization(c, cost);
    });
}

// ------------------------------------------------------ feed list, fix-up --

py::object rectify_tf2_tflearn_issues(Call& c) {
    // get_collection_ref returns the default graph's live list, so replacing its entries here
    // changes the collection itself.
    py::list ref = v1(c).attr("get_collection_ref")(graph_keys(c).attr("REGULARIZATION_LOSSES"));
    for (size_t i = 0; i < ref.size(); ++i) {
        py::object entry = ref[i];
        std::string type_text = py::str(py::type::of(entry));
        // Entries whose type name contains "_LazyEvalTensor" become their _as_tensor(); all other
        // entries stay as they are.
        ref[i] = type_text.find("_LazyEvalTensor") != std::string::npos ? entry.attr("_as_tensor")() : entry;
    }
    return py::none();
}

// Each segment is encoded straight from X's buffer by encode_segment, so no per-segment copy is
// made.
py::object create_input_feed_list(Call& c) {
    py::object descr = c["input_descr"];
    // float64/float32/int64/int32 arrays are read in place; any other type is first converted to
    // float64.
    py::array X = code_array(c["X"]);
    py::list result;
    // A 0-d array has no last axis; this raises the IndexError that indexing an empty shape tuple
    // raises.
    if (X.ndim() == 0) vl::raise(PyExc_IndexError, "tuple index out of range");
    // The last axis counts the segments and must match the number of descr entries (assertion
    // only).
    const int64_t n_segments = X.shape(X.ndim() - 1);
    check(n_segments == static_cast<int64_t>(py::len(descr)));
    if (X.ndim() < 3) vl::raise(PyExc_IndexError, "tuple index out of range");
    if (X.ndim() > 3)
        vl::raise(PyExc_ValueError, "ERROR: expected symbol codes shaped samples by steps by segments (3 axes), got " +
                                        std::to_string(X.ndim()) + " axes");
    const int64_t item = X.itemsize();
    const int64_t n = X.shape(0), steps = X.shape(1);
    // Strides in elements; code_array keeps them multiples of the item size. Example: C-contiguous
    // int64 of shape (n, 20, 3) has byte strides (480, 24, 8), so sn=60, st=3, sc=1.
    const int64_t sn = X.strides(0) / item, st = X.strides(1) / item, sc = X.strides(2) / item;
    int64_t seg = 0;
    for (py::handle entry : descr) {
        // Reached only when assertions are off and descr has more entries than the last axis.
        if (seg >= n_segments) vl::raise(PyExc_IndexError, "index " + std::to_string(seg) + " is out of bounds for axis 2 with size " + std::to_string(n_segments));
        auto kc = unpack2(entry);
        if (!equals(kc.first, "discrete"))
            vl::raise(PyExc_RuntimeError, percent("ERROR: unsupported keyword in inp_def (%s)", py::make_tuple(kc.first)));
        // Cardinality goes through __index__; non-integers raise TypeError and negatives
        // ValueError.
        const int64_t card = cardinality_of(kc.second);
        // No samples but some steps raises the error numpy's min over an empty array gives.
        if (n == 0 && steps > 0)
            vl::raise(PyExc_ValueError, "zero-size array to reduction operation minimum which has no identity");
        vk::CodeRangeFault fault;
        // Segment seg starts seg * sc elements into the buffer; two_d false gives a (samples,
        // steps, card) array.
        py::object out = encode_segment(X, seg * sc, sn, st, n, steps, card, false, fault);
        // A NaN or infinite code is reported by the step that holds it.
        if (!out && fault.non_finite)
            vl::raise(PyExc_RuntimeError,
                      percent("ERROR: interpreting input data segment %d as discrete symbol seq.(step %d holds a code "
                              "that is not a finite number, but vocab is [0,%d])",
                              py::make_tuple(seg, fault.step, card - 1)));
        if (!out) {
            // Otherwise a code lies outside [0, card-1]. Example: card 5 with codes from -1 to 7
            // reports range=[-1,7] but vocab is [0,4].
            auto [lo, hi] = fault_bounds(fault);
            vl::raise(PyExc_RuntimeError,
                      percent("ERROR: interpreting input data segment %d as discrete symbol seq.(range=[%d,%d] but vocab is [0,%d])",
                              py::make_tuple(seg, lo, hi, card - 1)));
        }
        // One array per descr entry, in descr order.
        result.append(out);
        ++seg;
    }
    return std::move(result);
}

// ------------------------------------------------------------ model graph --

py::object placeholder(const Call& c, const char* pattern, int64_t k, py::handle length, py::handle card) {
    // A float32 placeholder shaped [None, length, card] (any batch size) whose name comes from
    // pattern and k, e.g. "seg0_inputoh".
    py::object tf = c.global("tf");
    py::list shape;
    shape.append(py::none());
    shape.append(length);
    shape.append(card);
    py::object ph = v1(c).attr("placeholder")(tf.attr("float32"), py::arg("shape") = shape,
                                              py::arg("name") = percent(pattern, py::make_tuple(k)));
    // Appended to INPUTS in creation order, so that collection lists encoder, decoder and target
    // placeholders in the order they are fed.
    v1(c).attr("add_to_collection")(graph_keys(c).attr("INPUTS"), ph);
    return ph;
}

// Compression of the encoder state through linear layers (h and c apart).
py::object compress_state(const Call& c, py::object enc_state, int64_t num_layers, py::handle cell_size) {
    // Builds, per layer l, a linear encoder-decoder of the encoder state; widths come from
    // hidden_state_ae (must be a list, assertion only).
    py::object self = c.self(), tf = c.global("tf"), np = c.global("np"), tflearn = c.global("tflearn");
    py::object compat = v1(c);
    py::object widths = self.attr("hidden_state_ae");
    check(py::isinstance<py::list>(widths));
    auto fc = [&](py::object x, py::handle width, const std::string& name) {
        return tflearn.attr("fully_connected")(x, width, py::arg("activation") = "linear", py::arg("scope") = name);
    };
    py::list init_state;
    // With several layers, each layer's h and c start from the concatenation of all layers'
    // states. Example: 2 layers of 32 units give 64-wide inputs for each of the two paths.
    for (int64_t l = 0; l < num_layers; ++l) {
        py::object h, cc;
        // A single layer's state is one LSTMStateTuple; its _asdict() gives h and c.
        if (num_layers == 1) {
            py::object parts = enc_state.attr("_asdict")();
            h = parts["h"];
            cc = parts["c"];
        } else {
            py::list hs, cs;
            for (size_t j = 0; j < py::len(enc_state); ++j) {
                py::object parts = py::object(enc_state[py::int_(j)]).attr("_asdict")();
                hs.append(parts["h"]);
                cs.append(parts["c"]);
            }
            h = tf.attr("concat")(hs, -1);
            cc = tf.attr("concat")(cs, -1);
        }
        py::object net_h = h, net_c = cc;
        // The bottleneck is the first narrowest width. Example: [64, 16, 64] gives index 1, so the
        // h output of "hidden_ae_h_1_<l>" joins BOTTLENECK_FEATURES (c never does).
        py::object bottleneck_id = np.attr("argmin")(widths);
        int64_t i = 0;
        for (py::handle w : widths) {
            std::string suffix = "_" + std::to_string(i) + "_" + std::to_string(l);
            net_h = fc(net_h, w, "hidden_ae_h" + suffix);
            net_c = fc(net_c, w, "hidden_ae_c" + suffix);
            if (compare(py::int_(i), bottleneck_id, Py_EQ))
                compat.attr("add_to_collection")(graph_keys(c).attr("BOTTLENECK_FEATURES"), net_h);
            ++i;
        }
        // A final layer maps back to cell_size so the state fits the decoder cell. Example: widths
        // [64, 16] give h layers _0, _1, then _2 of width cell_size.
        std::string suffix = "_" + std::to_string(py::len(widths)) + "_" + std::to_string(l);
        net_h = fc(net_h, cell_size, "hidden_ae_h" + suffix);
        net_c = fc(net_c, cell_size, "hidden_ae_c" + suffix);
        // LSTMStateTuple takes c first, then h.
        init_state.append(compat.attr("nn").attr("rnn_cell").attr("LSTMStateTuple")(net_c, net_h));
    }
    // One layer returns its tuple alone; several return a tuple of tuples, the state form of a
    // multi-layer cell.
    if (num_layers == 1) return init_state[0];
    return py::tuple(init_state);
}

// Adam with no metric, named "Y", with placeholder None so no target placeholder is made; the
// loss's own error is re-raised in place of tflearn's SystemExit.
py::object regression(const Call& c, py::object network, py::object learning_rate, py::object loss) {
    auto guard = std::make_shared<LossGuard>();
    py::cpp_function guarded = LossGuard::wrap(guard, loss);
    return regression_call(guard, [&] {
        return c.global("tflearn").attr("regression")(
            network, py::arg("placeholder") = py::none(), py::arg("optimizer") = "adam",
            py::arg("learning_rate") = learning_rate, py::arg("loss") = guarded, py::arg("metric") = py::none(),
            py::arg("name") = "Y", py::arg("trainable_vars") = py::none());
    });
}

// Builds placeholders, encoder, decoder, loss and trainer in a new graph; _sequence_ae_loss_ce
// reads self.outputs and self.graph, both set during this build.
py::object get_model_graph(Call& c) {
    py::object self = c.self(), tf = c.global("tf"), compat = v1(c), keys = graph_keys(c);
    py::object mode = c["mode"];
    // mode must be "train" or "predict" (assertion only).
    check(equals(mode, "train") || equals(mode, "predict"));
    py::object checkpoint_path = c["checkpoint_path"];
    // No checkpoint path means "s2s_checkpoint.tfl" inside data_dir, or in the working directory
    // when data_dir is falsy.
    if (!vl::truthy(checkpoint_path)) {
        if (vl::truthy(self.attr("data_dir")))
            checkpoint_path = py::str(std::string(py::str(self.attr("data_dir"))) + "/" + "s2s_checkpoint.tfl");
        else
            checkpoint_path = py::str("s2s_checkpoint.tfl");
    }
    py::object go_value = self.attr("go_value");
    // A fresh graph on every call, stored on self before the loss is built so with_regularization
    // finds its collection.
    py::object graph = tf.attr("Graph")();
    self.attr("graph") = graph;
    py::object cell_type = c["cell_type"];
    py::object cell_size = c["cell_size"];
    py::object rnn_cell = c.global("rnn_cell");
    auto get_a_cell = [&](py::handle size) {
        // A cell of no units builds, but training it aborts the process in
        // the math library; a negative size fails only deep in the graph.
        if (PyIndex_Check(size.ptr()) && compare(size, py::int_(1), Py_LT))
            vl::raise(PyExc_ValueError, "cell_size must be at least 1, got " + py::str(size).cast<std::string>());
        // The cell class is looked up by name on rnn_cell, e.g. "BasicLSTMCell", with tuple
        // states.
        return py::getattr(rnn_cell, cell_type)(size, py::arg("state_is_tuple") = true);
    };

    // Everything inside runs with this graph as the default, so placeholders, variables and
    // collections all land in it.
    py::object model = with(graph.attr("as_default")(), [&](py::object) -> py::object {
        py::object descr = self.attr("input_descr");
        py::object in_len = self.attr("in_seq_len"), out_len = self.attr("out_seq_len");
        py::list enc_ph, dec_ph, tgt_ph;
        int64_t k = 0;
        for (py::handle entry : descr) {
            auto kc = unpack2(entry);
            if (!equals(kc.first, "discrete")) vl::raise(PyExc_RuntimeError, "This implementation does not allow vector input.");
            // Encoder placeholders span in_seq_len steps; decoder and target placeholders below
            // span out_seq_len.
            enc_ph.append(placeholder(c, "seg%d_inputoh", k++, in_len, kc.second));
        }
        k = 0;
        for (py::handle entry : descr) dec_ph.append(placeholder(c, "seg%d_decinoh", k++, out_len, unpack2(entry).second));
        k = 0;
        for (py::handle entry : descr) tgt_ph.append(placeholder(c, "seg%d_outputoh", k++, out_len, unpack2(entry).second));

        // Segments are joined along the last axis. Example: cardinalities 5 and 3 give width 8,
        // which becomes both the decoder input width and its projection width.
        py::object enc_cat = tf.attr("concat")(enc_ph, 2);
        py::object width = enc_cat.attr("get_shape")().attr("as_list")()[py::int_(-1)];
        self.attr("dec_inp_dim") = width;
        self.attr("out_seq_dim") = width;
        py::object encoder_inputs = tf.attr("unstack")(enc_cat, py::arg("axis") = 1);
        py::list dec_steps = tf.attr("unstack")(tf.attr("concat")(dec_ph, 2), py::arg("axis") = 1);
        // The go input has the shape of the first decoder step, every value go_value (-1 by
        // default).
        py::object go_input = tf.attr("multiply")(
            tf.attr("ones_like")(dec_steps[0], py::arg("dtype") = tf.attr("float32")), go_value);
        py::list decoder_inputs;
        decoder_inputs.append(go_input);
        // Decoder inputs are [go] followed by decoder steps 0..out_len-2, so step t is fed step
        // t-1. Example: out_len 4 gives [go, d0, d1, d2].
        py::object shifted = dec_steps[vl::slice(py::handle(), sub(out_len, py::int_(1)))];
        for (py::handle s : shifted) decoder_inputs.append(s);
        py::object targets = tf.attr("unstack")(tf.attr("concat")(tgt_ph, 2), py::arg("axis") = 1);
        // self.outputs becomes the target list the cross-entropy loss compares against.
        self.attr("inputs") = decoder_inputs;
        self.attr("outputs") = targets;

        py::object num_layers = c["num_layers"];
        py::object dec_cell;
        int64_t layers = 1;
        // Exactly 1 layer uses a single cell; any other count must be an index and builds a
        // multi-layer cell of equal-sized cells.
        if (compare(num_layers, py::int_(1), Py_EQ)) {
            dec_cell = get_a_cell(cell_size);
        } else {
            layers = as_index(num_layers);
            py::object altrnn = c.global("altrnn");
            py::object att = self.attr("att_look_at_all_layers");
            // Attention over all layers needs a MultiRNNCell that takes output_is_tuple, checked
            // through its argument list.
            if (vl::truthy(att)) {
                py::object args = c.global("getargspec")(altrnn.attr("MultiRNNCell")).attr("args");
                if (!py::bool_(args.attr("__contains__")("output_is_tuple")).cast<bool>())
                    vl::raise(PyExc_RuntimeError,
                              "ERROR: User requested a feature (attention from all layers)that is not supported by "
                              "currently installed TF version. The module \"rnn_cell_impl\" needs to be patched by "
                              "modifed stuff - talk to Ardel, maybe (gonna costya).");
            }
            py::list cells;
            for (int64_t l = 0; l < layers; ++l) cells.append(get_a_cell(cell_size));
            dec_cell = vl::truthy(att) ? altrnn.attr("MultiRNNCell")(cells, py::arg("output_is_tuple") = att)
                                       : altrnn.attr("MultiRNNCell")(cells);
        }

        // The loss is always the cross-entropy autoencoder loss, whatever else was configured.
        py::object which_loss_function = self.attr("_sequence_ae_loss_ce");
        if (!equals(self.attr("seq2seq_model"), "basic_rnn"))
            vl::raise(PyExc_NotImplementedError,
                      percent("Unknown seq2seq model requested %s", py::make_tuple(self.attr("seq2seq_model"))));

        py::object model_outputs;
        // Variables created in this scope receive the L2 regulariser, whose losses land in
        // REGULARIZATION_LOSSES for with_regularization.
        with(compat.attr("variable_scope")("basic_rnn_seq2seq", py::arg("regularizer") = self.attr("regularizer")),
             [&](py::object) -> py::object {
                 // The encoder gets a deep copy of the decoder cell, a separate cell object of the
                 // same type and size.
                 py::object enc_cell = c.global("copy").attr("deepcopy")(dec_cell);
                 // static_rnn returns (outputs, final state); only the final state seeds the
                 // decoder.
                 auto encoded = unpack2(c.global("rnn").attr("static_rnn")(enc_cell, encoder_inputs,
                                                                            py::arg("dtype") = tf.attr("float32")));
                 py::object enc_state = encoded.second;
                 // The raw encoder state is recorded before any compression.
                 compat.attr("add_to_collection")(keys.attr("HIDDEN_STATE"), enc_state);
                 if (!self.attr("hidden_state_ae").is_none()) enc_state = compress_state(c, enc_state, layers, cell_size);
                 // Training feeds ground truth at every step; prediction feeds back the previous
                 // output from use_previous_from_t on, and only then can dec_fuse_previous_from_to
                 // take effect.
                 py::object loop_function =
                     equals(mode, "train") ? py::object(py::none()) : self.attr("_direct_loop_function");
                 auto decoded = unpack2(c.global("rnn_decoder")(
                     decoder_inputs, enc_state, dec_cell, py::arg("projection_dim") = self.attr("out_seq_dim"),
                     py::arg("loop_function") = loop_function, py::arg("use_previous_from_t") = c["use_previous_from_t"],
                     py::arg("loop_fuse_range") = c["dec_fuse_previous_from_to"], py::arg("verbose") = self.attr("verbose")));
                 model_outputs = decoded.first;
                 // The per-step decoder states go to WHITEBOX_FEATURES.
                 compat.attr("add_to_collection")(keys.attr("WHITEBOX_FEATURES"), decoded.second);
                 return py::none();
             });
        // The collection key is LAYER_VARIABLES with "/seq2seq_model" appended.
        compat.attr("add_to_collection")(add(keys.attr("LAYER_VARIABLES"), py::str("/seq2seq_model")), model_outputs);
        // Per-step outputs stacked into (batch, out_len, width), the y_pred of the loss.
        py::object network = tf.attr("stack")(model_outputs, py::arg("axis") = 1);
        if (greater(self.attr("verbose"), 3)) {
            py::object all_vars = compat.attr("get_collection")(keys.attr("VARIABLES"));
            say(percent("INFO: all_vars = %s", py::make_tuple(all_vars)));
        }
        network = regression(c, network, c["learning_rate"], which_loss_function);
        // Runs after regression, since building the loss is what fills the regularisation
        // collection.
        self.attr("rectify_tf2_tflearn_issues")();

        // The loss already holds the regularisation losses (its L2 term);
        // tflearn's trainer adds that collection to the loss it optimises,
        // which would count the L2 term twice. The collection is left out
        // while the trainer is built and put back afterwards.
        py::list reg = compat.attr("get_collection_ref")(keys.attr("REGULARIZATION_LOSSES"));
        // kept is a new list holding the collection's entries; the next call empties the live list
        // in place.
        py::object kept = py::reinterpret_steal<py::object>(PyList_GetSlice(reg.ptr(), 0, PyList_GET_SIZE(reg.ptr())));
        if (!kept) throw py::error_already_set();
        PyList_SetSlice(reg.ptr(), 0, PyList_GET_SIZE(reg.ptr()), nullptr);
        py::object dnn;
        try {
            dnn = c.global("tflearn").attr("DNN")(network, py::arg("tensorboard_verbose") = c["tensorboard_verbose"],
                                                  py::arg("tensorboard_dir") = c["tensorboard_dir"],
                                                  py::arg("checkpoint_path") = checkpoint_path,
                                                  py::arg("max_checkpoints") = c["max_checkpoints"]);
        } catch (...) {
            // The collection is put back on failure too, before the error propagates.
            PyList_SetSlice(reg.ptr(), 0, PyList_GET_SIZE(reg.ptr()), kept.ptr());
            throw;
        }
        PyList_SetSlice(reg.ptr(), 0, PyList_GET_SIZE(reg.ptr()), kept.ptr());
        return dnn;
    });
    // The caller gets the DNN and the graph it lives in.
    return py::make_tuple(model, graph);
}

}  // namespace

VL_MODULE(recurrent_codec, m) {
    // tflearn (patched for this TensorFlow) and TensorFlow with its log limited to errors come first.
    m.attr("tflearn") = import_tflearn();
    // TensorFlow is imported after tflearn, whose import first restores nest.is_sequence.
    py::object tf = py::module_::import("tensorflow");
    m.attr("tf") = tf;
    quiet_tf_log(tf);
    // Each import becomes a module global, reached by the functions through c.global.
    vl::imports(m, {
        "import copy",
        "from six.moves import xrange",
        "import numpy as np",
        "from tensorflow.python.ops import array_ops, rnn_cell, rnn, nn_ops",
        "from tensorflow.python.util import nest",
        "import inspect",
        "from . import modified_multi_rnn as altrnn",
    });
    py::object inspect = m.attr("inspect");
    // Both functions return an object with .args, which get_model_graph reads.
    m.attr("getargspec") = vl::has_attr(inspect, "getfullargspec") ? inspect.attr("getfullargspec")
                                                                   : inspect.attr("getargspec");
    // The same keyword that the feed list and graph builder accept for a segment.
    m.attr("DISCRETE_KEYWORD") = "discrete";
    py::object keys = tf.attr("compat").attr("v1").attr("GraphKeys");
    // Each key's value is the name of its graph collection.
    keys.attr("ATTENTION_MASKS") = "attention_masks";
    keys.attr("WHITEBOX_FEATURES") = "whitebox_features";
    keys.attr("HIDDEN_STATE") = "hidden_state";
    keys.attr("BOTTLENECK_FEATURES") = "bottleneck_features";

    // get_model_graph reaches this decoder through the module global "rnn_decoder", so replacing
    // that global changes the decoder it builds.
    vl::function(m, "rnn_decoder",
                 "decoder_inputs, initial_state, cell, projection_dim=None, loop_function=None, "
                 "use_previous_from_t=0, loop_fuse_range=None, scope=None, verbose=True",
                 rnn_decoder,
                 "Unrolls a decoder cell statically over decoder_inputs (a list of (batch, width)\n"
                 "tensors), with a shared linear projection of width projection_dim and, given a\n"
                 "loop_function, the previous output fed back from step use_previous_from_t on\n"
                 "(the whole input, or only the columns loop_fuse_range=(from, to), inclusive).\n"
                 "Returns (outputs, states), one entry per step.");

    // A plain Python class; its methods are the C++ functions above, registered by name.
    vl::Class cls(m, "recurrent_codec", vl::bases({"builtins:object"}), "Main class for encoder-decoder regressor");
    py::list models;
    // Names init accepts; only "basic_rnn" can be built.
    for (const char* name : {"basic_rnn", "attention_rnn", "basic_rnn_with_variances", "basic_rnn_with_vardropout"})
        models.append(name);
    cls.attr("AVAILABLE_MODELS", models);
    // Static methods are also reachable through self, which is how the sequence losses call the
    // element losses.
    cls.method("__init__",
               "in_seq_len, input_descr, seq2seq_model=None, verbose=None, name=None, data_dir=None, go_value=-1, "
               "l2_weight=None, num_att_heads=1, att_look_at_all_layers=False, nll_variance_mode=0, "
               "hidden_state_ae_layers=None, out_seq_len=None",
               init,
               "in_seq_len encoder steps over input_descr, a list of (\"discrete\", cardinality)\n"
               "pairs; out_seq_len decoder steps (in_seq_len when None). l2_weight > 0 adds an\n"
               "L2 regulariser of factor 0.5 * l2_weight to every graph variable.")
        .static_method("_mean_square_loss", "targets, preds", mean_square_loss)
        .static_method("_cross_entropy", "targets, preds", cross_entropy)
        .static_method("_mean_loglikelihood_loss", "targets, preds, lvariance", loglikelihood_loss)
        .static_method("_mean_loglikelihood_loss_no_variance", "targets, preds, lvariance",
                       loglikelihood_loss_no_variance)
        .static_method("_seq_loss_by_example",
                       "logits, targets, average_across_timesteps=True, loss_function=None, name=None, normfactor=1.0",
                       seq_loss_by_example,
                       "Element loss (targets / normfactor, logits) per step, averaged over the steps.\n"
                       "loss_function None means the class's _mean_square_loss.")
        .static_method("_seq_loss_with_variance_by_example",
                       "logits, targets, average_across_timesteps=True, loss_function=None, name=None",
                       seq_loss_with_variance_by_example,
                       "Element loss (targets, means, log-variances) per step, averaged over the steps.\n"
                       "loss_function None means the class's _mean_loglikelihood_loss.")
        .static_method("_direct_loop_function", "prev, _", direct_loop_function)
        .static_method("_direct_loop_function_with_variances", "prev, _", direct_loop_function_with_variances)
        .method("_sequence_loss", "y_pred, y_true", sequence_loss)
        .method("_sequence_ae_loss_ce", "y_pred, y_true", sequence_ae_loss_ce)
        .method("_sequence_loss_with_variances", "y_pred, y_true", sequence_loss_with_variances)
        .static_method("rectify_tf2_tflearn_issues", "", rectify_tf2_tflearn_issues)
        .static_method("create_input_feed_list", "input_descr, X", create_input_feed_list,
                       "Integer codes shaped (samples, steps, segments) as one float64 one-hot array\n"
                       "per segment, shaped (samples, steps, cardinality).")
        .method("get_model_graph",
                "mode=\"train\", num_layers=1, cell_size=32, cell_type=\"BasicLSTMCell\", learning_rate=0.0001, "
                "tensorboard_verbose=0, tensorboard_dir=\"/tmp/tensorboard_log\", checkpoint_path=None, "
                "max_checkpoints=0, use_previous_from_t=0, dec_fuse_previous_from_to=None, input_keep_prob=1.0, "
                "output_keep_prob=1.0, state_keep_prob=1.0, apply_encoder_dropout=False",
                get_model_graph,
                "Builds the sequence-to-sequence autoencoder in a new graph and returns\n"
                "(tflearn DNN, graph). The model is fed the encoder-input, decoder-input and\n"
                "target one-hot lists, in that order, and fitted with None as targets.");
}
