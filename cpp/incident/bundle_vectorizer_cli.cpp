// The packager's command line: ten required options and -f, converted to the
// arguments of assemble_config_and_package_all.
//
// Exit status: 0 after a written package; 2 for a usage error (an option
// value that does not convert, or an encoder version the embedders do not
// know); 1 when the package directory is occupied (without -f), an input
// cannot be read or no checkpoint file matches -modelfn, and on any other
// failure (with its traceback). A run that fails takes back what it made: the
// files it wrote and the folders it created.
#include "core/cli.hpp"
#include "core/pyclass.hpp"
#include "incident/bundle_vectorizer.hpp"
#include "incident/pipeline_support.hpp"

#include <functional>
#include <string>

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
    for (auto d = made.folders.rbegin(); d != made.folders.rend(); ++d) attempt([&] { os.attr("rmdir")(*d); });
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
    py::object num_layers = vl::cli::int_value(parser, "num_layers", args.attr("num_layers"));
    py::object cell_size = vl::cli::int_value(parser, "cell_size", args.attr("cell_size"));
    py::object l2_weight = vl::cli::float_value(parser, "l2_weight", args.attr("l2_weight"));
    py::object time_resolution = vl::cli::int_value(parser, "time_resolution", args.attr("time_resolution"));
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
    bundle_vectorizer::Made made;
    try {
        bundle_vectorizer::Recording recording(made);
        c.global("assemble_config_and_package_all")(package_dir, feafn, args.attr("modelfn"), num_layers, cell_size,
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
                 "1 when the package directory is occupied (without -f) or an input cannot be read\n"
                 "(the exit status of the command). A run that fails removes what it made.");
}

}  // namespace bundle_vectorizer
