"""Construction, step validation, column roles, parameter protocol and presets
of the lookback forecasting estimator."""
import copy
import pickle

import numpy as np
import pytest
from sklearn.base import clone
from sklearn.linear_model import LinearRegression, Ridge

from lookback_helpers import FAST, PairTransformer, message
from velmar_ts_libs.zorvik.estimators.time_series.models import lookback_models as lm
from velmar_ts_libs.zorvik.transformers.preprocessing import ts_transformer as tt

Z = lm.ZorvikTimeSeriesEstimator
BASE_PARAMS = ["data_transformation_scheme", "feature_columns", "init_time_optimization", "look_ahead_fcolumns",
               "lookback_win", "multistep_prediction_strategy", "multistep_prediction_win",
               "multivariate_column_encoding", "pred_win", "steps", "store_lookback_history", "target_columns",
               "time_column"]


def steps():
    return [("window", PairTransformer()), ("model", LinearRegression())]


# ------------------------------------------------------------- construction --

def test_constructor_stores_arguments_unchanged():
    feats, targets, st = [0, 1], [1], steps()
    est = Z(st, feats, targets, estimator="kept", other="ignored")
    assert est.steps is st and est.feature_columns is feats and est.target_columns is targets
    assert est.estimator == "kept" and not hasattr(est, "other")
    assert est.algorithm == "_None" and est.transformer_steps is None and est.is_automate_run is True
    assert est.cv is None and est.scoring is not Z(st, feats, targets).scoring
    feats.append(5)
    assert est.feature_columns == [0, 1, 5]


def test_each_estimator_gets_its_own_empty_look_ahead_list():
    a, b = Z(steps(), [0], [0]), Z(steps(), [0], [0])
    assert a.look_ahead_fcolumns == [] and a.look_ahead_fcolumns is not b.look_ahead_fcolumns
    assert not hasattr(a, "estimator")


def test_named_steps_keeps_later_duplicate_and_is_not_rebuilt():
    t1, t2, model = PairTransformer(), PairTransformer(), LinearRegression()
    est = Z([("w", t1), ("w", t2), ("m", model)], [0], [0])
    assert est.named_steps == {"w": t2, "m": model}
    est.steps = [("other", t1), ("m2", Ridge())]
    assert set(est.named_steps) == {"w", "m"}
    est.fit(np.arange(12.0).reshape(-1, 1))
    assert est.transformer_steps == [t1] and isinstance(est.estimator, Ridge)


def test_setters_store_and_chain():
    est = Z(steps(), [0], [0])
    assert est.set_scoring("r2") is est and est.scoring == "r2"
    assert est.set_cross_validation(3) is est and est.cv == 3


@pytest.mark.parametrize("step_list, expected", [
    ([("model", LinearRegression())], "VELMARTSLIBS0043E"),
    ([("thing", object())], "VELMARTSLIBS0043E"),
    ([("w", PairTransformer()), ("m", object())], "VELMARTSLIBS0044E"),
])
def test_step_list_is_checked_at_fit(step_list, expected):
    est = Z(step_list, [0], [0])
    with pytest.raises(Exception) as info:
        est.fit(np.ones((6, 1)))
    assert info.value.args == (message(expected),)
    assert est.transformer_steps is None


def test_malformed_step_lists_fail_with_host_errors():
    with pytest.raises(IndexError):
        Z([("only_name",)], [0], [0])
    with pytest.raises(Exception) as info:
        Z([], [0], [0]).fit(np.ones((4, 1)))
    assert info.value.args == (message("VELMARTSLIBS0043E"),)


def test_any_object_before_the_last_step_passes_the_check():
    est = Z([("w", "not a transformer"), ("m", LinearRegression())], [0], [0])
    assert est._validate_steps(est.steps) is None


def test_init_time_optimization_keeps_the_estimator_given():
    given = Ridge()
    est = Z(steps(), [0], [0], init_time_optimization=True, estimator=given)
    est.fit(np.arange(10.0).reshape(-1, 1))
    assert est.estimator is given and hasattr(given, "coef_")
    with pytest.raises(AttributeError):
        Z(steps(), [0], [0], init_time_optimization=True).fit(np.ones((6, 1)))


# ------------------------------------------------------------- column roles --

@pytest.mark.parametrize("look_ahead, feats, targets, exogenous, future", [
    (None, [0, 1], [0], False, False),
    ([], [0, 1], [1, 0], False, False),
    ([], [0, 0, 1], [1, 0], False, False),
    ([], [0, 1, 2], [0, 1], True, False),
    ([], [], [], True, False),
    ([3], [0], [0], True, True),
])
def test_exogenous_properties(look_ahead, feats, targets, exogenous, future):
    est = Z(steps(), feats, targets)
    est.look_ahead_fcolumns = look_ahead
    assert est.is_exogenous_pipeline_ is exogenous
    assert est.is_future_exogenous_pipeline_ is future


def test_properties_are_read_only():
    est = Z(steps(), [0], [0])
    for name in ("is_exogenous_pipeline_", "is_future_exogenous_pipeline_"):
        with pytest.raises(AttributeError):
            setattr(est, name, True)


class Hooked(PairTransformer):
    def _adjust_indices(self, target_columns=None, feature_columns=None):
        self.seen = (target_columns, feature_columns)


@pytest.mark.parametrize("cls, expected_features", [
    (lm.FlattenAutoEnsembler, [0, 1]),
    (lm.DifferenceFlattenAutoEnsembler, [0]),
    (lm.LocalizedFlattenAutoEnsembler, [0]),
])
def test_adjust_indices_forwards_columns_by_preset_kind(cls, expected_features):
    est = cls([0], [0], 3, 1, **FAST)
    hooked = Hooked()
    est.transformer_steps = [hooked, PairTransformer(), "plain"]
    est._adjust_indices(target_columns=[0], feature_columns=[0, 1])
    assert est.target_columns == [0] and est.feature_columns == [0, 1]
    assert hooked.seen == ([0], expected_features)


def test_adjust_indices_without_arguments_and_on_exogenous_estimators():
    est = Z(steps(), [0], [0])
    hooked = Hooked()
    est.transformer_steps = [hooked]
    est._adjust_indices()
    assert hooked.seen == ([], []) and est.is_exogenous_pipeline_
    with pytest.raises(RuntimeError, match="Should not call adjust_indices on an exogenous pipeline"):
        est._adjust_indices(target_columns=[0], feature_columns=[0])
    with pytest.raises(TypeError):
        Z(steps(), [0], [0])._adjust_indices(target_columns=[0], feature_columns=[0])


@pytest.mark.parametrize("args, expected", [
    (([4, 5, 6], [0], [3, -1, 2], 1), ([4, 6], [3, 2], [5])),
    (([4, 5], [0], 7, 1), ([4, 5], 7, [])),
])
def test_reset_fc_cols_and_lookback(args, expected):
    assert Z(steps(), [0], [0])._reset_fc_cols_and_lookback(*args) == expected


def test_reset_fc_cols_refuses_a_target_as_look_ahead_column():
    with pytest.raises(AssertionError, match="feature col should not be part of target col."):
        Z(steps(), [0], [0])._reset_fc_cols_and_lookback([0, 1], [0], [-1, 2], 1)


@pytest.mark.parametrize("kind, n_targets, rows, encoded", [
    (tt.LocalizedFlatten, 2, 6, True),
    (tt.LocalizedFlatten, 2, 7, True),
    (tt.DifferenceFlatten, 3, 6, True),
    (tt.LocalizedFlatten, 1, 6, False),
    (tt.Flatten, 2, 6, False),
    (tt.DifferenceFlattenX, 2, 6, False),
])
def test_column_encoder_marks_the_stacked_layout(kind, n_targets, rows, encoded):
    est = Z(steps(), list(range(n_targets)), list(range(n_targets)))
    est.transformer_steps = [kind()]
    Xt = np.arange(rows * 2.0).reshape(rows, 2)
    out = est._multi_variate_col_encoder(Xt)
    if not encoded:
        assert out is Xt
        return
    np.testing.assert_array_equal(out[:, :2], Xt)
    marks = out[:, 2:]
    whole = rows - rows % n_targets
    np.testing.assert_array_equal(marks[:whole], np.tile(np.eye(n_targets), (rows // n_targets, 1)))
    assert not marks[whole:].any()


# ------------------------------------------------------- parameter protocol --

def test_unfitted_estimators_and_presets_print_and_clone():
    for est in (Z(steps(), [0], [0]), lm.FlattenAutoEnsembler([0], [0], 3, 1, **FAST)):
        assert "estimator" not in est.get_params()
        repr(est), str(est)
        cloned = clone(est)
        assert type(cloned) is type(est) and not hasattr(cloned, "estimator")


def test_get_params_reports_the_final_estimator_but_not_its_parameters():
    est = Z(steps(), [0], [0]).fit(np.arange(10.0).reshape(-1, 1))
    for deep in (False, True):
        params = est.get_params(deep=deep)
        assert sorted(params) == sorted(BASE_PARAMS + ["estimator"])
        assert params["estimator"] is est.estimator


def test_str_lists_sorted_parameters_without_the_estimator():
    est = Z(steps(), [0], [0], estimator=LinearRegression())
    text = str(est)
    assert text.startswith("ZorvikTimeSeriesEstimator(data_transformation_scheme=None,\n\t\t\t\t")
    assert text.endswith(")") and "\testimator=" not in text
    assert text.count(",\n\t\t\t\t") == len(BASE_PARAMS) - 1


def test_set_params_routes_step_keys_and_pushes_lookback():
    window, model = PairTransformer(), Ridge()
    est = Z([("window", window), ("model", model)], [0], [0])
    value = [1, 2]
    assert est.set_params(model__alpha=3.0, window__shift=value, pred_win=4) is est
    assert model.alpha == 3.0 and window.shift == [1, 2] and window.shift is not value
    assert est.pred_win == 4 and not hasattr(est, "model__alpha")
    with pytest.raises(ValueError):  # PairTransformer has no lookback_win parameter
        est.set_params(lookback_win=7)


def test_set_params_lookback_reaches_the_first_step():
    flat = tt.Flatten(feature_col_index=[0], target_col_index=[0], lookback_win=3)
    est = Z([("flatten", flat), ("model", Ridge())], [0], [0])
    est.set_params(lookback_win=7)
    assert est.lookback_win == 7 and flat.lookback_win == 7
    est.set_params(flatten__lookback_win=9)
    assert flat.lookback_win == 9 and est.lookback_win == 7
    new_model = Ridge()
    est.set_params(estimator=new_model, unknown__key=1)
    assert est.estimator is not new_model and isinstance(est.estimator, Ridge)
    assert getattr(est, "unknown__key") == 1


def test_setstate_fills_look_ahead_of_older_states():
    est = Z(steps(), [0], [0])
    state = dict(est.__getstate__())
    del state["look_ahead_fcolumns"]
    restored = Z.__new__(Z)
    restored.__setstate__(state)
    assert restored.look_ahead_fcolumns is None
    assert pickle.loads(pickle.dumps(est)).look_ahead_fcolumns == []


@pytest.mark.parametrize("make", [lambda: Z(steps(), [0], [0]),
                                  lambda: lm.FlattenAutoEnsembler([0], [0], 3, 1, **FAST)])
def test_older_states_without_look_ahead_columns_clone(make):
    est = make()
    state = dict(est.__getstate__())
    del state["look_ahead_fcolumns"]
    restored = type(est).__new__(type(est))
    restored.__setstate__(state)
    assert restored.get_params()["look_ahead_fcolumns"] == [] and restored.look_ahead_fcolumns is None
    assert clone(restored).look_ahead_fcolumns == []


def test_constructor_documents_its_parameters():
    doc = Z.__init__.__doc__
    assert "data transformation for input and output" in doc
    assert all(name in doc for name in BASE_PARAMS)


# ------------------------------------------------------------------ presets --

@pytest.mark.parametrize("cls, n_targets, pred_win, doubled, outputs", [
    (lm.FlattenAutoEnsembler, 20, 100, True, 2000),
    (lm.FlattenAutoEnsembler, 19, 100, False, 1900),
    (lm.FlattenAutoEnsembler, 20, 99, False, 1980),
    (lm.DifferenceFlattenAutoEnsembler, 20, 100, False, 100),
    (lm.LocalizedFlattenAutoEnsembler, 3, 4, False, 4),
])
def test_preset_budgets_and_worker_count(monkeypatch, cls, n_targets, pred_win, doubled, outputs):
    calls = {}

    def fake_jobs(n_jobs, no_outputs):
        calls["jobs"] = (n_jobs, no_outputs)
        return 3

    def fake_regressor(**kw):
        calls["regressor"] = kw
        return ("reg", Ridge())

    monkeypatch.setattr(lm, "get_optimized_n_jobs", fake_jobs)
    monkeypatch.setattr(lm, "prepare_regressor", fake_regressor)
    cols = list(range(n_targets))
    est = cls(cols, cols, 2, pred_win, total_execution_time=2.5)
    factor = 2 if doubled else 1
    assert calls["jobs"] == (-1, outputs) and est.n_jobs == 3
    assert est.total_execution_time == 2.5 * factor and est.execution_time_per_pipeline == factor
    assert calls["regressor"]["total_execution_time"] == 2.5 * factor
    assert calls["regressor"]["r_type"] == "AutoEnsemble" and calls["regressor"]["n_jobs"] == 3
    assert est.steps[1][0] == "reg"
    # The parameters report the arguments, so a clone doubles nothing again.
    params = est.get_params()
    assert params["total_execution_time"] == 2.5 and params["n_jobs"] == -1
    cloned = clone(est)
    assert cloned.total_execution_time == est.total_execution_time and cloned.n_jobs == 3


@pytest.mark.parametrize("cls, feats, targets, look_ahead, kind", [
    (lm.DifferenceFlattenAutoEnsembler, [0, 1], [1, 0], None, tt.DifferenceFlatten),
    (lm.DifferenceFlattenAutoEnsembler, [0, 1, 2], [0, 1], None, tt.DifferenceFlattenX),
    (lm.DifferenceFlattenAutoEnsembler, [0, 0], [0, 1], None, tt.DifferenceFlattenX),
    (lm.DifferenceFlattenAutoEnsembler, [0, 1, 1], [0, 1], None, tt.DifferenceFlattenX),
    (lm.LocalizedFlattenAutoEnsembler, [0], [0], [2], tt.LocalizedFlattenX),
    (lm.LocalizedFlattenAutoEnsembler, [0], [0], None, tt.LocalizedFlatten),
    (lm.FlattenAutoEnsembler, [0, 1], [0], None, tt.Flatten),
])
def test_preset_window_transformer_choice(cls, feats, targets, look_ahead, kind):
    est = cls(feats, targets, 3, 1, look_ahead_fcolumns=look_ahead, **FAST)
    name, window = est.steps[0]
    assert type(window) is kind and name == cls.__name__.replace("AutoEnsembler", "")
    if kind in (tt.DifferenceFlattenX, tt.LocalizedFlattenX, tt.Flatten):
        assert window.look_ahead_fcol_index == (look_ahead or [])
    assert est.look_ahead_fcolumns == (look_ahead or [])


def test_preset_names_and_parameters():
    flat = lm.FlattenAutoEnsembler([0], [0], 3, 1, multivariate_column_encoding=True, **FAST)
    assert flat.name() == "FlattenAutoEnsembler" and "Ensembler" in type(flat).__name__
    assert lm.DifferenceFlattenAutoEnsembler([0], [0], 3, 1, **FAST).name() == "DifferenceFlattenAutoEnsembler"
    assert not hasattr(Z, "name")
    assert flat.multivariate_column_encoding is True
    assert flat.get_params()["multivariate_column_encoding"] is True
    assert clone(flat).multivariate_column_encoding is True
    with pytest.raises(TypeError, match="multiple values"):
        lm.FlattenAutoEnsembler([0], [0], 3, 1, steps=[], **FAST)


def test_preset_set_params_changes_attributes_only():
    est = lm.LocalizedFlattenAutoEnsembler([0], [0], 3, 1, **FAST)
    regressor = est.steps[1][1]
    assert est.set_params("anything", total_execution_time=10) is est
    assert est.total_execution_time == 10 and est.get_params()["total_execution_time"] == 10
    assert est.steps[1][1] is regressor and regressor.total_execution_time == FAST["total_execution_time"]


@pytest.mark.parametrize("how", ["attribute", "preset set_params", "base set_params"])
@pytest.mark.parametrize("name, value", [("total_execution_time", 10), ("execution_time_per_pipeline", 5),
                                         ("n_jobs", 2)])
def test_preset_parameters_report_values_set_later(how, name, value):
    est = lm.FlattenAutoEnsembler([0], [0], 3, 1)
    if how == "attribute":
        setattr(est, name, value)
    elif how == "preset set_params":
        est.set_params(**{name: value})
    else:
        Z.set_params(est, **{name: value})
    assert est.get_params()[name] == value
    cloned = clone(est)
    assert cloned.get_params()[name] == value
    if name != "n_jobs":
        assert getattr(cloned, name) == value


@pytest.fixture
def cpus(monkeypatch):
    """Forces the CPU count the presets derive their job count from."""
    from velmar_ts_libs.zorvik.estimators.utils import time_series as utils

    def force(count):
        monkeypatch.setattr(utils, "cpu_count", lambda: count)
    return force


SET_WAYS = {"attribute": setattr,
            "preset set_params": lambda est, name, value: est.set_params(**{name: value}),
            "base set_params": lambda est, name, value: Z.set_params(est, **{name: value})}


@pytest.mark.parametrize("how", SET_WAYS)
@pytest.mark.parametrize("count", [1, 2, 64])
def test_preset_job_count_set_equal_to_the_derived_one_is_reported(cpus, count, how):
    # On a machine of `count` CPUs n_jobs=-1 derives `count`; a user who then
    # asks for exactly that many (or for 1 or 2) must see it in get_params and
    # in clones, which on a larger machine would otherwise use every CPU.
    cpus(count)
    untouched = lm.FlattenAutoEnsembler([0], [0], 3, 1)
    assert untouched.n_jobs == count and untouched.get_params()["n_jobs"] == -1
    assert clone(untouched).get_params()["n_jobs"] == -1
    for value in sorted({count, 1, 2}):
        est = lm.FlattenAutoEnsembler([0], [0], 3, 1)
        SET_WAYS[how](est, "n_jobs", value)
        assert est.get_params()["n_jobs"] == value
        assert clone(est).get_params()["n_jobs"] == value


def test_preset_budget_set_equal_to_the_doubled_one_is_reported():
    # Twenty targets with a window of 100 double the budgets at construction.
    est = lm.FlattenAutoEnsembler(list(range(20)), list(range(20)), 3, 100, total_execution_time=2)
    assert est.total_execution_time == 4 and est.get_params()["total_execution_time"] == 2
    est.total_execution_time = 4
    assert est.get_params()["total_execution_time"] == 4 and clone(est).get_params()["total_execution_time"] == 4
    assert est.get_params()["execution_time_per_pipeline"] == 1


def test_preset_record_survives_copies_and_is_not_shared(cpus):
    cpus(2)
    est = lm.FlattenAutoEnsembler([0], [0], 3, 1)
    shallow = copy.copy(est)
    shallow.n_jobs = 2
    assert shallow.get_params()["n_jobs"] == 2 and est.get_params()["n_jobs"] == -1
    for other in (copy.deepcopy(shallow), pickle.loads(pickle.dumps(shallow))):
        assert other.get_params()["n_jobs"] == 2
    for other in (copy.deepcopy(est), pickle.loads(pickle.dumps(est))):
        assert other.get_params()["n_jobs"] == -1


@pytest.mark.parametrize("stored, reported", [(2, -1), (3, 3)])
def test_preset_state_of_earlier_versions_infers_what_was_set(cpus, stored, reported):
    # Earlier versions kept the derived values beside the record and no mark
    # of what was set: a stored value that differs from the derived one counts
    # as set, an equal one as derived.
    cpus(2)
    est = lm.FlattenAutoEnsembler([0], [0], 3, 1)
    state = dict(est.__getstate__(), n_jobs=stored, _preset_derived={"n_jobs": 2},
                 _preset_arguments={"n_jobs": -1})
    old = lm.FlattenAutoEnsembler.__new__(lm.FlattenAutoEnsembler)
    old.__setstate__(state)
    assert old.get_params()["n_jobs"] == reported


def test_fitted_preset_copies_keep_their_configuration():
    X = np.sin(np.arange(60.0) / 3).reshape(-1, 1)
    est = lm.DifferenceFlattenAutoEnsembler([0], [0], 4, 1, **FAST).fit(X)
    for other in (copy.deepcopy(est), pickle.loads(pickle.dumps(est)), clone(est)):
        assert other.get_params(deep=False).keys() == est.get_params(deep=False).keys()
        assert other.n_jobs == est.n_jobs
