import copy
import logging
import pickle

import numpy as np
import pytest
from sklearn.base import BaseEstimator, clone
from sklearn.preprocessing import FunctionTransformer

from velmar_ts_libs.transforms.imputers import VelmarTSImputer
from velmar_ts_libs.utils import stage_chain as sc
from velmar_ts_libs.utils.messages.messages import Messages
from velmar_ts_libs.utils.stage_chain import StageChain

LOGGER = "velmar_ts_libs.utils.stage_chain"


class Stepper(BaseEstimator):
    """Final step: each call yields `horizon` rows continuing the newest target row by +1 per row."""

    def __init__(self, horizon=1, n_targets=1):
        self.horizon = horizon
        self.n_targets = n_targets

    def fit(self, X, y=None, sample_weight=None):
        self.last_ = np.asarray(X, dtype=float)[-1, : self.n_targets]
        self.sample_weight_ = sample_weight
        self.calls_ = []
        return self

    def predict(self, X, supporting_features=None, **kwargs):
        self.calls_.append(
            {
                "rows": None if X is None else len(X),
                "supporting": None if supporting_features is None else np.array(supporting_features),
                "kwargs": kwargs,
            }
        )
        base = self.last_ if X is None else np.asarray(X, dtype=float)[-1, : self.n_targets]
        return np.vstack([base + i + 1 for i in range(self.horizon)])


class HookStep(Stepper):
    def _adjust_indices(self, target_columns=None, feature_columns=None):
        self.adjusted_ = (target_columns, feature_columns)


class FakeEnsembler(Stepper):
    is_future_exogenous_pipeline_ = False


def chain(horizon=1, n_targets=1, final=None, **kwargs):
    return StageChain([("final", final or Stepper(horizon, n_targets))], prediction_horizon=horizon, **kwargs)


def message(identifier):
    return Messages.get_message(message_id=identifier)


# ------------------------------------------------------------ construction --


@pytest.mark.parametrize(
    "features, targets, exogenous",
    [
        (None, None, False),
        ([0, 1, 2], [0], True),
        ([1, 0], [0, 1], False),
        ([0, 0], [0], False),
        (None, [0], True),
        (-1, [2, 3], False),
        (-1.0, None, False),
    ],
)
def test_construction_column_roles(features, targets, exogenous):
    c = StageChain([("f", Stepper())], feature_columns=features, target_columns=targets)
    assert c.is_exogenous_pipeline_ is exogenous
    assert c.prediction_horizon == 1 and c.future_exogenous_cache_ is None and c.exogenous_state_ is None
    if targets is not None:
        assert c.target_columns is targets
    if features == -1:
        assert c.feature_columns is c.target_columns
    elif features is None:
        assert c.feature_columns == [] and c.feature_columns is not c.target_columns


def test_construction_errors_and_base_keywords():
    with pytest.raises(TypeError):
        StageChain([("f", Stepper())], feature_columns=0)
    with pytest.raises(ValueError):
        StageChain([("f", Stepper())], feature_columns=np.array([0, 1]))
    with pytest.raises(TypeError):
        StageChain()
    with pytest.raises(TypeError):
        StageChain([("f", Stepper())], unknown=1)
    c = StageChain([("f", Stepper())], verbose=True, memory=None)
    assert c.verbose is True and c.memory is None
    state = np.array([1.0, 2.0])
    assert StageChain([("f", Stepper())], exogenous_state=state).exogenous_state_ is state


def test_chain_is_clonable_printable_and_fittable():
    c = chain(2, feature_columns=[0, 1], target_columns=[0], exogenous_state=np.array([5.0]))
    params = c.get_params(deep=False)
    assert params["prediction_horizon"] == 2 and params["feature_columns"] == [0, 1]
    assert "StageChain(" in repr(c)
    twin = clone(c)
    assert twin.is_exogenous_pipeline_ and twin.exogenous_state_ == np.array([5.0])
    assert twin.fit(np.arange(8.0).reshape(4, 2)) is twin
    assert twin.exogenous_state_.tolist() == [7.0]


# ------------------------------------------------------------------ restore --


def test_current_pickle_restores_silently(caplog):
    c = chain(2, feature_columns=[0, 1], target_columns=[0]).fit(np.ones((3, 2)))
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        restored = pickle.loads(pickle.dumps(c))
    assert caplog.records == []
    assert restored.exogenous_state_.tolist() == c.exogenous_state_.tolist()
    assert restored.feature_columns == [0, 1] and restored.is_exogenous_pipeline_


def _old_state(**keep):
    c = chain(5)
    state = c.__getstate__()
    for name in ("is_exogenous_pipeline_", "exogenous_state_", "feature_columns",
                 "target_columns", "prediction_horizon", "future_exogenous_cache_", "default_exogenous_model_"):
        state.pop(name, None)
    state.update(keep)
    return state


def _restore(state):
    c = StageChain.__new__(StageChain)
    c.__setstate__(state)
    return c


class FakeScore:
    def __init__(self, columns=None, win=5, fail_columns=False, fail_win=False):
        self.columns, self.win, self.fail_columns, self.fail_win = columns, win, fail_columns, fail_win

    def get_target_columns(self, pipeline):
        if self.fail_columns:
            raise KeyError("no targets")
        return self.columns

    def get_prediction_win(self, pipeline):
        if self.fail_win:
            raise LookupError("no window")
        return self.win


def test_old_pickle_infers_parameters(monkeypatch, caplog):
    monkeypatch.setattr(sc, "Score", FakeScore(columns=[0], win=5))
    with caplog.at_level(logging.INFO, logger=LOGGER):
        c = _restore(_old_state())
    assert [r.getMessage() for r in caplog.records][0] == "Inferring parameters"
    assert "'prediction_horizon': 5" in caplog.records[1].getMessage()
    assert c.feature_columns == [0] and c.feature_columns is c.target_columns
    assert c.prediction_horizon == 5 and c.is_exogenous_pipeline_ is False and c.exogenous_state_ is None
    assert not hasattr(c, "future_exogenous_cache_")
    assert c.get_params()["exogenous_state"] is None


def test_old_pickle_keeps_pickled_attributes(monkeypatch):
    monkeypatch.setattr(sc, "Score", FakeScore(columns=[0], win=5))
    c = _restore(_old_state(target_columns=[3]))
    assert c.target_columns == [3] and c.feature_columns == [0]


def test_old_pickle_falls_back_to_empty_columns(monkeypatch, caplog):
    monkeypatch.setattr(sc, "Score", FakeScore(win=4, fail_columns=True))
    with caplog.at_level(logging.INFO, logger=LOGGER):
        c = _restore(_old_state())
    warnings = [r for r in caplog.records if r.levelno == logging.WARNING]
    assert [r.getMessage() for r in warnings] == ["Encounter an issue inferring parameters"]
    assert c.feature_columns == [] and c.target_columns == [] and c.feature_columns is not c.target_columns
    assert c.prediction_horizon == 4


def test_old_pickle_fails_when_window_cannot_be_read(monkeypatch, caplog):
    monkeypatch.setattr(sc, "Score", FakeScore(columns=[0], fail_win=True))
    with caplog.at_level(logging.INFO, logger=LOGGER), pytest.raises(LookupError):
        _restore(_old_state())
    assert "Encounter an issue inferring parameters" in caplog.text


def test_pickle_with_roles_but_no_state_gets_none(monkeypatch, caplog):
    monkeypatch.setattr(sc, "Score", FakeScore(fail_columns=True, fail_win=True))
    state = chain().__getstate__()
    del state["exogenous_state_"]
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        c = _restore(state)
    assert c.exogenous_state_ is None and caplog.records == []


def test_old_pickle_reads_settings_of_its_final_step():
    class OldFinal(Stepper):
        target_columns = [1]
        pred_win = 3

    state = _old_state()
    state["steps"] = [("final", OldFinal())]
    restored = _restore(state)
    assert restored.prediction_horizon == 3 and restored.target_columns == [1] == restored.feature_columns


# -------------------------------------------------------- exogenous columns --


@pytest.mark.parametrize(
    "features, targets, expected",
    [([0, 3, 1, 4], [0, 1], [3, 4]), ([5, 2], [2], [5]), ([2, 2, 0], [0], [2, 2]), ([0], [0, 1], [])],
)
def test_exogenous_indices(features, targets, expected):
    assert StageChain([("f", Stepper())], features, targets)._get_exogenous_indices() == expected


class SpyImputer(VelmarTSImputer):
    calls = 0

    def transform(self, X):
        SpyImputer.calls += 1
        return super().transform(X)


def test_saved_state_takes_last_row_and_fills_gaps():
    c = chain(feature_columns=[0, 1, 2], target_columns=[0])
    c.default_exogenous_model_ = SpyImputer(default_value=0)
    SpyImputer.calls = 0
    c._save_exogenous_state(np.array([[1.0, 3, 5], [2, 4, 6]]))
    assert c.exogenous_state_.tolist() == [4.0, 6.0] and c.exogenous_state_.ndim == 1 and SpyImputer.calls == 0
    c._save_exogenous_state(X=np.array([[1.0, 3, 5], [2, np.nan, 7]]))
    assert c.exogenous_state_.tolist() == [3.0, 7.0] and SpyImputer.calls == 1


def test_saved_state_refuses_a_gap_the_imputer_cannot_fill():
    c = chain(feature_columns=[0, 1], target_columns=[0], exogenous_state=np.array([9.0]))
    c.default_exogenous_model_ = VelmarTSImputer(default_value=None)
    with pytest.raises(ValueError, match="Unable to properly save state for exogenous features"):
        c.fit(np.array([[1.0, np.nan], [2.0, np.nan]]))
    assert c.exogenous_state_.tolist() == [9.0] and not hasattr(c.steps[-1][1], "last_")


def exogenous_chain(horizon=1, state=(10.0, 20.0)):
    c = chain(horizon, feature_columns=[0, 1, 2], target_columns=[0])
    c.exogenous_state_ = np.array(state)
    return c


@pytest.mark.parametrize(
    "X, expected",
    [
        (None, [[10.0, 20.0]] * 3),
        (np.array([[0.0, 1, 2], [0, 3, np.nan]]), [[3.0, 2.0]] * 3),
    ],
)
def test_future_block_repeats_last_known_values(X, expected):
    c = exogenous_chain()
    block = c._get_future_exogenous(X, None, ph_requested=3)
    assert block.tolist() == expected and block is c.future_exogenous_cache_


@pytest.mark.parametrize("empty", [np.zeros((0, 2)), np.zeros((3, 0))])
def test_empty_supplied_values_count_as_none(empty):
    assert exogenous_chain()._get_future_exogenous(None, empty, ph_requested=2).tolist() == [[10.0, 20.0]] * 2


def test_supplied_rows_fill_forward():
    c = exogenous_chain(horizon=2)
    block = c._get_future_exogenous(None, np.array([[np.nan, 1.0], [2.0, np.nan]]), ph_requested=3)
    assert block.tolist() == [[10.0, 1.0], [2.0, 1.0], [2.0, 1.0], [2.0, 1.0]]


def test_too_many_supplied_rows_are_cut_with_a_warning(caplog):
    c = exogenous_chain(horizon=2)
    supplied = np.arange(20.0).reshape(10, 2)
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        block = c._get_future_exogenous(None, supplied, ph_requested=3)
    assert caplog.messages == ["Using the first 4 rows of provided future exogenous."]
    assert block.tolist() == supplied[:4].tolist()


def test_supplied_values_of_wrong_width_are_refused_and_nothing_cached():
    c = exogenous_chain()
    cached = c._get_future_exogenous(None, None)
    with pytest.raises(ValueError, match="Provided future exogenous value must be None or have 2 columns."):
        c._get_future_exogenous(None, np.ones((2, 3)))
    assert c.future_exogenous_cache_ is cached
    with pytest.raises(ValueError):
        c._get_future_exogenous(None, np.ones(3))
    with pytest.raises(AttributeError):
        c._get_future_exogenous(None, [[1.0, 2.0]])


def test_verbose_logs_the_block_before_and_after_filling(caplog):
    with caplog.at_level(logging.INFO, logger=LOGGER):
        exogenous_chain()._get_future_exogenous(None, None, verbose=True, unused=1)
    assert caplog.messages[0].startswith("Future exogenous in: [[nan nan]] dtype: float64")
    assert caplog.messages[1].startswith("Future exogenous out: [[10. 20.]] dtype: float64")


def test_exogenous_chain_without_exogenous_columns_has_zero_width_state():
    c = chain(feature_columns=[0], target_columns=[0, 1]).fit(np.ones((3, 2)))
    assert c.is_exogenous_pipeline_ and c.exogenous_state_.shape == (0,)
    assert c._get_future_exogenous(None, None, ph_requested=2).shape == (2, 0)
    with pytest.raises(ValueError, match="have 0 columns"):
        c._get_future_exogenous(None, np.ones((2, 1)))


# ---------------------------------------------------------------- fitting --


def test_fit_saves_state_only_for_exogenous_chains():
    plain = chain(feature_columns=[0], target_columns=[0])
    assert plain.fit(np.ones((2, 1))) is plain and plain.exogenous_state_ is None
    exo = chain(feature_columns=[0, 1], target_columns=[0])
    with pytest.raises(TypeError):
        exo.fit(None)
    assert exo.exogenous_state_ is None and not hasattr(exo.steps[-1][1], "last_")


def test_fit_passes_step_parameters():
    c = StageChain([("scale", FunctionTransformer()), ("final", Stepper())])
    c.fit(np.ones((2, 1)), final__sample_weight=[1, 2])
    assert c.steps[-1][1].sample_weight_ == [1, 2]


def test_adjust_indices_updates_chain_and_hooked_steps():
    steps = [("a", FunctionTransformer()), ("none", None), ("b", HookStep())]
    c = StageChain(steps, feature_columns=[0], target_columns=[0])
    c._adjust_indices()
    assert c.target_columns == [] and c.steps[-1][1].adjusted_ == (c.target_columns, c.feature_columns)
    assert c.steps[-1][1].adjusted_[0] is c.target_columns
    c._adjust_indices(target_columns=[0], feature_columns=[0, 1])
    assert c.is_exogenous_pipeline_ is False and c.feature_columns == [0, 1]
    c._adjust_indices(feature_columns=-1)
    assert c.feature_columns == -1 and c.steps[-1][1].adjusted_ == ([], -1)


def test_adjust_indices_refused_on_exogenous_chain():
    c = StageChain([("b", HookStep())], feature_columns=[0, 1], target_columns=[0])
    with pytest.raises(RuntimeError, match="Should not call adjust_indices on an exogenous pipeline"):
        c._adjust_indices()
    assert c.feature_columns == [0, 1] and not hasattr(c.steps[-1][1], "adjusted_")


def test_adjust_indices_with_malformed_step_fails_like_unpacking():
    c = StageChain([("b", HookStep())])
    c.steps.append(("x", HookStep(), "extra"))
    with pytest.raises(ValueError, match="too many values to unpack"):
        c._adjust_indices([1], [1])
    assert c.target_columns == [1] and c.steps[0][1].adjusted_ == ([1], [1])


# -------------------------------------------------------------- prediction --


@pytest.mark.parametrize("window", [0, -3, 2.0, "3", True, False, np.bool_(True), np.int64(0)])
def test_bad_forecast_window_is_refused(window):
    c = chain(2).fit(np.ones((2, 1)))
    with pytest.raises(ValueError) as err:
        c.predict(forecast_window=window)
    assert err.value.args == (message("VELMARTSLIBS0106E"),)
    assert c.steps[-1][1].calls_ == []


@pytest.mark.parametrize("window", [np.int64(1), np.int32(1), np.uint8(1)])
def test_numpy_integers_are_windows(window):
    assert chain(1).fit(np.zeros((2, 1))).predict(forecast_window=window).tolist() == [[1.0]]


@pytest.mark.parametrize("columns", [{}, {"feature_columns": [0, 1], "target_columns": [0]}])
@pytest.mark.parametrize("window, expected", [(None, [1.0, 2.0]), (1, [1.0]), (5, [1.0, 2.0, 3.0, 4.0, 5.0])])
def test_numpy_integer_horizon_serves_every_window(columns, window, expected):
    c = chain(2, **columns).fit(np.zeros((2, 2)))
    c.prediction_horizon = np.int64(2)
    assert c.predict(forecast_window=window)[:, 0].tolist() == expected


def test_exogenous_state_parameter_is_the_working_state():
    c = chain(feature_columns=[0, 1], target_columns=[0])
    c.set_params(exogenous_state=np.array([5.0]))
    assert c.exogenous_state_.tolist() == [5.0]
    twin = clone(c)
    assert twin.exogenous_state_.tolist() == [5.0] and "exogenous_state" not in vars(twin)
    assert twin.fit(np.array([[1.0, 2.0]])).get_params()["exogenous_state"].tolist() == [2.0]


def test_long_forecast_keeps_the_array_type_np_vstack_gives():
    class MaskedStepper(Stepper):
        def predict(self, X, supporting_features=None, **kwargs):
            return np.ma.masked_array(super().predict(X, supporting_features, **kwargs))

    c = chain(1, final=MaskedStepper()).fit(np.zeros((2, 1)))
    out = c.predict(np.zeros((2, 1)), forecast_window=3)
    assert isinstance(out, np.ma.MaskedArray) and out[:, 0].tolist() == [1.0, 2.0, 3.0]


class HandedRows(Stepper):
    """Final step that keeps the observations it is handed; its rows come as
    `items` (float rows, or object rows that stay objects)."""

    def __init__(self, items=float):
        super().__init__()
        self.items = items

    def predict(self, X, supporting_features=None, **kwargs):
        self.handed_ = getattr(self, "handed_", []) + [X]
        rows = super().predict(X, supporting_features, **kwargs)
        return rows if self.items is float else np.vectorize(self.items, otypes=[object])(rows)


def _reachable(X):
    """X and every object its bases lead to."""
    out = [X]
    while isinstance(out[-1], np.ndarray) and out[-1].base is not None:
        out.append(out[-1].base)
    return out


@pytest.mark.parametrize("items", [float, np.float32], ids=["float rows", "object rows"])
def test_rows_handed_to_the_final_step_lead_to_nothing_writeable(items):
    X = np.zeros((3, 1))
    c = chain(1, final=HandedRows(items)).fit(X)
    out = c.predict(X, forecast_window=5)
    handed = c.steps[-1][1].handed_[1:]
    assert len(handed) == 4
    # Nothing the handed rows lead to can be written, during the loop or after it.
    for rows in handed:
        for obj in _reachable(rows):
            if isinstance(obj, np.ndarray):
                assert not obj.flags.writeable
                with pytest.raises(ValueError):
                    obj.flags.writeable = True
            else:
                try:
                    view = memoryview(obj)
                except TypeError:
                    continue
                assert view.readonly
    # The result is the caller's own array, to write as they like.
    assert out.flags.writeable
    out[:] = 0


@pytest.mark.parametrize(
    "horizon, window, X, rows_seen, expected",
    [
        (2, None, None, [None], [[1.0], [2.0]]),
        (3, 2, None, [None], [[1.0], [2.0]]),
        (2, 5, np.array([[0.0], [4.0]]), [2, 4, 6], [[5.0], [6.0], [7.0], [8.0], [9.0]]),
        (2, 5, None, [None, 2, 4], [[1.0], [2.0], [3.0], [4.0], [5.0]]),
    ],
)
def test_forecast_of_any_length_without_exogenous(horizon, window, X, rows_seen, expected):
    c = chain(horizon).fit(np.zeros((3, 1)))
    out = c.predict(X, forecast_window=window)
    assert out.tolist() == expected
    assert [call["rows"] for call in c.steps[-1][1].calls_] == rows_seen
    if X is not None:
        assert X.tolist() == [[0.0], [4.0]]


def test_exogenous_forecast_feeds_block_slices_and_keeps_target_columns(caplog):
    c = chain(2, feature_columns=[0, 1], target_columns=[0])
    c.fit(np.array([[0.0, 7.0], [1.0, 8.0]]))
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        out = c.predict(np.array([[1.0, 8.0]]), forecast_window=5)
    assert out.tolist() == [[2.0], [3.0], [4.0], [5.0], [6.0]]
    calls = c.steps[-1][1].calls_
    assert [call["rows"] for call in calls] == [1, 3, 5]
    assert all(call["supporting"].tolist() == [[8.0], [8.0]] for call in calls)
    assert c.future_exogenous_cache_.shape == (6, 1) and caplog.records == []


def test_exogenous_forecast_shorter_than_horizon_passes_whole_block():
    c = chain(3, feature_columns=[0, 1], target_columns=[0]).fit(np.array([[0.0, 7.0]]))
    out = c.predict(forecast_window=2, supporting_features=np.array([[1.0]]), verbose=False)
    assert out.shape == (2, 1)
    assert c.steps[-1][1].calls_[0]["supporting"].tolist() == [[1.0], [1.0], [1.0]]
    assert c.steps[-1][1].calls_[0]["kwargs"] == {}


def test_supplied_values_on_plain_chain_warn(caplog):
    c = chain(2, feature_columns=[0], target_columns=[0]).fit(np.zeros((2, 1)))
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        short = c.predict(supporting_features=np.ones((2, 1)), verbose=True)
    assert caplog.messages == [message("VELMARTSLIBS0011W")]
    assert c.steps[-1][1].calls_[0]["supporting"] is None
    assert c.steps[-1][1].calls_[0]["kwargs"] == {"verbose": True} and short.shape == (2, 1)

    c.steps[-1][1].calls_.clear()
    out = c.predict(np.zeros((1, 2)), forecast_window=4, supporting_features=np.full((4, 1), 9.0))
    assert out.shape == (4, 1) and [call["supporting"].tolist() for call in c.steps[-1][1].calls_] == [[[9.0], [9.0]]] * 2


def test_ensembler_without_future_inputs_warns():
    c = chain(1, feature_columns=[0, 1], target_columns=[0], final=FakeEnsembler())
    c.fit(np.zeros((2, 2)))
    logger = logging.getLogger(LOGGER)
    records = []
    handler = logging.Handler()
    handler.emit = records.append
    logger.addHandler(handler)
    try:
        c.predict(supporting_features=np.array([[1.0]]))
    finally:
        logger.removeHandler(handler)
    assert [r.getMessage() for r in records] == [message("VELMARTSLIBS0010W")]
    assert c.steps[-1][1].calls_[0]["supporting"].tolist() == [[1.0]]


def test_fitted_chain_survives_pickle_deepcopy_and_clone():
    c = chain(2, feature_columns=[0, 1], target_columns=[0]).fit(np.array([[0.0, 7.0], [1.0, 8.0]]))
    expected = c.predict(forecast_window=5)
    for other in (pickle.loads(pickle.dumps(c)), copy.deepcopy(c)):
        np.testing.assert_array_equal(other.predict(forecast_window=5), expected)
    refit = clone(c).fit(np.array([[0.0, 7.0], [1.0, 8.0]]))
    np.testing.assert_array_equal(refit.predict(forecast_window=5), expected)


# ------------------------------------------------------- prediction horizon --


@pytest.mark.parametrize("horizon", [0, -2, None, True, 1.0, "2"])
def test_prediction_horizon_that_is_not_a_count_is_refused(horizon):
    with pytest.raises(ValueError, match="prediction_horizon must be an integer of at least 1, got "):
        chain(horizon).fit(np.ones((2, 1)))
    fitted = chain(1).fit(np.ones((2, 1)))
    fitted.prediction_horizon = horizon
    with pytest.raises(ValueError, match="prediction_horizon must be an integer of at least 1, got "):
        fitted.predict(forecast_window=3)
    assert fitted.steps[-1][1].calls_ == []


def test_numpy_integer_horizon_serves_every_window():
    c = chain(2)
    c.prediction_horizon = np.int64(2)
    c.fit(np.zeros((2, 1)))
    assert c.predict().tolist() == [[1.0], [2.0]]
    assert c.predict(forecast_window=np.int32(3)).tolist() == [[1.0], [2.0], [3.0]]
