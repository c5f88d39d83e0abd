"""EchoDetector scores, thresholds and labels for every prediction type and scoring method."""
import numpy as np
import pytest
from sklearn.exceptions import NotFittedError

from echo_helpers import Fixed, Median, PCARecon, Shift, Zero, wave
from velmar_ts_libs.deps.zorvik.preprocessing.ts_transformer import TimeTensorTransformer
from velmar_ts_libs.deps.zorvik.time_series.pipeline import _echo_detector as module
from velmar_ts_libs.deps.zorvik.time_series.pipeline._echo_detector import EchoDetector
from velmar_ts_libs.deps.zorvik.time_series.utils import anomaly as A

STATISTICAL = ["Chi-Square", "Q-Score", "Sliding-Window", "Adaptive-Sliding-Window"]
SCORERS = dict(zip(STATISTICAL, [A.chi_square_score, A.q_score, A.window_score, A.adaptive_window_score]))
L = 3


def detector(lookback=L, **kw):
    steps = [("w", TimeTensorTransformer()), ("m", PCARecon())]
    return EchoDetector(steps, feature_columns=[0, 1], lookback_win=lookback, **kw)


@pytest.fixture(scope="module")
def data():
    return wave(600, spikes=(420, 500))


@pytest.fixture(scope="module")
def fitted(data):
    return detector().fit(data[:300])


def errors(ed, X):
    """The signed window errors of X with the history in front, one per row of X."""
    with_history = np.vstack([ed.lookback_data_X_, X])
    Xt = TimeTensorTransformer(feature_columns=[0, 1], lookback_win=L, pred_win=0).fit(with_history).transform(with_history)[0]
    R = ed.steps[-1][1].predict(Xt)
    return np.nanmean(np.nanmean(Xt - R, axis=1), axis=1).reshape(-1, 1)


def test_planted_rows_rank_highest_and_are_labelled(data):
    ed = EchoDetector([("w", TimeTensorTransformer()), ("m", Median())], feature_columns=[0, 1], lookback_win=L,
                      scoring_threshold=0.2).fit(data[:300])
    new = data[300:]
    scores = ed.anomaly_score(new, prediction_type="sliding").ravel()
    # A spike sits in the windows of its row and of the L rows after it.
    planted = set(range(420, 420 + L + 1)) | set(range(500, 500 + L + 1))
    assert set(np.argsort(scores)[-len(planted):] + 300) == planted
    for kind, offset in (("sliding", 300), ("batch", 300 + L)):
        labels = ed.predict(new, prediction_type=kind)
        assert set(np.flatnonzero(labels == -1) + offset) == planted
    assert ed.predict(data[:421]).tolist() == [-1.0] and ed.predict(data[:419]).tolist() == [1.0]


def test_iid_scores_per_prediction_type(fitted, data):
    new = data[300:340]
    want = errors(fitted, new)
    np.testing.assert_allclose(fitted.anomaly_score(new, prediction_type="sliding"), want)
    np.testing.assert_allclose(fitted.anomaly_score(new), want[-1:])
    batch = fitted.anomaly_score(new, prediction_type="batch")
    assert batch.shape == (40 - L, 1)  # no history in front: the first L rows make no window
    np.testing.assert_allclose(batch, want[L:])
    np.testing.assert_array_equal(fitted.anomaly_score(new, prediction_type="training"), batch)
    s, t = fitted.anomaly_score(new, return_threshold=True, prediction_type="sliding")
    np.testing.assert_array_equal(s, t)
    whole = fitted.anomaly_score(None, prediction_type="batch")
    np.testing.assert_array_equal(whole, fitted.training_error_)
    assert whole is not fitted.training_error_
    np.testing.assert_array_equal(fitted.anomaly_score(None), fitted.training_error_[-1:])


def test_history_off_prepends_nothing(data):
    ed = detector(store_lookback_history=False).fit(data[:300])
    assert ed.anomaly_score(data[300:340], prediction_type="sliding").shape == (40 - L, 1)


@pytest.mark.parametrize("method", STATISTICAL)
def test_statistical_methods_score_training_errors_and_new_errors_together(fitted, data, method):
    new = data[300:340]
    fitted.set_anomaly_scoring_params(method, 2.5)
    try:
        series = np.concatenate([fitted.training_error_, errors(fitted, new)])
        want_s, want_t = SCORERS[method](series, 10, 2.5)
        s, t = fitted.anomaly_score(new, return_threshold=True, prediction_type="sliding")
        np.testing.assert_allclose(s, want_s[-40:])
        np.testing.assert_allclose(t, want_t[-40:])
        np.testing.assert_allclose(fitted.anomaly_score(new), want_s[-1:])
        labels = fitted.predict(new, prediction_type="sliding")
        np.testing.assert_array_equal(labels, np.where(want_s[-40:] > want_t[-40:], -1.0, 1.0).ravel())
        recent = fitted.predict(new)
        assert recent.shape == (1, 1)
        # Batch: the new errors alone, every window.
        bs, bt = SCORERS[method](errors(fitted, new)[L:], 10, 2.5)
        np.testing.assert_allclose(fitted.anomaly_score(new, prediction_type="batch"), bs)
        np.testing.assert_array_equal(fitted.predict(new, "batch"), np.where(bs > bt, -1.0, 1.0).ravel())
        # No new rows: the stored errors alone.
        ts, tt = SCORERS[method](fitted.training_error_, 10, 2.5)
        np.testing.assert_allclose(fitted.anomaly_score(None), ts[-1:])
        np.testing.assert_array_equal(fitted.predict(None, "batch"), np.where(ts > tt, -1.0, 1.0).ravel())
    finally:
        fitted.set_anomaly_scoring_params("iid", 10)


@pytest.fixture
def intervals(monkeypatch):
    calls = []

    def fake(series, scoring_threshold, observation_window):
        calls.append((series.copy(), scoring_threshold, observation_window))
        return [(0, 0, 1.0), (2, 4, 2.0), (3, 3, 5.0), (-3, -1, 7.0), (8, 99, 3.0)]

    monkeypatch.setattr(module, "contextual_score", fake)
    return calls


def test_contextual_intervals_are_spread_over_the_rows(intervals):
    ed = EchoDetector([("m", Shift())], lookback_win=2, scoring_method="Contextual-Anomaly", scoring_threshold=4,
                      observation_window=6).fit(np.ones((20, 1)))
    s, t = ed.anomaly_score(np.ones((10, 1)), return_threshold=True, prediction_type="sliding")
    # The series holds the errors of the 2 history rows, then those of the 10 rows: positions 2.. are rows 0..;
    # overlaps keep the later interval, and positions outside the rows are not written.
    np.testing.assert_array_equal(s, [2, 5, 2, 0, 0, 0, 3, 3, 3, 3])
    np.testing.assert_array_equal(t, np.zeros(10))
    series, thr, win = intervals[-1]
    assert series.shape == (12, 1) and (thr, win) == (4, 6)  # history included, training errors not
    s, t = ed.anomaly_score(np.ones((10, 1)), return_threshold=True)
    assert s.tolist() == [3.0] and t.shape == (10,)
    np.testing.assert_array_equal(ed.predict(np.ones((10, 1)), "sliding"), [-1, -1, -1, 1, 1, 1, -1, -1, -1, -1])
    # Batch: no history, so position 0 is row 0.
    np.testing.assert_array_equal(ed.predict(np.ones((10, 1)), "batch"), [-1, 1, -1, -1, -1, 1, 1, 1, -1, -1])
    # No new rows: the stored errors are scored and labelled through the intervals.
    labels = ed.predict(None, "batch")
    assert labels.shape == (20,) and labels[3] == -1 and labels[1] == 1
    assert ed.predict(None).tolist() == [-1.0]


@pytest.mark.parametrize(
    "make",
    [
        lambda rows: rows,
        lambda rows: [list(r) + ["label"] for r in rows],
        lambda rows: __import__("pandas").DataFrame(rows, columns=["start", "end", "value"]),
        lambda rows: np.array(rows),
        lambda rows: [],
    ],
    ids=["tuples", "rows with a text field", "data frame", "array", "no interval"],
)
def test_contextual_results_of_any_tabular_form(monkeypatch, make):
    rows = [(1, 2, 4.0), (2, 2, 6.0)]
    monkeypatch.setattr(module, "contextual_score", lambda series, scoring_threshold, observation_window: make(rows))
    ed = EchoDetector([("m", Shift())], lookback_win=0, scoring_method="Contextual-Anomaly").fit(np.ones((5, 1)))
    want = [0, 4, 6, 0, 0] if len(make(rows)) else [0] * 5
    np.testing.assert_array_equal(ed.anomaly_score(None, prediction_type="batch"), want)


def test_contextual_intervals_land_on_the_rows_of_their_errors(intervals):
    # Windows of 3 rows: the first 2 rows of a batch make no window, so error 0 belongs to row 2.
    steps = [("w", TimeTensorTransformer()), ("m", Shift())]
    ed = EchoDetector(steps, lookback_win=2, scoring_method="Contextual-Anomaly").fit(np.ones((20, 1)))
    s = ed.anomaly_score(np.ones((10, 1)), prediction_type="batch")
    assert intervals[-1][0].shape == (8, 1)
    np.testing.assert_array_equal(s, [7, 7, 1, 0, 2, 5, 2, 0, 0, 0])


def test_iid_labels_follow_the_threshold():
    Xt = np.array([[1.0], [2.0], [np.nan], [3.0]])
    ed = EchoDetector([("f", Fixed(out=Xt)), ("m", Shift(0.0))], lookback_win=0, scoring_threshold=2)

    class Zero(Shift):
        def predict(self, X):
            return np.zeros_like(X)

    ed.steps[-1] = ("m", Zero())
    ed.fit(np.zeros((4, 1)))
    X = np.zeros((4, 1))
    assert ed.predict(X, "batch").tolist() == [1.0, 1.0, 1.0, -1.0]
    ed.scoring_threshold = 2.0
    assert ed.predict(X, "batch").tolist() == [1.0, 1.0, 1.0, -1.0]
    ed.scoring_threshold = np.array([[0.5], [5], [0], [5]])
    assert ed.predict(X, "sliding").tolist() == [-1.0, 1.0, 1.0, 1.0]
    ed.scoring_threshold = np.ones(3)
    with pytest.raises(ValueError, match="scoring_threshold"):
        ed.predict(X, "batch")


def test_iid_label_counts_match_the_scores(fitted, data):
    new = data[300:340]
    for kind in ("recent", "sliding", "batch", "training"):
        assert len(fitted.predict(new, kind)) == len(fitted.anomaly_score(new, prediction_type=kind))
    assert np.array_equal(fitted.predict(new, "training"), fitted.predict(new, "batch"))
    assert fitted.predict(new).shape == (1,)


def test_predict_without_new_rows_labels_the_stored_errors(fitted):
    fitted.set_anomaly_scoring_params("iid", 0.05)
    try:
        labels = fitted.predict(None, "batch")
        err = fitted.training_error_.ravel()
        np.testing.assert_array_equal(labels, np.where(err > 0.05, -1.0, 1.0))
        assert labels[:L].tolist() == [1.0] * L
        np.testing.assert_array_equal(fitted.predict(None, "training"), labels)
        assert fitted.predict(None).tolist() == labels[-1:].tolist()
    finally:
        fitted.set_anomaly_scoring_params("iid", 10)


@pytest.mark.parametrize("kind", ["Batch", "nope", None, 1])
@pytest.mark.parametrize("X", [None, "rows"])
def test_unknown_prediction_types_are_refused_by_scores_and_labels(fitted, data, kind, X):
    X = data[300:310] if X == "rows" else None
    for method in ("iid", "Q-Score"):
        fitted.set_anomaly_scoring_params(method, 3)
        try:
            for call in (lambda: fitted.predict(X, kind), lambda: fitted.anomaly_score(X, prediction_type=kind),
                         lambda: fitted.anomaly_score(X, return_threshold=True, prediction_type=kind)):
                with pytest.raises(ValueError, match="prediction_type must be one of .* got " + repr(kind)):
                    call()
        finally:
            fitted.set_anomaly_scoring_params("iid", 10)


def test_wrong_prediction_types_and_methods(fitted, data):
    new = data[300:310]
    assert fitted._predict_batch(new, prediction_type="recent") is None
    for call in (lambda: fitted.predict(None, "sliding"), lambda: fitted.anomaly_score(None, prediction_type="sliding")):
        with pytest.raises(ValueError, match="needs X"):
            call()
    fitted.set_anomaly_scoring_params("chi-square", 3)
    try:
        with pytest.raises(Exception, match="Wrong option for scoring method"):
            fitted.anomaly_score(new)
        with pytest.raises(Exception, match="Wrong option for scoring method"):
            fitted.predict(new)
    finally:
        fitted.set_anomaly_scoring_params("iid", 10)


def test_scoring_leaves_inputs_and_state_alone(fitted, data):
    new = data[300:340].copy()
    before = (new.copy(), fitted.training_error_.copy(), fitted.lookback_data_X_.copy())
    fitted.set_anomaly_scoring_params("Q-Score", 3)
    try:
        for kind in ("recent", "sliding", "batch"):
            fitted.predict(new, kind)
            fitted.anomaly_score(new, return_threshold=True, prediction_type=kind)
    finally:
        fitted.set_anomaly_scoring_params("iid", 10)
    for a, b in zip(before, (new, fitted.training_error_, fitted.lookback_data_X_)):
        np.testing.assert_array_equal(a, b)


@pytest.mark.parametrize(
    "X, text",
    [
        (np.ones((5, 3)), "3 columns, but the pipeline was fitted on 2"),
        (np.ones(5), "2-D"),
        (np.ones((2, 2)) + 0j, "complex"),
    ],
)
@pytest.mark.parametrize("call", ["predict", "anomaly_score"])
def test_bad_rows_are_refused(fitted, X, text, call):
    with pytest.raises(ValueError, match=text):
        getattr(fitted, call)(X, prediction_type="sliding")


def test_too_few_rows_for_a_window(data):
    ed = detector(store_lookback_history=False).fit(data[:50])
    with pytest.raises(ValueError, match="no window from the 3 row"):
        ed.predict(data[50:53], "batch")
    with pytest.raises(ValueError, match="at least lookback_win \\+ 1 = 4 rows"):
        detector().fit(data[:3])


# Gaps in a sensor table: NaN cells (None in an object table) are skipped by the window errors, a
# window of gaps only scores NaN, and a NaN score is labelled normal.
@pytest.mark.parametrize("dtype", [float, object])
def test_nan_cells_are_gaps_the_errors_skip(dtype):
    X = np.array([[1.0, np.nan, 3.0], [2.0, 2.0, 2.0], [np.nan, np.nan, np.nan], [4.0, 5.0, np.nan]], dtype=dtype)
    if dtype is object:
        X[0, 1] = X[3, 2] = None
    ed = EchoDetector([("w", TimeTensorTransformer()), ("m", Zero())], feature_columns=[0, 1, 2], lookback_win=0,
                      scoring_threshold=3.0).fit(X)
    want = [[2.0], [2.0], [np.nan], [4.5]]
    np.testing.assert_array_equal(ed.training_error_, want)
    np.testing.assert_array_equal(ed.anomaly_score(X, prediction_type="batch"), want)
    np.testing.assert_array_equal(ed.predict(X, "batch"), [1.0, 1.0, 1.0, -1.0])
    assert ed.predict(X[:3]).tolist() == [1.0]
    ed.set_anomaly_scoring_params("Sliding-Window", 3.0)
    scores = ed.anomaly_score(X, prediction_type="sliding").ravel()
    assert scores.shape == (4,) and np.isnan(scores[-2])
    assert ed.predict(X, "sliding").shape == (4,)


def test_a_step_that_cannot_take_nan_raises_its_own_error(data):
    bad = data[:50].copy()
    bad[7, 1] = np.nan
    with pytest.raises(ValueError, match="Input X contains NaN"):
        detector().fit(bad)
    fitted = detector().fit(data[:50])
    with pytest.raises(ValueError, match="Input X contains NaN"):
        fitted.anomaly_score(bad[5:], prediction_type="sliding")


def test_unfitted_pipeline_raises_not_fitted(data):
    for call in (lambda ed: ed.predict(data[:10]), lambda ed: ed.anomaly_score(None, prediction_type="batch")):
        with pytest.raises(NotFittedError):
            call(detector())


def test_data_frames_are_read_as_arrays(fitted, data):
    pd = pytest.importorskip("pandas")
    frame = pd.DataFrame(data[300:340], columns=["a", "b"])
    np.testing.assert_array_equal(fitted.predict(frame, "sliding"), fitted.predict(data[300:340], "sliding"))
