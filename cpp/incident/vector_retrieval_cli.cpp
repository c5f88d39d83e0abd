// The cache generator's command line (`main`): reads an alerts file and an
// embedder package's config.json, builds one VectorRetrieval whose database
// is written to the cache file named by -o, and reports completion.
#include "core/cli.hpp"
#include "incident/pipeline_support.hpp"
#include "incident/vector_retrieval_core.hpp"

#include <string>

namespace py = pybind11;
using namespace pybind11::literals;
using vl::cli::none;
using vl::cli::Option;

namespace {

const vl::cli::Table& command_line() {
    static const vl::cli::Table table = {
        "Generate an alert cache file for IA search & rank runtime.",
        nullptr,
        {
            Option({"-i", "--inFile"}).dest("alertfn").required().fallback(none()).metavar("<json>")
                .help("json file with alerts"),
            Option({"-o", "--outFile"}).dest("cachefn").required().metavar("<outfn>")
                .help("Cache file to be generated. Can be used with runtime for fast loading."),
            Option({"-config", "--config"}).dest("configfn").required().metavar("<json>")
                .help("Package config file. "),
            Option({"-filters", "--filters"}).dest("staggered_filters").required().metavar("<str>")
                .help("Comma-separated filters to stagger alerts by partition (usually by datacenter). Filter "
                      "format: <key>:<value>. Ex.: 'datacenter:dc01,datacenter:dc02'. The value can be '' (will do "
                      "no filtering)"),
            Option({"-tfield", "--tfield"}).dest("timefield").required(false).fallback("updateTime").metavar("<str>")
                .help("Key within an alert carrying timestamp"),
            Option({"-mmd_alphas", "--mmd_alphas"}).dest("mmd_alphas").required(false).fallback("0.1,0.5")
                .metavar("<str>").help("Comma-separated alpha values for the MMD"),
            Option({"-pca_dim", "--pca_dim"}).dest("pca_dim").required(false).fallback(none()).metavar("<int>")
                .help("Activates projection PCA."),
            Option({"-s", "--silent"}).dest("silent").required(false).action("store_true")
                .help("Turn off verbosity."),
        }};
    return table;
}

py::object main_fn(vl::Call& c) {
    py::object argv = c["argv"];
    if (argv.is_none()) argv = py::module_::import("sys").attr("argv")[vl::slice(py::int_(1))];
    py::object args = vl::cli::parse(vl::cli::parser(command_line(), c.globals()), argv);
    const bool verbose = !vl::truthy(args.attr("silent"));
    // The cache replaces whatever file -o names: never one of the inputs.
    py::object path = py::module_::import("os").attr("path");
    for (const char* input : {"alertfn", "configfn"}) {
        py::object in = args.attr(input), out = args.attr("cachefn");
        if (vl::truthy(path.attr("exists")(out)) && vl::truthy(path.attr("exists")(in)) &&
            vl::truthy(path.attr("samefile")(out, in)))
            vl::raise(PyExc_ValueError, "ERROR: the cache file " + py::repr(out).cast<std::string>() + " is the " +
                                            (std::string(input) == "alertfn" ? "alerts" : "config") +
                                            " file; writing the cache would replace it. Choose another -o.");
    }
    py::object f = vl::builtin("open")(args.attr("configfn"), "rt");
    py::object config;
    try {
        config = c.global("json").attr("load")(f);
    } catch (...) {
        f.attr("close")();
        throw;
    }
    f.attr("close")();
    py::list alphas;
    for (py::handle piece : args.attr("mmd_alphas").attr("split")(","))
        alphas.append(vl::builtin("float")(piece.attr("strip")()));
    py::object pca_dim = args.attr("pca_dim");
    if (!pca_dim.is_none()) pca_dim = vl::builtin("int")(pca_dim);
    c.global("VectorRetrieval")("embedding_mdl_config"_a = config, "alertfn"_a = args.attr("alertfn"),
                                "verbose"_a = verbose, "mmd_alphas"_a = alphas,
                                "staggered_filters"_a = args.attr("staggered_filters"),
                                "emb_database_output_cache_file"_a = args.attr("cachefn"), "pca_dim"_a = pca_dim,
                                "timefield"_a = args.attr("timefield"));
    if (verbose) incident::say("INFO: Completed.");
    return py::none();
}

}  // namespace

namespace retrieval {

void define_command_line(py::module_& m) {
    vl::function(m, "main", "argv=None", main_fn,
                 "Command line: builds the embedding database of an alerts file and writes its cache.");
}

}  // namespace retrieval
