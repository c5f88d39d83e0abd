// Catalogue of forecasting pipeline graphs for a model search: each graph is
// a list of stages, each stage a list of (step name, instance) candidates.
// The optional regressors (xgboost, lightgbm) and the deep-learning
// candidates (TensorFlow) are offered only where their libraries import; the
// builders read the flags, RANDOM_STATE and the candidate classes from the
// module's globals at every call, and return fresh instances each time. The
// ten graph constants are built once, at import.
#include "core/pyclass.hpp"

#include <initializer_list>
#include <string>

namespace py = pybind11;

namespace {

// The guarded imports catch every error a library raises while it loads,
// but let an interrupt or an exit request through.
bool is_stop_request(const py::error_already_set& e) {
    // Only these two are re-raised; every other error while loading a library counts as "not
    // installed".
    return e.matches(PyExc_KeyboardInterrupt) || e.matches(PyExc_SystemExit);
}

// A guarded import: `flag` is set to whether `load` (which binds the
// library's names in the module) succeeded; a failure is logged as `message`.
template <class Load>
void optional_import(py::module_& m, const py::object& logger, const char* flag, const char* message, Load load) {
    // The flag is set false first, so it exists and reads false whenever load fails.
    m.attr(flag) = false;
    try {
        load();
        m.attr(flag) = true;
    } catch (py::error_already_set& e) {
        if (is_stop_request(e)) throw;
        // Only the fixed message is logged; the text of the caught error is discarded.
        logger.attr("error")(message);
    }
}

// The class is looked up in the module's globals at call time and called without arguments, so
// each call gives a fresh instance.
py::object make(vl::Call& c, const char* name) { return c.global(name)(); }

py::object seeded(vl::Call& c, const char* name, py::object seed) {
    return c.global(name)(py::arg("random_state") = seed);
}

// A candidate is a (step name, instance) tuple.
py::tuple cand(const char* step, py::object instance) { return py::make_tuple(step, std::move(instance)); }

// Candidates named after their classes, built without arguments, in order.
py::list plain(vl::Call& c, std::initializer_list<const char*> names) {
    py::list stage;
    for (const char* name : names) stage.append(cand(name, make(c, name)));
    return stage;
}

// Nine value transforms.
constexpr std::initializer_list<const char*> kValueTransformers = {
    "Log", "Reciprocal", "Anscombe", "Sqrt", "Fisher", "MeanDivision", "MeanSubtraction", "MeanDivisionLog",
    "MeanSubtractionLog"};
// Six window feature makers.
constexpr std::initializer_list<const char*> kWindowFeatures = {
    "Flatten", "WaveletFeatures", "FFTFeatures", "SummaryStatistics", "AdvancedSummaryStatistics",
    "HigherOrderStatistics"};
// Five flattening transforms.
constexpr std::initializer_list<const char*> kFlatteners = {
    "Flatten", "NormalizedFlatten", "DifferenceFlatten", "DifferenceNormalizedFlatten", "LocalizedFlatten"};

// Stage order in the list is the pipeline order.
py::list stages(std::initializer_list<py::list> parts) {
    py::list out;
    for (const py::list& part : parts) out.append(part);
    return out;
}

// Three stages: 9 value transforms, 6 window feature makers and 2 regressors, i.e. 108
// combinations.
py::object ml_dag(vl::Call& c) {
    py::list function_transformers = plain(c, kValueTransformers);
    py::list data_transformers = plain(c, kWindowFeatures);
    py::list models;
    models.append(cand("LinearRegression", make(c, "LinearRegression")));
    models.append(cand("DecisionTreeRegressor", seeded(c, "DecisionTreeRegressor", c.global("RANDOM_STATE"))));
    return stages({function_transformers, data_transformers, models});
}

// The first function candidate is a NoOp listed under the step name SkipTransformer, so a graph
// can skip the value transform; 10 function, 5 data and 7 to 9 model candidates.
py::object extended_ml_dag(vl::Call& c) {
    py::list function_transformers;
    function_transformers.append(cand("SkipTransformer", make(c, "NoOp")));
    for (const char* name : kValueTransformers) function_transformers.append(cand(name, make(c, name)));
    py::list data_transformers = plain(c, kFlatteners);
    py::list models;
    models.append(cand("LinearRegression", make(c, "LinearRegression")));
    for (const char* name : {"DecisionTreeRegressor", "MLPRegressor", "LinearSVR"})
        models.append(cand(name, seeded(c, name, c.global("RANDOM_STATE"))));
    models.append(cand("HuberRegressor", make(c, "HuberRegressor")));
    for (const char* name : {"RandomForestRegressor", "GradientBoostingRegressor"})
        models.append(cand(name, seeded(c, name, c.global("RANDOM_STATE"))));
    // XGBRegressor gets no random_state, unlike the seeded regressors.
    if (vl::truthy(c.global("xgboost_installed"))) models.append(cand("xgboost", make(c, "XGBRegressor")));
    // Only the module lgb is bound by the guarded import, so the regressor is reached through it.
    if (vl::truthy(c.global("lgbm_installed")))
        models.append(cand("lightGBM", c.global("lgb").attr("LGBMRegressor")(py::arg("random_state") = c.global("RANDOM_STATE"))));
    return stages({function_transformers, data_transformers, models});
}

// 7 function transforms, 5 flatteners and 4 regressors; LinearSVR and RandomForestRegressor are
// seeded with 0 here, not RANDOM_STATE.
py::object benchmarked_ml_dag(vl::Call& c) {
    py::list function_transformers;
    function_transformers.append(cand("SkipTransformer", make(c, "NoOp")));
    for (const char* name : {"Log", "Reciprocal", "Sqrt", "MeanDivision", "MeanSubtraction", "MeanDivisionLog"})
        function_transformers.append(cand(name, make(c, name)));
    py::list data_transformers = plain(c, kFlatteners);
    const bool multi = vl::truthy(c["multi_output"]);
    py::list models;
    // With multi_output each regressor is wrapped in MultiOutputRegressor, but the step name stays
    // the regressor's.
    auto add = [&](const char* name, py::object regressor) {
        models.append(cand(name, multi ? c.global("MultiOutputRegressor")(regressor) : regressor));
    };
    add("LinearRegression", make(c, "LinearRegression"));
    add("LinearSVR", seeded(c, "LinearSVR", py::int_(0)));
    add("HuberRegressor", make(c, "HuberRegressor"));
    add("RandomForestRegressor", seeded(c, "RandomForestRegressor", py::int_(0)));
    return stages({function_transformers, data_transformers, models});
}

// Only two stages: there is no value-transform stage, and the data stage holds the five
// flatteners.
py::object fast_ml_dag(vl::Call& c) {
    py::list data_transformers = plain(c, kFlatteners);
    py::list models;
    models.append(cand("LinearRegression", make(c, "LinearRegression")));
    for (const char* name : {"DecisionTreeRegressor", "MLPRegressor", "LinearSVR"})
        models.append(cand(name, seeded(c, name, c.global("RANDOM_STATE"))));
    models.append(cand("HuberRegressor", make(c, "HuberRegressor")));
    models.append(cand("GradientBoostingRegressor", seeded(c, "GradientBoostingRegressor", c.global("RANDOM_STATE"))));
    return stages({data_transformers, models});
}

// Every deep regressor is built for one output and without progress output; input_dimension is
// (1,) for the flat graph and (1, 1) for the time-series graph.
py::object dl_regressor(vl::Call& c, const char* name, py::tuple input_dimension) {
    return c.global(name)(py::arg("input_dimension") = input_dimension, py::arg("output_dimension") = 1,
                          py::arg("verbose") = 0);
}

// Four stages: 8 function transforms including TSMinMaxScaler listed as MinMaxScaler, 6 window
// feature makers, MinMaxXYScaler and the deep regressors.
py::object dl_dag(vl::Call& c) {
    py::list function_transformers;
    for (const char* name : {"Log", "Reciprocal", "Sqrt", "Fisher", "MeanDivision", "MeanDivisionLog",
                             "MeanSubtractionLog"})
        function_transformers.append(cand(name, make(c, name)));
    function_transformers.append(cand("MinMaxScaler", make(c, "TSMinMaxScaler")));
    py::list data_transformers = plain(c, kWindowFeatures);
    py::list normalizers = plain(c, {"MinMaxXYScaler"});
    py::list models;
    // The regressor classes are only imported when TensorFlow loaded; without it the stage is an
    // empty list but is still in the graph.
    if (vl::truthy(c.global("tf_installed")))
        for (const char* name : {"DNNRegressor", "DeepDNNRegressor"})
            models.append(cand(name, dl_regressor(c, name, py::make_tuple(1))));
    return stages({function_transformers, data_transformers, normalizers, models});
}

// Two preprocessors, TimeTensorTransformer, and six sequence regressors or an empty stage without
// TensorFlow.
py::object timeseries_dl_dag(vl::Call& c) {
    py::list data_preprocessor;
    data_preprocessor.append(cand("MinMaxScaler", make(c, "TSMinMaxScaler")));
    data_preprocessor.append(cand("NoOp", make(c, "NoOp")));
    py::list transformers = plain(c, {"TimeTensorTransformer"});
    py::list ts_models;
    if (vl::truthy(c.global("tf_installed")))
        for (const char* name : {"SimpleLSTMRegressor", "DeepLSTMRegressor", "SimpleCNNRegressor", "DeepCNNRegressor",
                                 "WaveNetRegressor", "SeriesNetRegressor"})
            ts_models.append(cand(name, dl_regressor(c, name, py::make_tuple(1, 1))));
    return stages({data_preprocessor, transformers, ts_models});
}

// One stage, whose three models depend on multi_output: MeanModel, MT2RForecaster and ZeroModel
// for several targets, otherwise ARIMAModel, SARIMAModel and T2RForecaster.
py::object stats_dag(vl::Call& c) {
    py::list stats = vl::truthy(c["multi_output"]) ? plain(c, {"MeanModel", "MT2RForecaster", "ZeroModel"})
                                                   : plain(c, {"ARIMAModel", "SARIMAModel", "T2RForecaster"});
    return stages({stats});
}

// A single stage holding one ZeroModel.
py::object debugging_dag(vl::Call& c) { return stages({plain(c, {"ZeroModel"})}); }

// Indents each non-empty line by four spaces and ends with four spaces, e.g. {"a", "", "b"} gives
// "\n    a\n\n    b\n    ".
std::string docstring(std::initializer_list<const char*> lines) {
    std::string out = "\n";
    for (const char* line : lines) out += (*line ? std::string("    ") + line : std::string()) + "\n";
    return out + "    ";
}

}  // namespace

VL_MODULE(forecast_graph, m) {
    // These imports are not guarded; each builder looks up these class names, so they must be
    // bound before any graph is built.
    vl::imports(m, {
        "from sklearn.tree import DecisionTreeRegressor",
        "from sklearn.ensemble import RandomForestRegressor, GradientBoostingRegressor",
        "from sklearn.linear_model import LinearRegression, HuberRegressor",
        "from sklearn.svm import LinearSVR",
        "from sklearn.neural_network import MLPRegressor",
        "from sklearn.multioutput import MultiOutputRegressor",
        "import logging",
        "from velmar_ts_libs.deps.zorvik.utils.no_op import NoOp",
    });
    // The logger is named after the module and kept as LOGGER.
    py::object logger = m.attr("logging").attr("getLogger")(m.attr("__name__"));
    m.attr("LOGGER") = logger;

    // The guarded imports run before the dependent imports below, which test their flags.
    optional_import(m, logger, "xgboost_installed", "ImportError in forecast_graph : xgboost is not installed ",
                    [&] { vl::imports(m, {"from xgboost import XGBRegressor"}); });
    optional_import(m, logger, "lgbm_installed", "ImportError in forecast_graph : lightgbm is not installed ",
                    [&] { vl::imports(m, {"import lightgbm as lgb"}); });
    optional_import(m, logger, "tf_installed", "ImportError in forecast_graph : tensorflow is not installed ",
                    [&] { vl::imports(m, {"import tensorflow as tf"}); });
    // The deep regressor import itself is unguarded, so if it fails with TensorFlow present, the
    // module fails to load.
    if (vl::truthy(m.attr("tf_installed")))
        vl::imports(m, {"from velmar_ts_libs.deps.zorvik.deep_learning.regressor import DeepCNNRegressor, "
                        "DeepDNNRegressor, DeepLSTMRegressor, DNNRegressor, SeriesNetRegressor, SimpleCNNRegressor, "
                        "SimpleLSTMRegressor, WaveNetRegressor"});

    vl::imports(m, {
        "from velmar_ts_libs.deps.zorvik.preprocessing.transformer import Anscombe, Fisher, Log, MeanDivision, "
        "MeanDivisionLog, MeanSubtraction, MeanSubtractionLog, Reciprocal, Sqrt, TSMinMaxScaler, MinMaxXYScaler",
        "from velmar_ts_libs.deps.zorvik.preprocessing.ts_transformer import AdvancedSummaryStatistics, FFTFeatures, "
        "Flatten, HigherOrderStatistics, SummaryStatistics, TimeTensorTransformer, WaveletFeatures, "
        "NormalizedFlatten, DifferenceFlatten, DifferenceNormalizedFlatten, LocalizedFlatten",
        "from velmar_ts_libs.deps.zorvik.time_series.models.arima import ARIMAModel",
        "from velmar_ts_libs.deps.zorvik.time_series.models.mean import MeanModel",
        "from velmar_ts_libs.deps.zorvik.time_series.models.MT2RForecaster import MT2RForecaster",
        "from velmar_ts_libs.deps.zorvik.time_series.models.sarima import SARIMAModel",
        "from velmar_ts_libs.deps.zorvik.time_series.models.T2RForecaster import T2RForecaster",
        "from velmar_ts_libs.deps.zorvik.time_series.models.zero import ZeroModel",
    });
    // Must be set before the constants below are built, since the builders read RANDOM_STATE at
    // call time.
    m.attr("RANDOM_STATE") = 42;

    const std::string ml_doc = docstring({"This Dag is used for a) Timeseries Prediction Pipeline (Regression)",
                                          "as non-timeseries models"});
    const std::string bench_doc = docstring(
        {"This Dag is used for a) Timeseries Prediction Pipeline (Regression)", "as non-timeseries models", "",
         "Parameters", "----------", "multi_output : boolean",
         "    True if more than 1 target columns are present, otherwise False. Default is set to False."});
    const std::string fast_doc =
        docstring({"This Dag is used for Timeseries Prediction Pipeline (Regression)", "as non-timeseries models."});
    const std::string ts_doc = docstring({"This Dag is used for a) Timeseries Prediction Pipeline (Regression)",
                                          "as timeseries models"});
    const std::string dl_doc = docstring({"This Dag is used for a) Timeseries Prediction Pipeline (Regression)",
                                          "as non-timeseries models"});
    // Each registration returns the callable, which is invoked below to build the module
    // constants.
    py::object ml = vl::function(m, "get_ML_forcaster_dag", "", ml_dag, ml_doc.c_str());
    py::object extended = vl::function(m, "get_extended_ML_forcaster_dag", "", extended_ml_dag, ml_doc.c_str());
    py::object bench = vl::function(m, "get_benchmarked_ML_forcaster_dag", "multi_output=False", benchmarked_ml_dag,
                                    bench_doc.c_str());
    py::object fast = vl::function(m, "get_fast_ML_forecaster_dag", "", fast_ml_dag, fast_doc.c_str());
    py::object dl = vl::function(m, "get_DL_forcaster_dag", "", dl_dag, dl_doc.c_str());
    py::object ts_dl = vl::function(m, "get_timeseries_DL_forcaster_dag", "", timeseries_dl_dag, ts_doc.c_str());
    py::object stats = vl::function(m, "get_stats_forcaster_dag", "multi_output=False", stats_dag, ts_doc.c_str());
    py::object debug = vl::function(m, "get_debugging_dag", "", debugging_dag, ts_doc.c_str());

    // Each constant is built once, at import, and holds its own instances, separate from those
    // returned by later calls.
    m.attr("ML_FORECAST_DAG") = ml();
    m.attr("DL_FORECAST_DAG") = dl();
    m.attr("TS_DL_FORECAST_DAG") = ts_dl();
    m.attr("STATS_FORECAST_DAG") = stats();
    // The multi-output statistics graph, with MeanModel, MT2RForecaster and ZeroModel.
    m.attr("STATS_FORECAST_DAG_Multi_Output_DAG") = stats(py::arg("multi_output") = true);
    m.attr("Extended_ML_Forecast_DAG") = extended();
    m.attr("FAST_ML_Forecast_DAG") = fast();
    m.attr("BENCHMARK_ML_Forecaster_DAG") = bench();
    // The multi-output benchmark graph, whose regressors are each wrapped in MultiOutputRegressor.
    m.attr("BENCHMARK_ML_Forecaster_Multi_Output_DAG") = bench(py::arg("multi_output") = true);
    m.attr("DEBUG_DAG") = debug();
}
