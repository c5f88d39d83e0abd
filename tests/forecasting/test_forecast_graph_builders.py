"""The builders of forecast_graph: stages, step names, classes and seeds of
every graph, fresh instances on every call, flags and seed read at call time,
argument errors, docstrings, and the ten graph constants."""
import inspect

import pytest
from sklearn.multioutput import MultiOutputRegressor

fg = pytest.importorskip("velmar_ts_libs.deps.zorvik.utils.forecast_graph")

VALUE = ["Log", "Reciprocal", "Anscombe", "Sqrt", "Fisher", "MeanDivision", "MeanSubtraction", "MeanDivisionLog",
         "MeanSubtractionLog"]
FEATURES = ["Flatten", "WaveletFeatures", "FFTFeatures", "SummaryStatistics", "AdvancedSummaryStatistics",
            "HigherOrderStatistics"]
FLAT = ["Flatten", "NormalizedFlatten", "DifferenceFlatten", "DifferenceNormalizedFlatten", "LocalizedFlatten"]
SEEDED = 42

# Per builder call: each stage as [(step name, class name, random_state or None), ...].
def plain(names):
    return [(n, n, None) for n in names]


EXPECTED = {
    "ml": [plain(VALUE), plain(FEATURES),
           [("LinearRegression", "LinearRegression", None),
            ("DecisionTreeRegressor", "DecisionTreeRegressor", SEEDED)]],
    "extended": [[("SkipTransformer", "NoOp", None)] + plain(VALUE), plain(FLAT),
                 [("LinearRegression", "LinearRegression", None),
                  ("DecisionTreeRegressor", "DecisionTreeRegressor", SEEDED),
                  ("MLPRegressor", "MLPRegressor", SEEDED), ("LinearSVR", "LinearSVR", SEEDED),
                  ("HuberRegressor", "HuberRegressor", None),
                  ("RandomForestRegressor", "RandomForestRegressor", SEEDED),
                  ("GradientBoostingRegressor", "GradientBoostingRegressor", SEEDED),
                  ("xgboost", "XGBRegressor", None), ("lightGBM", "LGBMRegressor", SEEDED)]],
    "benchmarked": [[("SkipTransformer", "NoOp", None)] +
                    plain(["Log", "Reciprocal", "Sqrt", "MeanDivision", "MeanSubtraction", "MeanDivisionLog"]),
                    plain(FLAT),
                    [("LinearRegression", "LinearRegression", None), ("LinearSVR", "LinearSVR", 0),
                     ("HuberRegressor", "HuberRegressor", None),
                     ("RandomForestRegressor", "RandomForestRegressor", 0)]],
    "fast": [plain(FLAT),
             [("LinearRegression", "LinearRegression", None),
              ("DecisionTreeRegressor", "DecisionTreeRegressor", SEEDED),
              ("MLPRegressor", "MLPRegressor", SEEDED), ("LinearSVR", "LinearSVR", SEEDED),
              ("HuberRegressor", "HuberRegressor", None),
              ("GradientBoostingRegressor", "GradientBoostingRegressor", SEEDED)]],
    "dl": [[(n, n, None) for n in ["Log", "Reciprocal", "Sqrt", "Fisher", "MeanDivision", "MeanDivisionLog",
                                   "MeanSubtractionLog"]] + [("MinMaxScaler", "TSMinMaxScaler", None)],
           plain(FEATURES), plain(["MinMaxXYScaler"]), plain(["DNNRegressor", "DeepDNNRegressor"])],
    "ts_dl": [[("MinMaxScaler", "TSMinMaxScaler", None), ("NoOp", "NoOp", None)], plain(["TimeTensorTransformer"]),
              plain(["SimpleLSTMRegressor", "DeepLSTMRegressor", "SimpleCNNRegressor", "DeepCNNRegressor",
                     "WaveNetRegressor", "SeriesNetRegressor"])],
    "stats": [plain(["ARIMAModel", "SARIMAModel", "T2RForecaster"])],
    "stats_multi": [plain(["MeanModel", "MT2RForecaster", "ZeroModel"])],
    "debug": [plain(["ZeroModel"])],
}

CALLS = {
    "ml": lambda: fg.get_ML_forcaster_dag(),
    "extended": lambda: fg.get_extended_ML_forcaster_dag(),
    "benchmarked": lambda: fg.get_benchmarked_ML_forcaster_dag(),
    "fast": lambda: fg.get_fast_ML_forecaster_dag(),
    "dl": lambda: fg.get_DL_forcaster_dag(),
    "ts_dl": lambda: fg.get_timeseries_DL_forcaster_dag(),
    "stats": lambda: fg.get_stats_forcaster_dag(),
    "stats_multi": lambda: fg.get_stats_forcaster_dag(True),
    "debug": lambda: fg.get_debugging_dag(),
}


def described(graph):
    return [[(step, type(obj).__name__, obj.get_params().get("random_state")) for step, obj in stage]
            for stage in graph]


@pytest.fixture
def all_flags(monkeypatch):
    assert fg.tf_installed and fg.xgboost_installed and fg.lgbm_installed
    return monkeypatch


@pytest.mark.parametrize("kind", sorted(CALLS))
def test_builder_stages(kind, all_flags):
    graph = CALLS[kind]()
    assert type(graph) is list and all(type(stage) is list for stage in graph)
    assert all(type(c) is tuple and len(c) == 2 and type(c[0]) is str for stage in graph for c in stage)
    assert described(graph) == EXPECTED[kind]
    # Candidates come from the module's own names.
    for stage in graph:
        for _, obj in stage:
            assert getattr(fg, type(obj).__name__, None) is type(obj) or type(obj).__name__ == "LGBMRegressor"


def test_deep_learning_regressors_get_placeholder_dimensions():
    for graph, dims in ((fg.get_DL_forcaster_dag(), (1,)), (fg.get_timeseries_DL_forcaster_dag(), (1, 1))):
        for _, model in graph[-1]:
            params = model.get_params()
            assert (params["input_dimension"], params["output_dimension"], params["verbose"]) == (dims, 1, 0)


@pytest.mark.parametrize("multi_output", [True, 1, "yes"])
def test_benchmarked_multi_output_wraps_each_regressor(multi_output):
    plain_graph = fg.get_benchmarked_ML_forcaster_dag()
    graph = fg.get_benchmarked_ML_forcaster_dag(multi_output=multi_output)
    assert [[s for s, _ in stage] for stage in graph[:2]] == [[s for s, _ in stage] for stage in plain_graph[:2]]
    expected = EXPECTED["benchmarked"][2]
    assert [s for s, _ in graph[2]] == [s for s, _, _ in expected]
    for (_, wrapper), (_, cls, seed) in zip(graph[2], expected):
        assert type(wrapper) is MultiOutputRegressor
        assert type(wrapper.estimator).__name__ == cls
        assert wrapper.estimator.get_params().get("random_state") == seed
        assert wrapper.get_params(deep=False) == MultiOutputRegressor(wrapper.estimator).get_params(deep=False)


@pytest.mark.parametrize("value", [False, 0, None, ""])
def test_false_multi_output_values_give_plain_graphs(value):
    assert described(fg.get_benchmarked_ML_forcaster_dag(value)) == EXPECTED["benchmarked"]
    assert described(fg.get_stats_forcaster_dag(multi_output=value)) == EXPECTED["stats"]


@pytest.mark.parametrize("xgb, lgbm, tail", [
    (False, False, ["GradientBoostingRegressor"]),
    (True, False, ["GradientBoostingRegressor", "xgboost"]),
    (False, True, ["GradientBoostingRegressor", "lightGBM"]),
    (1, 1, ["GradientBoostingRegressor", "xgboost", "lightGBM"]),
])
def test_extended_graph_reads_the_flags_at_call_time(monkeypatch, xgb, lgbm, tail):
    monkeypatch.setattr(fg, "xgboost_installed", xgb)
    monkeypatch.setattr(fg, "lgbm_installed", lgbm)
    models = [s for s, _ in fg.get_extended_ML_forcaster_dag()[2]]
    assert len(models) == 6 + len(tail)
    assert models[6:] == tail


def test_deep_builders_read_tf_flag_at_call_time(monkeypatch):
    monkeypatch.setattr(fg, "tf_installed", False)
    assert [len(s) for s in fg.get_DL_forcaster_dag()] == [8, 6, 1, 0]
    assert [len(s) for s in fg.get_timeseries_DL_forcaster_dag()] == [2, 1, 0]
    assert [len(s) for s in fg.DL_FORECAST_DAG] == [8, 6, 1, 2]


def test_seed_is_read_at_call_time(monkeypatch):
    monkeypatch.setattr(fg, "RANDOM_STATE", 7)
    extended = dict(fg.get_extended_ML_forcaster_dag()[2])
    assert extended["DecisionTreeRegressor"].random_state == 7
    assert extended["lightGBM"].get_params()["random_state"] == 7
    bench = dict(fg.get_benchmarked_ML_forcaster_dag()[2])
    assert bench["LinearSVR"].random_state == 0 and bench["RandomForestRegressor"].random_state == 0
    assert dict(fg.ML_FORECAST_DAG[2])["DecisionTreeRegressor"].random_state == 42


@pytest.mark.parametrize("kind", sorted(CALLS))
def test_two_calls_share_nothing(kind):
    a, b = CALLS[kind](), CALLS[kind]()
    ids_a = {id(x) for stage in a for c in stage for x in (stage, c, c[1])}
    ids_b = {id(x) for stage in b for c in stage for x in (stage, c, c[1])}
    assert not ids_a & ids_b
    if a[-1]:
        step, obj = a[-1][0]
        before = b[-1][0][1].get_params(deep=False)
        name = next(iter(obj.get_params(deep=False)))
        obj.set_params(**{name: None})
        assert b[-1][0][1].get_params(deep=False) == before


@pytest.mark.parametrize("call", [
    lambda: fg.get_benchmarked_ML_forcaster_dag(False, True),
    lambda: fg.get_benchmarked_ML_forcaster_dag(multi=True),
    lambda: fg.get_fast_ML_forecaster_dag(1),
    lambda: fg.get_ML_forcaster_dag(multi_output=True),
    lambda: fg.get_debugging_dag(None),
    lambda: fg.get_stats_forcaster_dag(True, False),
])
def test_undeclared_arguments_raise_type_error(call):
    with pytest.raises(TypeError):
        call()


def test_signatures_and_docstrings():
    head = "\n    This Dag is used for a) Timeseries Prediction Pipeline (Regression)\n"
    non_ts = head + "    as non-timeseries models\n    "
    ts = head + "    as timeseries models\n    "
    assert fg.get_ML_forcaster_dag.__doc__ == non_ts
    assert fg.get_extended_ML_forcaster_dag.__doc__ == non_ts
    assert fg.get_DL_forcaster_dag.__doc__ == non_ts
    for f in (fg.get_timeseries_DL_forcaster_dag, fg.get_stats_forcaster_dag, fg.get_debugging_dag):
        assert f.__doc__ == ts
    assert fg.get_fast_ML_forecaster_dag.__doc__ == (
        "\n    This Dag is used for Timeseries Prediction Pipeline (Regression)\n    as non-timeseries models.\n    ")
    assert fg.get_benchmarked_ML_forcaster_dag.__doc__ == (
        head + "    as non-timeseries models\n\n    Parameters\n    ----------\n    multi_output : boolean\n"
        "        True if more than 1 target columns are present, otherwise False. Default is set to False.\n    ")
    assert str(inspect.signature(fg.get_benchmarked_ML_forcaster_dag)) == "(multi_output=False)"
    assert str(inspect.signature(fg.get_stats_forcaster_dag)) == "(multi_output=False)"
    assert str(inspect.signature(fg.get_ML_forcaster_dag)) == "()"


CONSTANTS = [
    ("ML_FORECAST_DAG", "ml"), ("DL_FORECAST_DAG", "dl"), ("TS_DL_FORECAST_DAG", "ts_dl"),
    ("STATS_FORECAST_DAG", "stats"), ("STATS_FORECAST_DAG_Multi_Output_DAG", "stats_multi"),
    ("Extended_ML_Forecast_DAG", "extended"), ("FAST_ML_Forecast_DAG", "fast"),
    ("BENCHMARK_ML_Forecaster_DAG", "benchmarked"), ("BENCHMARK_ML_Forecaster_Multi_Output_DAG", None),
    ("DEBUG_DAG", "debug"),
]


def test_graph_constants():
    names = [n for n, _ in CONSTANTS]
    module_order = [n for n in vars(fg) if n in names]
    assert module_order == names
    seen = set()
    for name, kind in CONSTANTS:
        graph = getattr(fg, name)
        assert getattr(fg, name) is graph
        if kind:
            assert described(graph) == EXPECTED[kind]
        ids = {id(x) for stage in graph for c in stage for x in (stage, c, c[1])}
        assert not ids & seen
        seen |= ids
    assert all(type(c[1]) is MultiOutputRegressor for c in fg.BENCHMARK_ML_Forecaster_Multi_Output_DAG[2])
    assert fg.get_ML_forcaster_dag() is not fg.ML_FORECAST_DAG


def test_module_attributes():
    assert fg.RANDOM_STATE == 42 and type(fg.RANDOM_STATE) is int
    assert fg.LOGGER.name == "velmar_ts_libs.deps.zorvik.utils.forecast_graph"
    assert fg.LOGGER.handlers == [] and fg.LOGGER.level == 0
    assert fg.__doc__ is None
    assert not hasattr(fg, "__all__")
    order = [n for n in vars(fg) if n in ("DecisionTreeRegressor", "MultiOutputRegressor", "logging", "NoOp",
                                          "LOGGER", "xgboost_installed", "lgbm_installed", "tf_installed",
                                          "Anscombe", "ZeroModel", "RANDOM_STATE", "get_ML_forcaster_dag",
                                          "get_debugging_dag", "ML_FORECAST_DAG")]
    assert order == ["DecisionTreeRegressor", "MultiOutputRegressor", "logging", "NoOp", "LOGGER",
                     "xgboost_installed", "lgbm_installed", "tf_installed", "Anscombe", "ZeroModel", "RANDOM_STATE",
                     "get_ML_forcaster_dag", "get_debugging_dag", "ML_FORECAST_DAG"]


def test_candidates_work_as_pipeline_steps():
    """Every transformer candidate transforms a small series, every window
    candidate cuts it, every regressor fits the flattened windows and every
    statistical forecaster forecasts it."""
    import warnings

    import numpy as np

    t = np.arange(60.0)
    X = np.c_[10 + np.sin(t / 3)]
    graphs = [fg.get_extended_ML_forcaster_dag(), fg.get_ML_forcaster_dag(), fg.get_DL_forcaster_dag()]
    for graph in graphs:
        for _, step in graph[0]:
            out = step.fit_transform(X) if hasattr(step, "fit_transform") else step.fit(X).transform(X)
            values = np.asarray(out[0] if isinstance(out, tuple) else out, dtype=float)
            assert values.shape == (60, 1) and np.isfinite(values).all()
        for _, step in graph[1]:
            Xt, yt = step.fit_transform(X)
            assert len(Xt) == len(yt) == 55 and np.isfinite(Xt).all()
    Xt, yt = fg.Flatten().fit_transform(X)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for _, model in fg.get_extended_ML_forcaster_dag()[2] + fg.get_benchmarked_ML_forcaster_dag(True)[2]:
            # One thread each: the boosting libraries otherwise start one per CPU.
            if type(model).__name__ == "LGBMRegressor":
                model.set_params(verbose=-1, n_jobs=1)
            if type(model).__name__ == "XGBRegressor":
                model.set_params(n_jobs=1)
            target = yt.reshape(-1, 1) if type(model) is MultiOutputRegressor else yt
            assert np.isfinite(model.fit(Xt, target).predict(Xt)).all()
    for _, model in fg.get_stats_forcaster_dag()[0] + fg.get_stats_forcaster_dag(True)[0]:
        forecast = model.set_params(pred_win=2).fit(X).predict()
        assert forecast.shape == (2, 1) and np.isfinite(forecast).all()
