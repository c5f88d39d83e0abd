// The message catalogue: one text per identifier ("VELMARTSLIBS" + four
// digits + E for errors, W for warnings). Values passed to get_message fill
// the text's positional fields ({0}, {1}, ...). New identifiers are added to
// kCatalogue below.
#include "core/pyclass.hpp"

namespace py = pybind11;

namespace {

// Both fields point to string literals, so the table needs no allocation and can be constexpr.
struct Entry {
    const char* id;
    const char* text;
};

// Lookup is a linear scan that returns on the first match, so if an identifier appeared twice, its
// first entry would be used.
constexpr Entry kCatalogue[] = {
    // Lookback forecasting estimator.
    {"VELMARTSLIBS0042E",
     "Unknown data transformation scheme. Use None, \"auto\", \"log\", \"mean_division\", \"mean_substraction\", "
     "\"mean_division_log\", \"mean_substraction_log\", \"sqrt\", \"reciprocal\", \"anscombe\" or \"fisher\"."},
    {"VELMARTSLIBS0043E", "The step list needs at least one transformer step before the final estimator."},
    {"VELMARTSLIBS0044E", "The object of the last step is not an estimator: it needs fit and predict methods."},
    {"VELMARTSLIBS0045E",
     "No lookback history is kept: set store_lookback_history to True to store and use the lookback history."},
    {"VELMARTSLIBS0046E",
     "Prediction type '{0}' is not supported: use 'sliding' (with a prediction window of at least 1) or "
     "'forecast'."},
    {"VELMARTSLIBS0047E",
     "A forecast needs at least {0} rows (one lookback window, stored history included), but {1} were given."},
    {"VELMARTSLIBS0048E", "A recursive multi-step forecast needs exactly {0} rows (one lookback window), but {1} "
                          "were given."},
    {"VELMARTSLIBS0049E", "A recursive multi-step forecast needs a prediction window (pred_win) of 1."},
    {"VELMARTSLIBS0050E",
     "A recursive multi-step forecast of several steps needs the feature columns to equal the target columns."},
    {"VELMARTSLIBS0051E",
     "Multi-step sliding-window prediction needs a lookback window of at least one row and a "
     "multistep_prediction_strategy of \"recursive\" or \"multioutput\"."},
    {"VELMARTSLIBS0052E", "The prediction intervals could not be computed."},
    {"VELMARTSLIBS0053E", "Prediction intervals need an EnsembleRegressor as the final estimator."},
    {"VELMARTSLIBS0055E", "The stored lookback history could not be joined with the given rows: {0}"},
    {"VELMARTSLIBS0067E", "The input holds NaN values; fill or remove them before predicting."},
    // Exogenous-aware forecasting pipeline.
    {"VELMARTSLIBS0106E", "The forecast window must be an integer of at least 1."},
    {"VELMARTSLIBS0010W",
     "Future exogenous values were given, but the final step takes none (it has no look-ahead columns); "
     "they are ignored by it."},
    {"VELMARTSLIBS0011W", "Future exogenous values were given to a pipeline without exogenous columns."},
};

// message_id must be a str instance. The text is returned with the identifier and a colon in
// front: VELMARTSLIBS0047E with values 12 and 5 reads "VELMARTSLIBS0047E: A forecast needs at
// least 12 rows ..., but 5 were given."
py::object get_message(vl::Call& c) {
    py::object message_id = c["message_id"];
    if (!py::isinstance<py::str>(message_id))
        vl::raise(PyExc_TypeError, "message_id must be a string, not " +
                                       py::str(py::type::of(message_id).attr("__name__")).cast<std::string>());
    const std::string id = message_id.cast<std::string>();
    for (const Entry& e : kCatalogue) {
        if (id == e.id) {
            // The identifier is joined on before formatting. It holds no braces, so only the
            // text's own fields are filled.
            py::str text = py::str(std::string(e.id) + ": " + e.text);
            try {
                // str.format ignores surplus positional values, so a text without fields accepts
                // any number of them.
                return text.attr("format")(*c.varargs());
            } catch (py::error_already_set& err) {
                // Too few values for the text's fields: name the message and the count.
                if (!err.matches(PyExc_IndexError)) throw;
                vl::raise(PyExc_ValueError, "message " + id + " needs more values than the " +
                                                std::to_string(py::len(c.varargs())) + " given: " + e.text);
            }
        }
    }
    // Matching is exact and case-sensitive. An identifier not in the table raises KeyError, as a
    // dictionary lookup would.
    PyErr_SetObject(PyExc_KeyError, py::str("unknown message identifier " + py::repr(message_id).cast<std::string>()).ptr());
    throw py::error_already_set();
}

}  // namespace

VL_MODULE(messages, m) {
    // Because message_id follows *args in the signature, it must be passed by keyword, and every
    // positional argument becomes a format value.
    vl::Class(m, "Messages", vl::bases({"builtins:object"}), "Catalogue of the library's messages.")
        .static_method("get_message", "*args, message_id", get_message,
                       "The text of message_id with the positional values filled in; KeyError for an unknown "
                       "identifier.");
}
