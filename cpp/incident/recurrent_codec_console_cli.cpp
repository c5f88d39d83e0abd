// The trainer's command line: 27 options, read into run settings by the
// module's script (recurrent_codec_console.cpp).
#include "core/cli.hpp"
#include "core/pyclass.hpp"
#include "incident/pipeline_support.hpp"

#include <string>

namespace py = pybind11;
using vl::cli::none;
using vl::cli::Option;
using namespace incident;

namespace {

// An option that takes a value.
Option value(const char* single, const char* dbl, const char* dest) {
    // Takes both the short and long spelling plus the key the parsed value is stored under;
    // callers chain required, metavar, fallback and help onto the returned Option, and those
    // without a fallback get none.
    return Option({single, dbl}).dest(dest);
}

// An on/off switch, off unless given.
Option flag(const char* single, const char* dbl, const char* dest, const char* help) {
    // Fixes the action to store_true and the default to false so callers only supply help text;
    // unlike value(), no required() call is made, so every switch built here is optional.
    return Option({single, dbl}).dest(dest).action("store_true").fallback(false).help(help);
}

}  // namespace

namespace recurrent_codec_console {

// Expects globals to hold scommon and DEFAULT_GO_VALUE before it is called, since both are read
// while the help text and defaults are built; the same globals are then handed on to the parser.
py::object command_line_parser(const py::dict& globals) {
    // The input help names the training set's keys, as common_stuff defines them.
    py::object scommon = globals["scommon"];
    // Converts each named attribute of scommon through Python str(), so key constants that are not
    // strings still appear in their printed form.
    auto key = [&](const char* name) { return std::string(py::str(scommon.attr(name))); };
    // The five keys are joined in a fixed order with differing separators: with keys named d, x,
    // y, dx and dy the text ends in {d, x,y,dx,dy}.
    const std::string inp_help = "preprocessed data file in h5 format. Must contain following keys: {" +
                                 key("TRAINSET_DESCR_KEY") + ", " + key("TRAINSET_X_KEY") + "," +
                                 key("TRAINSET_Y_KEY") + "," + key("DEVSET_X_KEY") + "," + key("DEVSET_Y_KEY") + "}";
    // Converting through builtins.float lets the %.1f pattern format an integer setting too, so a
    // DEFAULT_GO_VALUE of 1 becomes 1.0 and the help shows [1.0]; the same object is later the
    // fallback of -go, so help and default always agree.
    py::object go_default = py::module_::import("builtins").attr("float")(globals["DEFAULT_GO_VALUE"]);
    const std::string go_help = percent("Initial value to start off the decoder [%.1f]", py::make_tuple(go_default));

    // Each dest string is the name a parsed value is stored under, so renaming one changes what
    // the settings code must look up. Six options call required() with no argument (-i, -rd, -ld,
    // -e, -nl, -H); the rest are optional, mostly falling back to none.
    const vl::cli::Table table = {
        "Encoder-Decoder Autoencoder Trainer.",
        nullptr,
        {
            value("-i", "--inFile", "datafn").required().metavar("<alertsfn>").help(inp_help),
            value("-rd", "--runDir", "run_dir").required().metavar("<dir>")
                .help("Base dir for models + checkpoints. An experiment-specific subdir will be created there."),
            value("-ld", "--logDir", "log_dir").required().metavar("<dir>")
                .help("Base dir for tensorboard logs. An experiment-specific subdir will be created there."),
            value("-lr", "--learningRate", "lr").required(false).metavar("<float>").fallback(0.001)
                .help("Learning rate."),
            value("-m", "--modelFile", "mdlfn").required(false).metavar("<mdlfn>").fallback(none())
                .help("Load pre-existing model (continue updating it)"),
            value("-e", "--numEpochs", "num_epochs").required().metavar("<int>")
                .help("Number of training epochs over train set"),
            value("-exp", "--expPrefix", "exp_pref").required(false).metavar("<str>").fallback("exp_")
                .help("String will be prefixed to experiment-specific signature."),
            value("-compress", "--compress", "compress_layers").required(false).metavar("<int,int,...>")
                .fallback(none()).help("comma-separated layer sizes, e.g., 10,2,10"),
            value("-nl", "--numLayers", "num_layers").required().help("Number of layers."),
            value("-H", "--cellSize", "cell_size").required().help("Cell size."),
            flag("-use_dev_partition", "--use_dev_partition", "use_dev_part",
                 "Use DEV to train instead of TRAIN (which is used to cros-val)."),
            value("-train_dev_suffixes", "--train_dev_suffixes", "train_dev_suffixes").required(false)
                .metavar("<str, str>").fallback(none())
                .help("Comma-separated list of suffixes identifying partitions within the h5 to train and dev on"
                      "The suffixes must give valid keys in the h5 when affixed to 'X' and 'Y'."
                      "Example: \"_train,_dev2\""),
            value("-B", "--batchSize", "batch_size").required(false).fallback(10).help("Batch size."),
            value("-maxcpt", "--maxCheckpoints", "max_checkpoints").required(false).fallback(none())
                .help("This many most recent checkpoints to keep [All]"),
            value("-tv", "--tensorboardVerbose", "tensorboard_verbose").required(false).fallback(none())
                .help("Pass this int value to tensorboard logger [0]"),
            value("-l2", "--l2RegularizerWeight", "l2_weight").required(false).fallback(none())
                .help("L2-regularizer weight [0]"),
            value("-go", "--goValue", "go_value").required(false).fallback(go_default).help(go_help),
            value("-att", "--attHeads", "attention_heads").required(false).fallback(none())
                .help("Specify number of attention reader heads [Default 0 == no attention]"),
            flag("-up", "--usePrevious", "use_previous", "Train with decoder getting previous output as input [Off]."),
            value("-up_t", "--usePreviousFromT", "use_previous_t").required(false).fallback(none())
                .help("As -up but start using previous from t=<value> (0-based indexing)."),
            flag("-AL", "--attLayers", "att_all_layers",
                 "Attention will look at all input layers instead of the top [Off]."),
            value("-dropout", "--dropout", "dropout_str").required(false).fallback(none())
                .help("Comma-separated list of keep probs, corresp. to {inp, state, out}"),
            flag("-dropout_encdec", "--dropout_encdec", "dropout_encdec",
                 "Apply dropout to both the encoder and the decoder [Off]."),
            value("-infofn_exploc", "--infofn_exploc", "infofn_exploc").required(false).fallback(none())
                .help("File will be created, containing full directory name pointing to the checkpoints."),
            value("-subsample_train", "--subsample_train", "subsample_train_frac").required(false).fallback(none())
                .help("Subsample the trainset randomly to a fraction."),
            value("-subsample_dev", "--subsample_dev", "subsample_dev_frac").required(false).fallback(none())
                .help("Subsample the devset randomly to a fraction."),
            flag("-v", "--v", "verbose", "Be verbose."),
        }};
    // Passes the finished table together with the caller's globals and returns whatever object
    // vl::cli::parser builds from them.
    return vl::cli::parser(table, globals);
}

}  // namespace recurrent_codec_console
