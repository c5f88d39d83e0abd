// The packager's command line: ten required options and -f, converted to the
// arguments of assemble_config_and_package_all.
//
// Exit status: 0 after a written package; 2 for a usage error (an option
// value that does not convert, a layer count, cell size or time resolution
// below 1, an L2 weight that is not finite, or an encoder version
// the embedders do not know); 1 when the package directory is occupied
// (without -f), an input cannot be read, no checkpoint file matches -modelfn,
// the checkpoint cannot be read, holds no encoder of the recurrent autoencoder
// or another layer count or cell size than given or holds values that are not
// finite, and on any other failure (with its traceback). The checks of the
// checkpoint come before the packaging touches anything; a run that fails
// later takes back what it made: the files it wrote and the folders it
// created.
#include "core/cli.hpp"
#include "core/file_output.hpp"
#include "core/pyclass.hpp"
#include "incident/bundle_vectorizer.hpp"
#include "incident/pipeline_support.hpp"

#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace py = pybind11;
using vl::Call;
using vl::cli::Option;
using namespace incident;

namespace {

// One required option with its destination and placeholder.
Option required(const char* single, const char* dbl, const char* dest, const char* metavar, const char* help) {
    return Option({single, dbl}).dest(dest).required().metavar(metavar).help(help);
}

const vl::cli::Table& command_line() {
    static const vl::cli::Table table = {
        "Autoencoder Model Packager ",
        nullptr,
        {
            required("-packdir", "--packdir", "package_dir", "<dir>",
                     "Directory to package all files (will be created, must not be occupied). "),
            required("-feafn", "--feafn", "feafn", "<fn>",
                     "H5 feature file used to train the model (will not be packaged, used for info)"),
            required("-modelfn", "--modelfn", "modelfn", "<fn>",
                     "TF Model to use. This is a checkpoint base name excluding the extension.(Ex.: "
                     "\"path/checkpoints-3999\" which matches three files (.index, .meta, .data)"),
            required("-num_layers", "--num_layers", "num_layers", "<int>", "Number of LSTM layers in the model."),
            required("-cell_size", "--cell_size", "cell_size", "<int>", "LSTM cell size of the trained model."),
            required("-l2_weight", "--l2_weight", "l2_weight", "<float>", "L2 penalty used to train the model."),
            required("-encoder_version", "--encoder_version", "encoder_version", "<str>",
                     "Version of the feature encoder. Value of the -v option used with the trainer."),
            required("-time_resolution", "--time_resolution", "time_resolution", "<int>",
                     "Duration of one time step in seconds (as used in training)."),
            required("-dicts_fn", "--dicts_fn", "dicts_fn", "<fn>",
                     "Dicts file created by the trainer (usually named <hdf5feafile>.dicts.json)"),
            required("-timefield", "--timefield", "timefield", "<str>",
                     "Field/key name used to retrieve timestamp from alert file (Ex. 'updateTime')"),
            Option({"-f", "--force"}).dest("force").action("store_true").help("Forces overwriting existing directories."),
        }};
    return table;
}

// The feature encoder versions the embedders load packages of: the windowed
// embedder builds the feature encoder of its config's encoder_version, which
// refuses a version it does not know, naming the known ones.
void check_encoder_version(Call& c, const py::object& parser, py::handle version) {
    py::object encoder = vl::import_sibling(vl::str_of(c.global("__name__")), "app_adapter_vexmor_features");
    try {
        encoder.attr("appAdapterVexmorFeatures")(py::arg("feature_version") = version, py::arg("verbose") = false);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        vl::cli::option_error(parser, "encoder_version",
                              "the embedders cannot load a package of this version: " +
                                  py::str(e.value()).cast<std::string>());
    }
}

// Removes what a failed packaging made: its files, then its folders,
// innermost first and only when empty. What cannot be removed stays; the
// packaging's own error is the one to tell.
void take_back(const bundle_vectorizer::Made& made) {
    py::object os = py::module_::import("os");
    py::object is_file = os.attr("path").attr("isfile");
    auto attempt = [](const std::function<void()>& step) {
        try {
            step();
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;  // interrupts and exits go on
        }
    };
    for (auto f = made.files.rbegin(); f != made.files.rend(); ++f)
        attempt([&] {
            if (vl::truthy(is_file(*f))) os.attr("remove")(*f);
        });
    vl::remove_empty_folders(made.folders);
}

// The encoder of the recurrent autoencoder as a checkpoint holds it, read
// from the shapes of its LSTM kernels (no graph is built). One layer is a bare
// cell, more are the cells of a MultiRNNCell:
//   basic_rnn_seq2seq/rnn/basic_lstm_cell/kernel
//   basic_rnn_seq2seq/rnn/multi_rnn_cell/cell_<i>/basic_lstm_cell/kernel
// An LSTM kernel is [inputs + units, 4 * units]; every layer has the same
// units, and a layer above the first takes the units of the one below as its
// inputs. The decoder's cells are copies of the encoder's; the optimizer's
// slots of a kernel (<kernel>/Adam, ...) are other names and not looked at.
struct Encoder {
    long long layers = 0;
    long long cells = 0;
};

// The encoder of the checkpoint `reader`, or nothing when its variables do
// not hold the encoder in that layout (both forms, a gap in the layer numbers,
// a kernel of another shape).
std::optional<Encoder> encoder_of(py::handle reader) {
    static const std::string bare = "basic_rnn_seq2seq/rnn/basic_lstm_cell/kernel";
    static const std::regex layered("basic_rnn_seq2seq/rnn/multi_rnn_cell/cell_(0|[1-9][0-9]{0,5})/basic_lstm_cell/kernel");
    py::dict shapes = reader.attr("get_variable_to_shape_map")();
    // The kernel shapes by layer.
    py::object bare_kernel;
    std::vector<py::object> kernels;
    for (auto item : shapes) {
        const std::string name = py::str(item.first);
        std::smatch m;
        if (name == bare) {
            bare_kernel = py::reinterpret_borrow<py::object>(item.second);
        } else if (std::regex_match(name, m, layered)) {
            const size_t i = std::stoul(m[1].str());
            if (i >= kernels.size()) kernels.resize(i + 1);
            kernels[i] = py::reinterpret_borrow<py::object>(item.second);
        }
    }
    if (bare_kernel) {
        if (!kernels.empty()) return std::nullopt;
        kernels.push_back(bare_kernel);
    }
    if (kernels.empty()) return std::nullopt;
    Encoder encoder;
    encoder.layers = static_cast<long long>(kernels.size());
    for (size_t i = 0; i < kernels.size(); ++i) {
        if (!kernels[i]) return std::nullopt;  // a layer number left out
        std::vector<long long> shape;
        for (py::handle n : kernels[i]) {
            if (!py::isinstance<py::int_>(n)) return std::nullopt;
            shape.push_back(n.cast<long long>());
        }
        if (shape.size() != 2 || shape[1] <= 0 || shape[1] % 4 != 0) return std::nullopt;
        const long long units = shape[1] / 4;
        if (i == 0) encoder.cells = units;
        if (units != encoder.cells || shape[0] <= units || (i > 0 && shape[0] != 2 * units)) return std::nullopt;
    }
    return encoder;
}

// "1 layer", "2 layers".
std::string counted(long long n, const char* noun) {
    return std::to_string(n) + " " + noun + (n == 1 ? "" : "s");
}

// Runs `read`, a read of the checkpoint `modelfn`; TensorFlow's error of a
// base name that is no checkpoint, or of a checkpoint whose files are
// missing or damaged, is told in one line.
template <class Read>
auto reading_checkpoint(py::handle modelfn, Read read) -> decltype(read()) {
    try {
        return read();
    } catch (py::error_already_set& e) {
        if (!checkpoint_unreadable(e)) throw;
        std::string reason = missing_checkpoint_reason(modelfn);
        if (checkpoint_exists(modelfn)) {
            reason = py::str(e.value()).cast<std::string>();
            reason = reason.substr(0, reason.find('\n'));
        }
        vl::cli::fail("cannot read the checkpoint " + vl::repr_of(modelfn) + " (-modelfn): " + reason);
    }
}

// True when `modelfn` names one file of a checkpoint (its .index, .meta or a
// .data part) rather than the checkpoint's base name.
bool names_a_checkpoint_file(const std::string& modelfn) {
    const std::string base = modelfn.substr(modelfn.find_last_of('/') + 1);
    auto ends_with = [&](const std::string& tail) {
        return base.size() > tail.size() && base.compare(base.size() - tail.size(), tail.size(), tail) == 0;
    };
    return ends_with(".index") || ends_with(".meta") || base.find(".data-") != std::string::npos;
}

// The checks of the checkpoint `modelfn` (a base name that matches some file)
// before anything is packaged: TensorFlow must read it, it must hold the
// recurrent autoencoder's encoder with the layer count and cell size given,
// and its values must be finite. The windowed embedder builds that encoder
// and restores it from the checkpoint: one that does not hold it (a single
// file of a checkpoint named, which TensorFlow reads as a checkpoint of no
// variables, or another model's) can never load.
void check_checkpoint(py::handle modelfn, py::handle num_layers, py::handle cell_size) {
    py::object reader = reading_checkpoint(modelfn, [&] { return checkpoint_reader(modelfn); });
    const std::string named = "the checkpoint " + vl::repr_of(modelfn) + " (-modelfn)";
    if (std::optional<Encoder> encoder = encoder_of(reader)) {
        std::vector<std::string> differ;
        if (compare(num_layers, encoder->layers, Py_NE)) differ.push_back("-num_layers " + vl::str_of(num_layers));
        if (compare(cell_size, encoder->cells, Py_NE)) differ.push_back("-cell_size " + vl::str_of(cell_size));
        if (!differ.empty())
            vl::cli::fail(named + " holds " + counted(encoder->layers, "layer") + " of " +
                          counted(encoder->cells, "cell") + "; " + differ[0] +
                          (differ.size() > 1 ? " and " + differ[1] + " do" : " does") + " not match");
    } else {
        vl::cli::fail(named + " holds no LSTM encoder of the recurrent autoencoder, so no embedder can be built "
                      "from it" +
                      (names_a_checkpoint_file(vl::str_of(modelfn))
                           ? "; give the checkpoint's base name, without the file suffix"
                           : ""));
    }
    const NonFinite non_finite = reading_checkpoint(modelfn, [&] { return non_finite_variables(reader); });
    if (non_finite.bad > 0)
        vl::cli::fail(named + " holds values that are not finite in " + std::to_string(non_finite.bad) + " of " +
                      std::to_string(non_finite.variables) + " variables (a training that diverged); it is not "
                      "packaged");
}

// bundle_vectorizer::occupied, except that a path that cannot be listed (a
// file, say) is left to the packaging, which refuses it with the same OSError,
// told in one line after the inputs are checked.
bool occupied(const py::object& package_dir) {
    try {
        return bundle_vectorizer::occupied(package_dir);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
        return false;
    }
}

int run(Call& c, const py::object& parser, const py::object& args) {
    py::object num_layers = vl::cli::positive_int(parser, "num_layers", args.attr("num_layers"), "the number of layers");
    py::object cell_size = vl::cli::positive_int(parser, "cell_size", args.attr("cell_size"), "the cell size");
    // The weight is a record of the training, which the embedder does not use:
    // any number config.json can hold as JSON is taken.
    py::object l2_weight = vl::cli::finite_float(parser, "l2_weight", args.attr("l2_weight"), "the L2 weight");
    py::object time_resolution =
        vl::cli::positive_int(parser, "time_resolution", args.attr("time_resolution"), "the time resolution");
    check_encoder_version(c, parser, args.attr("encoder_version"));
    // An occupied package directory is refused before the inputs are read, as
    // the packaging refuses it before anything else.
    py::object package_dir = args.attr("package_dir");
    if (!vl::truthy(args.attr("force")) && occupied(package_dir))
        vl::cli::fail(bundle_vectorizer::occupied_refusal(package_dir));
    // The inputs are opened here first, so that a missing or unreadable one is
    // named with its option; the packaging checks them again before it
    // touches the package directory.
    py::object feafn = args.attr("feafn"), dicts_fn = args.attr("dicts_fn");
    vl::cli::reading("the training set", "-feafn", feafn,
                     [&] { return c.global("h5py").attr("File")(feafn, "r").attr("close")(); });
    vl::cli::reading("the dictionaries file", "-dicts_fn", dicts_fn,
                     [&] { return vl::builtin("open")(dicts_fn, "rb").attr("close")(); });
    // A base name that matches no file is left to the packaging, which
    // refuses it before it touches anything.
    py::object modelfn = args.attr("modelfn");
    if (py::len(py::module_::import("glob").attr("glob")(binop(modelfn, py::str("*"), PyNumber_Add))) > 0)
        check_checkpoint(modelfn, num_layers, cell_size);
    bundle_vectorizer::Made made;
    try {
        bundle_vectorizer::Recording recording(made);
        c.global("assemble_config_and_package_all")(package_dir, feafn, modelfn, num_layers, cell_size,
                                                    l2_weight, args.attr("encoder_version"), time_resolution,
                                                    dicts_fn, args.attr("timefield"),
                                                    py::arg("force") = args.attr("force"));
    } catch (py::error_already_set& e) {
        take_back(made);
        // A checkpoint base name that matches no file, or a file that cannot
        // be copied.
        if (!e.matches(PyExc_OSError)) throw;
        vl::cli::fail(py::str(e.value()).cast<std::string>());
    } catch (...) {
        take_back(made);
        throw;
    }
    say(percent("INFO: Packaging completed successfully. Package directory: %s", py::make_tuple(package_dir)));
    return 0;
}

py::object main(Call& c) {
    py::object parser = vl::cli::parser(command_line(), c.globals());
    py::object args = vl::cli::parse(parser, c["argv"]);
    return py::int_(vl::cli::report_failures("bundle_vectorizer", [&] { return run(c, parser, args); }));
}

}  // namespace

namespace bundle_vectorizer {

void define_command_line(py::module_& m) {
    vl::function(m, "main", "argv=None", main,
                 "Command line of the packager (argv defaults to sys.argv[1:]); returns 0 on success,\n"
                 "1 when the package directory is occupied (without -f), an input cannot be read, or\n"
                 "the checkpoint cannot be read, holds no encoder of the recurrent autoencoder, another\n"
                 "layer count or cell size than given or values that are not finite (the exit status\n"
                 "of the command). An option value out of range is a usage error (SystemExit 2). A\n"
                 "run that fails removes what it made.");
}

}  // namespace bundle_vectorizer
