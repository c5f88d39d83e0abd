// The trainer of the recurrent autoencoder. The module body is the training
// script: the first import of the module in a process parses the process's
// command line, names the experiment, loads the HDF5 training set, builds the
// model with `recurrent_codec` and trains it, leaving every run setting as a
// module attribute under its name. An import therefore ends with the parser's
// SystemExit (status 2) when the command line is not a trainer command line
// or holds an option value the run cannot take, and with SystemExit(1) after
// a one-line error when an input cannot be read, the training or validation
// set holds no samples, the location file or the run or log folder cannot be
// written, the run leaves no checkpoint or its training diverged (its newest
// checkpoint holds values that are not finite); other errors keep their
// traceback.
//
// `main(argv=None)` serves the console script, which imports the module (and
// so runs the command line) before calling it: with argv None it has nothing
// left to do; with a list of arguments it runs the whole flow again on them,
// rebinding the module's run settings.
//
// The four stages: command line and run settings; experiment identifier and
// run locations; training-set loading and subsampling; model construction and
// training.
#include "core/cli.hpp"
#include "core/pyclass.hpp"
#include "incident/pipeline_support.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

namespace py = pybind11;
using vl::Call;
using namespace incident;

namespace recurrent_codec_console {
// The trainer's argparse parser (recurrent_codec_console_cli.cpp).
py::object command_line_parser(const py::dict& globals);
}  // namespace recurrent_codec_console

namespace {

using vl::builtin;
using vl::str_of;
py::object to_int(py::handle v) { return builtin("int")(v); }
py::object to_float(py::handle v) { return builtin("float")(v); }
py::object concat(py::handle a, py::handle b) { return binop(a, b, PyNumber_Add); }

// The module's globals: every stage reads and binds run settings there.
struct Script {
    py::dict g;
    py::object operator[](const char* name) const { return g[name]; }
    void set(const char* name, py::object value) const { g[name] = std::move(value); }
    py::object arg(const char* dest) const { return g["args"].attr(dest); }
    // An option's text as an integer or a float; a text that does not
    // convert is a usage error.
    py::object int_arg(const char* dest) const { return vl::cli::int_value(g["parser"], dest, arg(dest)); }
    py::object float_arg(const char* dest) const { return vl::cli::float_value(g["parser"], dest, arg(dest)); }
    py::object positive_int_arg(const char* dest, const std::string& what) const {
        return vl::cli::positive_int(g["parser"], dest, arg(dest), what);
    }
    [[noreturn]] void usage_error(const std::string& message) const { vl::cli::usage_error(g["parser"], message); }
    [[noreturn]] void option_error(const char* dest, const std::string& message) const {
        vl::cli::option_error(g["parser"], dest, message);
    }
};

// -------------------------------------------- command line, run settings --

void run_settings(const Script& s, py::object argv) {
    py::object scommon = s["scommon"];
    s.set("parser", recurrent_codec_console::command_line_parser(s.g));
    s.set("args", s["parser"].attr("parse_args")(argv));

    s.set("num_epochs", s.int_arg("num_epochs"));
    // No epoch trains nothing and writes no checkpoint.
    if (compare(s["num_epochs"], py::int_(1), Py_LT))
        s.option_error("num_epochs",
                       "the number of training epochs must be at least 1 (got " + str_of(s.arg("num_epochs")) + ")");
    s.set("datafn", s.arg("datafn"));
    s.set("exp_pref", s.arg("exp_pref"));
    // The training wrapper takes a batch size of 0 for its own default and
    // has no sense for a negative one, while the experiment would be named
    // and reported with the number given.
    s.set("batch_size", s.positive_int_arg("batch_size", "the batch size"));
    // A cell of no units aborts the process at the first training step.
    s.set("cell_size", s.positive_int_arg("cell_size", "the cell size"));
    s.set("go_value", s.float_arg("go_value"));
    if (compare(s["go_value"], s["DEFAULT_GO_VALUE"], Py_NE))
        say(percent("INFO: Using non-default go value of %f", py::make_tuple(s["go_value"])));

    s.set("what_to_train_on", py::make_tuple(scommon.attr("TRAINSET_X_KEY"), scommon.attr("TRAINSET_Y_KEY")));
    s.set("what_to_validate_on", py::make_tuple(scommon.attr("DEVSET_X_KEY"), scommon.attr("DEVSET_Y_KEY")));
    s.set("train_partition_descr", py::str(""));
    if (vl::truthy(s.arg("use_dev_part"))) {
        s.set("what_to_train_on", py::make_tuple(scommon.attr("DEVSET_X_KEY"), scommon.attr("DEVSET_Y_KEY")));
        s.set("what_to_validate_on", py::make_tuple(scommon.attr("TRAINSET_X_KEY"), scommon.attr("TRAINSET_Y_KEY")));
        s.set("train_partition_descr", py::str("_trOnDev"));
        say("INFO: Will train on DEV partition!");
    }
    if (!s.arg("train_dev_suffixes").is_none()) {
        py::list pieces;
        for (py::handle piece : s.arg("train_dev_suffixes").attr("split")(",")) pieces.append(piece.attr("strip")());
        if (py::len(pieces) != 2)
            s.option_error("train_dev_suffixes", "expected two comma-separated suffixes (train,dev), got " +
                                                     vl::repr_of(s.arg("train_dev_suffixes")));
        auto [trsuffix, devsuffix] = unpack2(pieces);
        s.set("trsuffix", trsuffix);
        s.set("devsuffix", devsuffix);
        s.set("what_to_train_on", py::make_tuple(concat(py::str("X"), trsuffix), concat(py::str("Y"), trsuffix)));
        s.set("what_to_validate_on", py::make_tuple(concat(py::str("X"), devsuffix), concat(py::str("Y"), devsuffix)));
        py::object rest = trsuffix[vl::slice(py::int_(1))];
        s.set("train_partition_descr", concat(py::str("_trOn"), rest.attr("capitalize")()));
        say("INFO: Will train/dev on " + str_of(trsuffix) + "/" + str_of(devsuffix) + " ");
    }

    // A learning rate of 0 trains nothing, a negative one climbs the loss and
    // NaN or an infinite one fills the weights with NaN.
    s.set("learning_rate", vl::cli::positive_float(s["parser"], "lr", s.arg("lr"), "the learning rate"));
    // No layer builds no cell to train.
    s.set("num_layers", s.positive_int_arg("num_layers", "the number of layers"));
    s.set("dec_use_previous", s.arg("use_previous"));
    s.set("dec_use_previous_t", py::int_(0));
    if (!s.arg("use_previous_t").is_none()) {
        s.set("dec_use_previous_t", s.int_arg("use_previous_t"));
        s.set("dec_use_previous", py::bool_(true));
    }

    s.set("attention_heads", py::none());
    if (!s.arg("attention_heads").is_none()) {
        py::object heads = s.int_arg("attention_heads");
        if (compare(heads, py::int_(0), Py_GT)) s.set("attention_heads", heads);
    }
    s.set("att_all_layers", py::bool_(compare(s["num_layers"], py::int_(1), Py_GT) && vl::truthy(s.arg("att_all_layers"))));

    s.set("dropout_keep_probs", py::none());
    s.set("dropout_descr", py::str(""));
    py::object dropout = s.arg("dropout_str");
    if (!dropout.is_none()) {
        if (!s["attention_heads"].is_none())
            vl::raise(PyExc_NotImplementedError, "ERROR: Dropout not implemented for Attention EncDec!");
        py::list probs;
        for (py::handle piece : dropout.attr("split")(","))
            probs.append(vl::cli::float_value(s["parser"], "dropout_str", piece));
        s.set("dropout_keep_probs", probs);
        if (py::len(probs) != 3)
            s.option_error("dropout_str", "Dropout keep probs must come in threes. (\"" + str_of(dropout) + "\"");
        std::string head = vl::truthy(s.arg("dropout_encdec")) ? "DrOutEncDec" : "DrOut";
        s.set("dropout_descr", py::str(head + str_of(dropout.attr("replace")(",", "_"))));
    }
}

// ------------------------------------- experiment identifier, locations --

// A subsampling fraction must be a number above 0 and at most 1: a negative
// one would drop samples from the end, one above 1 keep everything while the
// identifier and the messages claim otherwise, 0 leaves no sample to train or
// validate on, and NaN fails only after all data is read.
void check_fraction(const Script& s, const char* dest) {
    if (s.arg(dest).is_none()) return;
    const double f = s.float_arg(dest).cast<double>();
    if (!(f > 0.0 && f <= 1.0))
        s.option_error(dest, "the subsampling fraction must be above 0 and at most 1 (got " + str_of(s.arg(dest)) +
                                 ")");
}

// The location file as the run found it: when a file was there, its content
// (null when it could not be read), so that a run that leaves no checkpoint
// can give it back.
struct EarlierLocation {
    bool existed = false;
    py::object content;
};

EarlierLocation earlier_location(const Script& s, py::handle infofn) {
    EarlierLocation earlier;
    if (!vl::truthy(s["os"].attr("path").attr("isfile")(infofn))) return earlier;
    earlier.existed = true;
    try {
        earlier.content = with(builtin("open")(infofn, "rb"), [](py::object f) { return f.attr("read")(); });
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
    }
    return earlier;
}

// The location file opened for writing, before anything else of the run is
// written or made. A path it cannot be written at (a folder, one in a folder
// that does not exist) is told in one line, as an input that cannot be read
// is; opening it failed, so nothing there has changed.
py::object open_location_file(py::handle infofn) {
    try {
        return builtin("open")(infofn, "w");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
        py::object reason = e.value().attr("strerror");
        vl::cli::fail("cannot write the location file " + vl::repr_of(infofn) + " (-infofn_exploc): " +
                      str_of(reason.is_none() ? py::str(e.value()) : py::str(reason)));
    }
}

// The location file replaces whatever file -infofn_exploc names: never the
// training set, whatever name -i gives it.
void refuse_training_set_as_location_file(const Script& s, py::handle infofn) {
    py::object path = s["os"].attr("path");
    py::object datafn = s["datafn"];
    if (vl::truthy(path.attr("exists")(infofn)) && vl::truthy(path.attr("exists")(datafn)) &&
        vl::truthy(path.attr("samefile")(infofn, datafn)))
        s.usage_error("the location file " + vl::repr_of(infofn) +
                      " is the training set; writing the location file would replace it. Choose another "
                      "-infofn_exploc.");
}

// The longest name the file system takes in the folder `folder` (an
// existing one; the working directory for ""), or -1 when it does not say.
long long name_limit(const Script& s, py::handle folder) {
    try {
        return s["os"].attr("pathconf")(vl::truthy(folder) ? py::reinterpret_borrow<py::object>(folder) : py::str("."),
                                        "PC_NAME_MAX")
            .cast<long long>();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError) && !e.matches(PyExc_ValueError)) throw;
        return -1;
    }
}

// The training makes the folder `folder` (the run folder or the log folder)
// with its parents when it is not there. Something on that path that is
// neither a folder nor missing (a file, a link to nothing), or a folder name
// longer than the file system takes (the experiment's name holds the learning
// rate and the L2 weight in full, hundreds of digits for 1e300), would stop it
// with an OSError after the location file is written and, for the log folder,
// the run folder made: it is told in one line before anything is, naming it,
// with the reason making the folders would give.
void require_folder_path(const Script& s, py::handle folder, const char* what, const char* option) {
    py::object path = s["os"].attr("path");
    if (vl::truthy(path.attr("exists")(folder))) return;
    std::vector<py::object> chain{py::reinterpret_borrow<py::object>(folder)};
    for (py::object up = path.attr("dirname")(folder); vl::truthy(up) && !vl::equals(up, chain.back());
         up = path.attr("dirname")(up))
        chain.push_back(up);
    auto refuse = [&](py::handle step, int reason) {
        vl::cli::fail("cannot write the " + std::string(what) + " " + vl::repr_of(step) + " (" + option +
                      "): " + str_of(s["os"].attr("strerror")(reason)));
    };
    for (auto step = chain.rbegin(); step != chain.rend(); ++step) {
        if (vl::truthy(path.attr("isdir")(*step))) continue;
        if (!vl::truthy(path.attr("lexists")(*step))) {
            // Made from here on, each below the one before.
            const long long limit = name_limit(s, path.attr("dirname")(*step));
            for (auto made = step; limit >= 0 && made != chain.rend(); ++made)
                if (py::len(s["os"].attr("fsencode")(path.attr("basename")(*made))) > static_cast<size_t>(limit))
                    refuse(*made, ENAMETOOLONG);
            return;
        }
        refuse(*step, vl::truthy(path.attr("exists")(*step)) ? ENOTDIR : EEXIST);
    }
}

EarlierLocation run_locations(const Script& s) {
    s.set("compress_ls", py::none());
    s.set("compress_descr", py::str(""));
    py::object compress = s.arg("compress_layers");
    if (!compress.is_none()) {
        // A layer of no units (or fewer) cannot be built: 0 aborts the
        // process in the math library, a negative size fails in the graph.
        py::list sizes;
        for (py::handle piece : compress.attr("split")(","))
            sizes.append(vl::cli::positive_int(s["parser"], "compress_layers", piece, "each compress layer size"));
        s.set("compress_ls", sizes);
        py::list shown;
        for (py::handle n : sizes) shown.append(py::str(n));
        s.set("compress_descr", py::str(percent("Compr%s", py::make_tuple(py::str("_").attr("join")(shown)))));
    }

    s.set("subsample_descr", py::str(""));
    check_fraction(s, "subsample_train_frac");
    check_fraction(s, "subsample_dev_frac");
    if (!s.arg("subsample_train_frac").is_none())
        s.set("subsample_descr",
              py::str(percent("TrSubsamp%.2f", py::make_tuple(s.float_arg("subsample_train_frac")))));

    std::string id = str_of(s["exp_pref"]) + str_of(s["subsample_descr"]);
    id += percent("lr%.4f", py::make_tuple(s["learning_rate"]));
    id += percent("_LS%dx%d", py::make_tuple(s["cell_size"], s["num_layers"]));
    id += str_of(s["compress_descr"]);
    // The model adds the L2 term only for a weight above 0: NaN or a negative
    // weight would be dropped silently while the identifier names it, and an
    // infinite one makes the loss infinite. 0 is no term, as without -l2.
    id += s.arg("l2_weight").is_none()
              ? std::string("noL2")
              : percent("L2%.4f", py::make_tuple(vl::cli::non_negative_float(s["parser"], "l2_weight",
                                                                             s.arg("l2_weight"), "the L2 weight")));
    if (!s["attention_heads"].is_none())
        id += std::string("Att") + (vl::truthy(s["att_all_layers"]) ? "AL" : "") + str_of(s["attention_heads"]);
    if (vl::truthy(s["dec_use_previous"])) {
        id += "UsePrev";
        if (compare(s["dec_use_previous_t"], py::int_(1), Py_GE)) id += percent("t%d", py::make_tuple(s["dec_use_previous_t"]));
    }
    id += percent("B%d", py::make_tuple(s["batch_size"]));
    id += str_of(s["train_partition_descr"]) + str_of(s["dropout_descr"]);
    s.set("exp_id", py::str(id));

    s.set("run_dir", py::str(str_of(s.arg("run_dir")) + "/" + id + "/checkpoints"));
    s.set("max_checkpoints",
          s.arg("max_checkpoints").is_none() ? py::object(py::none()) : s.int_arg("max_checkpoints"));
    std::string tb = str_of(s.arg("log_dir"));
    if (tb.empty() || tb.back() != '/') tb += "/";
    s.set("tensorboard_dir", py::str(tb));
    s.set("tensorboard_verbose", py::int_(0));
    if (!s.arg("tensorboard_verbose").is_none()) {
        py::object tv = s.int_arg("tensorboard_verbose");
        s.set("tensorboard_verbose", tv);
        if (compare(tv, py::int_(4), Py_GT)) {
            say(percent("\n\nWARNING: capping -tv value %d to 4 - max. supported by tflearn\n\n", py::make_tuple(tv)));
            s.set("tensorboard_verbose", py::int_(4));
        }
    }
    s.set("log_id", s["exp_id"]);
    s.set("load_model_fn", s.arg("mdlfn"));
    py::object infofn = s.arg("infofn_exploc");
    if (!infofn.is_none()) refuse_training_set_as_location_file(s, infofn);
    // A checkpoint to continue from is restored only once the model is built,
    // after the run folders are made: one that is not there is refused first.
    py::object load_model_fn = s["load_model_fn"];
    if (vl::truthy(load_model_fn) && !checkpoint_exists(load_model_fn))
        vl::cli::fail("cannot read the checkpoint " + vl::repr_of(load_model_fn) +
                      " (-m): " + missing_checkpoint_reason(load_model_fn));
    require_folder_path(s, s["run_dir"], "run folder", "-rd");
    require_folder_path(s, concat(s["tensorboard_dir"], s["log_id"]), "log folder", "-ld");

    EarlierLocation earlier;
    if (!infofn.is_none()) {
        say("INFO: Logging checkpoint and tensorboard location info to file: " + str_of(infofn));
        std::string body = percent("Rundir=%s\n", py::make_tuple(s["run_dir"])) +
                           percent("Logdir=%s\n", py::make_tuple(concat(s["tensorboard_dir"], s["log_id"])));
        earlier = earlier_location(s, infofn);
        with(open_location_file(infofn), [&](py::object f) { return f.attr("write")(body); });
    }
    return earlier;
}

// ------------------------------------------------------------ training set --

void check_3d(py::handle dims, const char* what) {
    if (py::len(dims) != 3)
        vl::raise(PyExc_RuntimeError,
                  percent((std::string("ERROR: ") + what + " data expected to be a 3d-tensor (found %s).").c_str(),
                          py::make_tuple(dims)));
}

void subsample(const Script& s, const char* frac_dest, const char* x, const char* y, const char* n_name,
               const char* k_name, const char* which) {
    py::object frac = s.arg(frac_dest);
    if (frac.is_none()) return;
    py::object n = py::int_(vl::rows(s[x]));
    s.set(n_name, n);
    py::object k = to_int(binop(to_float(frac), n, PyNumber_Multiply));
    s.set(k_name, k);
    s.set("idx", builtin("list")(builtin("range")(n)));
    s["np"].attr("random").attr("shuffle")(s["idx"]);
    s.set("subidx", s["idx"][vl::slice(py::handle(), k)]);
    s.set(x, s[x][s["subidx"]]);
    s.set(y, s[y][s["subidx"]]);
    say(std::string("INFO Randomly subsampled ") + which + " set from " + str_of(n) + " to " + str_of(k) +
        " samples (fraction " + percent("%.3f", py::make_tuple(to_float(frac))) + ")");
}

// Training and validation need samples; without this check an empty set would
// fail only in the feed encoding, with a message that names neither set. A
// set that is empty, or that a fraction leaves without samples, is the user's
// to mend: told in one line.
void require_samples(const Script& s, const char* x, const char* frac_dest, const char* which) {
    py::object shape = s[x].attr("shape");
    if (py::len(shape) > 0 && compare(shape[py::int_(0)], py::int_(0), Py_GT)) return;
    std::string why = s.arg(frac_dest).is_none() ? std::string()
                                                   : " after subsampling to a fraction of " + str_of(s.arg(frac_dest));
    vl::cli::fail(std::string("The ") + which + " set holds no samples" + why + ".");
}

void load_training_set(const Script& s) {
    s.set("h5f", vl::cli::reading("the training set", "-i", s["datafn"],
                                  [&] { return s["h5py"].attr("File")(s["datafn"], "r"); }));
    with(s["h5f"], [&](py::object h5f) -> py::object {
        say(percent("INFO: Loading data from %s", py::make_tuple(s["datafn"])));
        auto [trx, try_] = unpack2(s["what_to_train_on"]);
        auto [devx, devy] = unpack2(s["what_to_validate_on"]);
        s.set("X_train_dims", h5f[trx].attr("shape"));
        check_3d(s["X_train_dims"], "input");
        s.set("Y_train_dims", h5f[try_].attr("shape"));
        check_3d(s["Y_train_dims"], "target");
        s.set("X_train", h5f[trx][py::tuple()]);
        s.set("Y_train", h5f[try_][py::tuple()]);
        s.set("X_dev", h5f[devx][py::tuple()]);
        s.set("Y_dev", h5f[devy][py::tuple()]);
        s.set("descr", s["json"].attr("loads")(h5f[s["scommon"].attr("TRAINSET_DESCR_KEY")][py::tuple()]));
        return py::none();
    });
    subsample(s, "subsample_dev_frac", "X_dev", "Y_dev", "ndev", "ndevsub", "DEV");
    subsample(s, "subsample_train_frac", "X_train", "Y_train", "ntrain", "nsub", "TRAIN");
    require_samples(s, "X_dev", "subsample_dev_frac", "DEV");
    require_samples(s, "X_train", "subsample_train_frac", "TRAIN");
}

// ----------------------------------------------------- model and training --

// The checkpoints beside the run directory (run_dir-<step>.index), each with
// its file identity and modification time, so that those written by one
// training call can be told from earlier ones of the same experiment.
std::vector<std::pair<std::string, std::string>> checkpoint_files(py::handle run_dir) {
    py::object glob = py::module_::import("glob");
    py::object os = py::module_::import("os");
    py::object found = glob.attr("glob")(concat(glob.attr("escape")(run_dir), py::str("-*.index")));
    std::vector<std::pair<std::string, std::string>> out;
    for (py::handle path : found) {
        try {
            py::object st = os.attr("stat")(path);
            out.emplace_back(str_of(path), str_of(py::make_tuple(st.attr("st_ino"), st.attr("st_mtime_ns"))));
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_OSError)) throw;  // removed in between
        }
    }
    return out;
}

py::list feed_of(py::object a, py::object b) {
    py::list feed;
    for (py::object part : {a, b, b})
        for (py::handle item : part) feed.append(item);
    return feed;
}

void train(const Script& s) {
    py::object os = s["os"];
    s.set("raw_input_def", s["descr"]);
    s.set("raw_inp_seq_len", s["X_train_dims"][py::int_(1)]);
    s.set("raw_out_seq_len", s["Y_train_dims"][py::int_(1)]);

    py::object run_dir = s["run_dir"];
    if (!vl::truthy(os.attr("path").attr("exists")(run_dir))) {
        say("INFO: Creating run dir: \"" + str_of(run_dir) + "\"");
        os.attr("makedirs")(run_dir);
    } else {
        say("INFO: Using existing dir \"" + str_of(run_dir) + "\"");
    }
    s.set("aux", concat(s["tensorboard_dir"], s["log_id"]));
    if (!vl::truthy(os.attr("path").attr("exists")(s["aux"]))) os.attr("makedirs")(s["aux"]);

    s.set("model_ref", s["recurrent_codec"]);
    s.set("seq2seq_model_type", py::str(vl::truthy(s["attention_heads"]) ? "attention_rnn" : "basic_rnn"));
    if (!s["dropout_keep_probs"].is_none()) s.set("seq2seq_model_type", py::str("basic_rnn_with_vardropout"));
    s.set("train_mode", py::str(vl::truthy(s["dec_use_previous"]) ? "predict" : "train"));

    s.set("rmdl", s["model_ref"](s["raw_inp_seq_len"], s["raw_input_def"],
                                 py::arg("verbose") = py::bool_(vl::truthy(s.arg("verbose"))),
                                 py::arg("l2_weight") = s.arg("l2_weight"), py::arg("go_value") = s["go_value"],
                                 py::arg("seq2seq_model") = s["seq2seq_model_type"],
                                 py::arg("num_att_heads") = s["attention_heads"],
                                 py::arg("att_look_at_all_layers") = s["att_all_layers"],
                                 py::arg("hidden_state_ae_layers") = s["compress_ls"],
                                 py::arg("out_seq_len") = s["raw_out_seq_len"]));

    py::object probs = s["dropout_keep_probs"];
    s.set("input_keep_prob", probs.is_none() ? py::object(py::float_(1.0)) : probs[py::int_(0)]);
    s.set("state_keep_prob", probs.is_none() ? py::object(py::float_(1.0)) : probs[py::int_(1)]);
    s.set("output_keep_prob", probs.is_none() ? py::object(py::float_(1.0)) : probs[py::int_(2)]);

    auto [seq_model, graph] = unpack2(s["rmdl"].attr("get_model_graph")(
        s["train_mode"], py::arg("num_layers") = s["num_layers"], py::arg("cell_size") = s["cell_size"],
        py::arg("checkpoint_path") = s["run_dir"], py::arg("learning_rate") = s["learning_rate"],
        py::arg("tensorboard_verbose") = s["tensorboard_verbose"], py::arg("max_checkpoints") = s["max_checkpoints"],
        py::arg("tensorboard_dir") = s["tensorboard_dir"], py::arg("use_previous_from_t") = s["dec_use_previous_t"],
        py::arg("input_keep_prob") = s["input_keep_prob"], py::arg("state_keep_prob") = s["state_keep_prob"],
        py::arg("output_keep_prob") = s["output_keep_prob"],
        py::arg("apply_encoder_dropout") = s.arg("dropout_encdec")));
    s.set("seq_model", seq_model);
    s.set("graph", graph);

    py::object load_model_fn = s["load_model_fn"];
    if (vl::truthy(load_model_fn)) {
        with(s["graph"].attr("as_default")(), [&](py::object) { return s["seq_model"].attr("load")(load_model_fn); });
        say(percent("INFO: loading pre-existing model from %s", py::make_tuple(load_model_fn)));
    }

    say(percent("\n=================================\nINFO: Starting training. Parameters as follows:\nCellsize=%d"
                "\nNumLayers=%d\nBatchsize=%d\nNum epochs=%d\nLearning rate=%f",
                py::make_tuple(s["cell_size"], s["num_layers"], s["batch_size"], s["num_epochs"], s["learning_rate"])));
    if (!probs.is_none()) {
        py::list shown;
        for (py::handle p : probs) shown.append(builtin("repr")(to_float(p)));
        say(percent("Dropout ACTIVE with pkeep = {%s}", py::make_tuple(py::str(",").attr("join")(shown))));
    }
    if (!load_model_fn.is_none()) say(percent("Starting point=%s", py::make_tuple(load_model_fn)));
    if (!s.arg("max_checkpoints").is_none())
        say(percent("Will only keep most recent %d checkpoints (per option)", py::make_tuple(to_int(s.arg("max_checkpoints")))));
    if (!s["compress_ls"].is_none()) say(percent("Compress network active (sizes=%s)", py::make_tuple(s["compress_descr"])));
    say("\n");

    py::object encode = s["rmdl"].attr("create_input_feed_list");
    s.set("raw_x_train_feed", encode(s["raw_input_def"], s["X_train"]));
    s.set("raw_x_dev_feed", encode(s["raw_input_def"], s["X_dev"]));
    s.set("raw_y_train_feed", encode(s["raw_input_def"], s["Y_train"]));
    s.set("raw_y_dev_feed", encode(s["raw_input_def"], s["Y_dev"]));

    py::object train_feed = feed_of(s["raw_x_train_feed"], s["raw_y_train_feed"]);
    py::object dev_feed = feed_of(s["raw_x_dev_feed"], s["raw_y_dev_feed"]);
    s["seq_model"].attr("fit")(train_feed, py::none(), py::arg("n_epoch") = s["num_epochs"], py::arg("shuffle") = false,
                               py::arg("validation_set") = py::make_tuple(dev_feed, py::list()),
                               py::arg("show_metric") = true, py::arg("batch_size") = s["batch_size"],
                               py::arg("run_id") = s["log_id"]);
}

// The location file of a run that leaves no checkpoint would point at
// checkpoints that do not exist: a file this run created is removed, and a
// file that was there before gets its earlier content back (one whose content
// could not be read is left). Returns what was done, for the run's message
// ("the location file '<path>' was removed" or "... was restored to its
// earlier content"), or an empty text.
std::string take_back_location_file(const Script& s, const EarlierLocation& earlier) {
    py::object infofn = s.arg("infofn_exploc");
    py::object os = s["os"];
    if (infofn.is_none() || !vl::truthy(os.attr("path").attr("isfile")(infofn))) return std::string();
    const std::string named = "the location file " + vl::repr_of(infofn);
    if (!earlier.existed) {
        os.attr("remove")(infofn);
        return named + " was removed";
    }
    if (!earlier.content) return std::string();
    with(builtin("open")(infofn, "wb"), [&](py::object f) { return f.attr("write")(earlier.content); });
    return named + " was restored to its earlier content";
}

// The step of a checkpoint's index file <run_dir>-<step>.index, or -1 when
// what follows the run directory is not a step.
long long checkpoint_step(const std::string& index, const std::string& run_dir) {
    const std::string head = run_dir + "-", tail = ".index";
    if (index.size() <= head.size() + tail.size() || index.compare(0, head.size(), head) != 0) return -1;
    const std::string digits = index.substr(head.size(), index.size() - head.size() - tail.size());
    if (digits.find_first_not_of("0123456789") != std::string::npos || digits.size() > 18) return -1;
    return std::stoll(digits);
}

void run(const Script& s, py::object argv) {
    run_settings(s, argv);
    const EarlierLocation earlier = run_locations(s);
    // Checkpoints of an earlier run of the same experiment are not this run's.
    const auto before = checkpoint_files(s["run_dir"]);
    auto written = [&] {
        std::vector<std::string> out;
        for (const auto& file : checkpoint_files(s["run_dir"]))
            if (std::find(before.begin(), before.end(), file) == before.end()) out.push_back(file.first);
        return out;
    };
    try {
        load_training_set(s);
        train(s);
    } catch (...) {
        try {
            if (written().empty()) {
                const std::string done = take_back_location_file(s, earlier);
                if (!done.empty()) say("INFO: The run left no checkpoint: " + done + ".");
            }
        } catch (py::error_already_set& e) {
            // The run's own error is the one to tell, unless an interrupt or
            // an exit request came meanwhile.
            if (!e.matches(PyExc_Exception)) throw;
        }
        throw;
    }
    // A run that leaves no checkpoint of its own (all removed again by a
    // checkpoint limit below 0, say) has nothing to package: it fails.
    const std::vector<std::string> mine = written();
    if (mine.empty()) {
        const std::string done = take_back_location_file(s, earlier);
        vl::cli::fail("the training run left no checkpoint (" + str_of(s["run_dir"]) +
                      "-<step>.index, .meta and .data)" + (done.empty() ? "" : "; " + done));
    }
    // A training that diverged saves weights that are not finite, and every
    // embedding of a model restored from them is NaN. The run's result is its
    // newest checkpoint, the one checked: a weight that became NaN or infinite
    // stays so under later updates, so a finite newest checkpoint has finite
    // forerunners, and a diverged newest one fails the run whatever came
    // before. Its files stay for the user to inspect.
    const std::string run_dir = str_of(s["run_dir"]);
    long long newest = -1;
    for (const auto& index : mine) newest = std::max(newest, checkpoint_step(index, run_dir));
    if (newest >= 0) {
        const std::string checkpoint = run_dir + "-" + std::to_string(newest);
        const NonFinite count = non_finite_variables(checkpoint_reader(py::str(checkpoint)));
        if (count.bad > 0) {
            const std::string done = take_back_location_file(s, earlier);
            vl::cli::fail("the training diverged: " + std::to_string(count.bad) + " of " +
                          std::to_string(count.variables) + " variables of the checkpoint " +
                          vl::repr_of(py::str(checkpoint)) +
                          " are not finite (NaN or infinite); its files are kept for inspection" +
                          (done.empty() ? "" : "; " + done));
        }
    }
    say("INFO: Training completed. Locations:\nModel dir = " + str_of(s["run_dir"]) + "\nLog dir = " +
        str_of(s["tensorboard_dir"]));
}

// One run as a command line: a mistake the user can mend (an input that
// cannot be read, a set without samples, a location file or a run or log
// folder that cannot be written, a run that leaves no checkpoint or whose
// training diverged) is told in one line on
// standard error and gives the exit status 1; an option value that the run
// cannot take has already ended it as a usage error (status 2).
int run_command(const Script& s, py::object argv) {
    return vl::cli::report_failures("recurrent_codec_console", [&] {
        run(s, argv);
        return 0;
    });
}

py::object main(Call& c) {
    // Without arguments the command line of this process already ran when the
    // module was imported.
    if (c["argv"].is_none()) return py::int_(0);
    return py::int_(run_command(Script{c.globals()}, builtin("list")(c["argv"])));
}

}  // namespace

VL_MODULE(recurrent_codec_console, m) {
    m.attr("__doc__") =
        "Trainer of the recurrent encoder-decoder autoencoder on an HDF5 training set.\n"
        "Importing this module runs the training described by the process's command line.\n";
    vl::imports(m, {
        "import h5py, os, argparse, json",
        "import numpy as np",
        "from . import common_stuff as scommon",
        "from .recurrent_codec import recurrent_codec",
    });
    m.attr("DEFAULT_GO_VALUE") = py::int_(-1);
    vl::function(m, "main", "argv=None", main,
                 "Console entry of the trainer. Importing the module has already run the\n"
                 "command line of this process, so main() without arguments only returns 0;\n"
                 "main(argv) runs the whole training flow again on the argument list argv,\n"
                 "rebinding the module's run settings. Returns 0, or 1 when an input cannot be\n"
                 "read, the training or validation set holds no samples, the location file or the\n"
                 "run or log folder cannot be written, the run left no checkpoint or its training\n"
                 "diverged (its newest checkpoint holds values that are not finite; told in one\n"
                 "line on standard error); an option value the run cannot take is a usage error\n"
                 "(SystemExit 2).");
    const int status = run_command(Script{py::reinterpret_borrow<py::dict>(m.attr("__dict__"))}, py::none());
    if (status != 0) {
        // The import is the command line's run: it ends the process as the
        // parser's usage error does.
        PyErr_SetObject(PyExc_SystemExit, py::int_(status).ptr());
        throw py::error_already_set();
    }
}
