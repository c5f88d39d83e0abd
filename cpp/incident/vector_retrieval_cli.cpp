// The cache generator's command line (`main`): reads an alerts file and an
// embedder package's config.json, builds one VectorRetrieval, writes its
// database to the cache file named by -o, and reports completion.
//
// Exit status: 0 after a written cache; 2 for a usage error, an option value
// it cannot take included; 1 when an input cannot be read (also an alerts
// file that is not JSON, or a checkpoint the config names that does not
// exist), when -o names a folder or a file in no existing folder, when the
// alerts or the database cannot take a setting (a time field the first alert
// lacks, a -pca_dim not below the embedding width or above the database's
// vectors), no filter gives a partition, or the embeddings of a partition are
// not finite (nothing is written then), and on any other failure (with its
// traceback).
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

// Why no staggered filter gave a partition: for each, the alerts it matches
// (none: filtered out; too few: the partition was skipped).
std::string no_partition_reason(vl::Call& c, py::handle search, py::handle staggered) {
    py::object alerts = search.attr("alerts_mastercopy");
    std::string why;
    for (auto& [field, value] : retrieval::constraint_entries(staggered)) {
        py::dict filter;
        filter[field] = value;
        const size_t n = py::len(retrieval::partition_alerts(c, alerts, filter, py::bool_(false)));
        why += (why.empty() ? "" : "; ") + vl::str_of(field) + ":" + vl::str_of(value);
        why += n == 0 ? std::string(" matches no alert (filtered out)")
                      : " matches only " + std::to_string(n) + " alert" + (n == 1 ? "" : "s") +
                            ", too few for a partition (at least " + std::to_string(retrieval::kSmallestPartition) +
                            " needed)";
    }
    return "no partition was built, so no cache was written: " + why;
}

// Why no cache was written for a database whose embeddings are not finite;
// `partitions` as incident::non_finite_summary gives them.
std::string non_finite_reason(const std::string& partitions) {
    return "the embeddings are not finite for " + partitions +
           " (does the embedder's checkpoint hold values that are not finite?); no cache was written";
}

// A cache file path that cannot take the cache (empty, a folder, or a file
// in a folder that does not exist) is told in one line (status 1) before
// anything is read.
void check_cache_folder(py::handle out) {
    py::object path = py::module_::import("os").attr("path");
    const std::string out_text = py::repr(out).cast<std::string>();
    if (py::len(out) == 0) vl::cli::fail("the cache file path (-o) is empty; give a file path.");
    py::object full = path.attr("abspath")(out);
    if (vl::truthy(path.attr("isdir")(full)))
        vl::cli::fail("the cache file " + out_text + " (-o) is a folder; give a file path.");
    py::object folder = path.attr("dirname")(full);
    if (!vl::truthy(path.attr("isdir")(folder))) {
        const std::string folder_text = py::repr(path.attr("dirname")(out)).cast<std::string>();
        if (vl::truthy(path.attr("exists")(folder)))
            vl::cli::fail(folder_text + " in the cache file path " + out_text + " (-o) is not a folder.");
        vl::cli::fail("the folder " + folder_text + " of the cache file " + out_text + " (-o) does not exist.");
    }
}

int run(vl::Call& c, const py::object& parser, const py::object& args) {
    const bool verbose = !vl::truthy(args.attr("silent"));
    // The cache replaces whatever file -o names: never one of the inputs.
    py::object path = py::module_::import("os").attr("path");
    for (const char* input : {"alertfn", "configfn"}) {
        py::object in = args.attr(input), out = args.attr("cachefn");
        if (vl::truthy(path.attr("exists")(out)) && vl::truthy(path.attr("exists")(in)) &&
            vl::truthy(path.attr("samefile")(out, in)))
            vl::cli::usage_error(parser, "the cache file " + py::repr(out).cast<std::string>() + " is the " +
                                             (std::string(input) == "alertfn" ? "alerts" : "config") +
                                             " file; writing the cache would replace it. Choose another -o.");
    }
    py::list alphas = vl::cli::finite_floats(parser, "mmd_alphas", args.attr("mmd_alphas"));
    py::object pca_dim = args.attr("pca_dim");
    // Its upper bound (below the embedding width, at most the database's
    // vectors) is told once the database is built.
    if (!pca_dim.is_none()) pca_dim = vl::cli::positive_int(parser, "pca_dim", pca_dim, "the PCA dimension");
    py::object staggered = args.attr("staggered_filters");
    try {
        retrieval::constraint_entries(staggered);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_AssertionError)) throw;
        vl::cli::option_error(parser, "staggered_filters",
                              "each comma-separated filter must be <key>:<value>, both non-empty; got " +
                                  py::repr(staggered).cast<std::string>());
    }
    check_cache_folder(args.attr("cachefn"));

    py::object config = vl::cli::json_input("the config file", "-config", args.attr("configfn"));
    incident::require_checkpoint(config, "the config file", "-config", args.attr("configfn"));
    py::object alertfn = args.attr("alertfn");

    // The database is built first and written only when it holds a partition:
    // a cache of none would serve no search, and an earlier cache stays.
    py::object search;
    try {
        search = vl::cli::reading_inputs({{"the alerts file", "-i", alertfn, vl::cli::Format::JSON}}, [&] {
            return c.global("VectorRetrieval")("embedding_mdl_config"_a = config, "alertfn"_a = alertfn,
                                               "verbose"_a = verbose, "mmd_alphas"_a = alphas,
                                               "staggered_filters"_a = staggered,
                                               "emb_database_output_cache_file"_a = py::none(), "pca_dim"_a = pca_dim,
                                               "timefield"_a = args.attr("timefield"));
        });
    } catch (py::error_already_set& e) {
        // Embeddings that are not finite, which the PCA of -pca_dim refuses.
        const std::string non_finite = retrieval::non_finite_database(e);
        if (!non_finite.empty()) vl::cli::fail(non_finite_reason(non_finite));
        // A -tfield the alerts do not hold, a -pca_dim the database cannot take.
        if (!retrieval::setting_refused(e)) throw;
        vl::cli::fail(py::str(e.value()).cast<std::string>());
    }
    if (py::len(search.attr("emb_db")) == 0) vl::cli::fail(no_partition_reason(c, search, staggered));
    // A database whose embeddings are not finite would rank every window
    // alike: it is not written, and an earlier cache stays.
    auto non_finite = incident::non_finite_partitions(search.attr("emb_db"));
    if (!non_finite.empty()) vl::cli::fail(non_finite_reason(incident::non_finite_summary(non_finite)));
    search.attr("_dump_emb_db")(args.attr("cachefn"));
    if (verbose) incident::say("INFO: Completed.");
    return 0;
}

py::object main_fn(vl::Call& c) {
    py::object argv = c["argv"];
    if (argv.is_none()) argv = py::module_::import("sys").attr("argv")[vl::slice(py::int_(1))];
    py::object parser = vl::cli::parser(command_line(), c.globals());
    py::object args = vl::cli::parse(parser, argv);
    const int status = vl::cli::report_failures("vector_retrieval", [&] { return run(c, parser, args); });
    return status == 0 ? py::object(py::none()) : py::object(py::int_(status));
}

}  // namespace

namespace retrieval {

void define_command_line(py::module_& m) {
    vl::function(m, "main", "argv=None", main_fn,
                 "Command line: builds the embedding database of an alerts file and writes its cache.\n"
                 "Returns None after a written cache, 1 when an input cannot be read, -o names a\n"
                 "folder or a file in no existing folder, the alerts or the database cannot take\n"
                 "-tfield or -pca_dim, no filter gives a partition, or the embeddings of a partition\n"
                 "are not finite (the exit status of the command).");
}

}  // namespace retrieval
