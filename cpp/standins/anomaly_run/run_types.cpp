// The run enumerations of the anomaly runner and the argparse actions that
// turn an option's text into a member. Members are standard enum members
// (compare by identity, `.name`, `.value`); their values are the texts the
// anomaly pipelines and collections understand.
#include "core/pyclass.hpp"

#include <string>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace {

using Members = std::vector<std::pair<const char*, const char*>>;

// Builds a standard enum class with the functional Enum API from (member name, value) pairs and
// binds it on the module under that name. Passing module and qualname makes the class report this
// module as its home, rather than leaving the API to guess from the caller.
void add_enum(py::module_& m, const char* name, const Members& members) {
    py::list pairs;
    // Members are added in vector order, so iteration and the names in error messages keep that
    // order.
    for (const auto& [member, value] : members) pairs.append(py::make_tuple(member, value));
    py::object Enum = py::module_::import("enum").attr("Enum");
    m.attr(name) = Enum(name, pairs, py::arg("module") = m.attr("__name__"), py::arg("qualname") = name);
}

// Stores the member named by the option text under the destination. The
// parser has already checked the text against the option's choices; a text
// that names no member (choices not given) is refused like a bad choice.
py::object action_call(vl::Call& c) {
    const py::object& self = c.self();
    // The enum class comes from the _enum attribute that add_action puts on each action class, so
    // this one body serves every action.
    py::object enum_cls = py::type::of(self).attr("_enum");
    py::object values = c["values"];
    py::object member;
    // A value that is already a member, such as a default, is stored as it is. Any other value is
    // looked up by member name, not by value: "BATCH" finds AnomalyExecutionModeType.BATCH, while
    // "Batch" is refused.
    if (py::isinstance(values, enum_cls)) {
        member = values;
    } else {
        py::dict by_name = enum_cls.attr("__members__");
        // Building a py::str from a non-string calls str() on it, so the lookup is always by text.
        py::str key(values);
        if (!by_name.contains(key)) {
            py::object err = vl::import_from("argparse", "ArgumentError");
            py::list names;
            // Iterating the mapping yields (name, member) pairs, and only the names go into the
            // message.
            for (auto item : by_name) names.append(item.first);
            // ArgumentError takes (action, message). Setting it as the pending Python error and
            // throwing error_already_set makes it leave __call__ as that exception for argparse to
            // report.
            PyErr_SetObject(err.ptr(), py::make_tuple(self, py::str("invalid choice: {!r} (choose from {})")
                                                                .attr("format")(values, py::str(", ").attr("join")(names)))
                                           .ptr());
            throw py::error_already_set();
        }
        member = by_name[key];
    }
    // The action's dest names the namespace attribute that receives the member.
    py::setattr(c["namespace"], self.attr("dest"), member);
    return py::none();
}

// The enum named by enum_name must already be bound on m, because the class body reads it at once.
void add_action(py::module_& m, const char* name, const char* enum_name) {
    vl::Class(m, name, vl::bases({"argparse:Action"}),
              "Argument action: stores the enumeration member named by the option text.")
        .attr("_enum", m.attr(enum_name))
        .method("__call__", "parser, namespace, values, option_string=None", action_call);
}

// "auto" (automatic choice) or a whole number.
py::object lookback_win_type(vl::Call& c) {
    py::object v = c["text"];
    // Anything with __index__ passes through as an int. A bool is excluded, since True would
    // otherwise become 1.
    if (PyIndex_Check(v.ptr()) && !py::isinstance<py::bool_>(v)) return py::int_(v);
    if (py::isinstance<py::str>(v)) {
        std::string text = v.cast<std::string>();
        size_t b = text.find_first_not_of(" \t"), e = text.find_last_not_of(" \t");
        // Only spaces and tabs are trimmed. All-blank text becomes empty and is refused below.
        text = b == std::string::npos ? "" : text.substr(b, e - b + 1);
        if (text == "auto") return py::str("auto");
        // One leading sign is allowed: "+12" gives 12 and "-3" gives -3. A lone "+" or an empty
        // text fails, since at least one character must follow the sign.
        size_t start = (!text.empty() && (text[0] == '-' || text[0] == '+')) ? 1 : 0;
        bool digits = text.size() > start;
        for (size_t i = start; i < text.size(); ++i) digits = digits && text[i] >= '0' && text[i] <= '9';
        // Converting through Python's int of the text keeps long digit strings exact, with no
        // overflow.
        if (digits) return py::int_(py::str(text));
    }
    // Anything else reaches here, for example 3.0 or "AUTO". ArgumentTypeError is the error
    // argparse turns into an invalid-value message.
    vl::raise(vl::import_from("argparse", "ArgumentTypeError").ptr(),
              "lookback window must be 'auto' or a whole number, got " + py::repr(v).cast<std::string>());
}

}  // namespace

VL_MODULE(types, m) {
    add_enum(m, "AnomalyExecutionModeType", {{"STREAM", "Stream"}, {"BATCH", "Batch"}});
    add_enum(m, "AnomalyAlgorithmType", {{"DEEPAD", "DeepAD"},
                                         {"PREDAD", "PredAD"},
                                         {"WINDOWAD", "WindowAD"},
                                         {"RELATIONSHIPAD", "RelationshipAD"},
                                         {"ECHODETECTOR", "EchoDetector"}});
    add_enum(m, "TSPDAGType", {{"EXT_ML", "ext_ml"},
                               {"STATS", "stats"},
                               {"BENCHMARK_ML", "benchmark_ml"},
                               {"DL", "dl"},
                               {"TS_DL", "ts_dl"}});
    add_enum(m, "AnomalyScoringAlgorithmType", {{"CHISQUARE", "Chi-Square"},
                                                {"IID", "iid"},
                                                {"QSCORE", "Q-Score"},
                                                {"SLIDING_WINDOW", "Sliding-Window"},
                                                {"ADAPTIVE_SLIDING_WINDOW", "Adaptive-Sliding-Window"},
                                                {"CONTEXTUAL_ANOMALY", "Contextual-Anomaly"}});
    add_enum(m, "AnomalyScoringPredictionType",
             {{"TRAINING", "training"}, {"RECENT", "recent"}, {"BATCH", "batch"}, {"SLIDING", "sliding"}});
    add_enum(m, "WindowADAlgorithmType", {{"ISOLATION_FOREST", "IsolationForest"},
                                          {"NEAREST_NEIGHBOR", "NearestNeighbor"},
                                          {"ELLIPTIC_ENVELOPE", "EllipticEnvelope"},
                                          {"MIN_COV_DET", "MinCovDet"},
                                          {"ANOMALY_ENSEMBLER", "AnomalyEnsembler"}});
    add_enum(m, "RelationshipADAlgorithmType", {{"GMM_L1", "GMM_L1"}});
    add_enum(m, "EchoDetectorAlgorithmType", {{"DNN_AE", "DNN_AE"}, {"CNN", "CNN"}});

    // The actions come after every add_enum because each one reads its enum from m.
    // RelationshipADAlgorithmType and EchoDetectorAlgorithmType get no action here.
    add_action(m, "AnomalyExecutionModeAction", "AnomalyExecutionModeType");
    add_action(m, "AnomalyAlgoAction", "AnomalyAlgorithmType");
    add_action(m, "DagAction", "TSPDAGType");
    add_action(m, "AnomalyScoringAlgoAction", "AnomalyScoringAlgorithmType");
    add_action(m, "PredTypeAction", "AnomalyScoringPredictionType");
    add_action(m, "AnomalyEstimatorAction", "WindowADAlgorithmType");

    vl::function(m, "lookback_win_type", "text", lookback_win_type,
                 "Argument type of a lookback option: 'auto' for the automatic choice, else a whole number.");
}
