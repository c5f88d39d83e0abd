// The packager's command line: ten required options and -f, converted to the
// arguments of assemble_config_and_package_all.
#include "core/cli.hpp"
#include "core/pyclass.hpp"
#include "incident/pipeline_support.hpp"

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

py::object main(Call& c) {
    py::object args = vl::cli::parse(vl::cli::parser(command_line(), c.globals()), c["argv"]);
    py::object builtins = py::module_::import("builtins");
    py::object to_int = builtins.attr("int"), to_float = builtins.attr("float");
    py::object num_layers = to_int(args.attr("num_layers"));
    py::object cell_size = to_int(args.attr("cell_size"));
    py::object l2_weight = to_float(args.attr("l2_weight"));
    py::object time_resolution = to_int(args.attr("time_resolution"));
    c.global("assemble_config_and_package_all")(args.attr("package_dir"), args.attr("feafn"), args.attr("modelfn"),
                                                num_layers, cell_size, l2_weight, args.attr("encoder_version"),
                                                time_resolution, args.attr("dicts_fn"), args.attr("timefield"),
                                                py::arg("force") = args.attr("force"));
    say(percent("INFO: Packaging completed successfully. Package directory: %s", py::make_tuple(args.attr("package_dir"))));
    return py::int_(0);
}

}  // namespace

namespace bundle_vectorizer {

void define_command_line(py::module_& m) {
    vl::function(m, "main", "argv=None", main,
                 "Command line of the packager (argv defaults to sys.argv[1:]); returns 0 on success.");
}

}  // namespace bundle_vectorizer
