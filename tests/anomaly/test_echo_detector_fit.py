"""EchoDetector fitting: training errors, lookback history and deep-learning last steps."""
import numpy as np
import pytest

from echo_helpers import Fixed, Shift, Squeeze
from velmar_ts_libs.deps.zorvik.preprocessing.ts_transformer import TimeTensorTransformer
from velmar_ts_libs.deps.zorvik.time_series.pipeline._echo_detector import EchoDetector

HISTORY_OFF = "Lookback information is not stored inside model"


def tensor_pipeline(model, lookback=2, **kw):
    return EchoDetector([("w", TimeTensorTransformer()), ("m", model)], feature_columns=[0, 1], lookback_win=lookback,
                        **kw)


@pytest.mark.parametrize("shift", [0.5, -0.5])
def test_training_error_is_signed_and_aligned_to_the_end(shift):
    X = np.arange(20.0).reshape(10, 2)
    ed = tensor_pipeline(Shift(shift))
    assert ed.fit(X) is ed
    err = ed.training_error_
    assert err.shape == (10, 1)
    assert np.isnan(err[:2]).all()
    np.testing.assert_allclose(err[2:], shift)


def test_error_means_over_steps_then_features_skipping_nan():
    # Two windows of 2 steps x 2 features; feature 1 of window 0 is NaN at one step.
    Xt = np.array([[[1.0, np.nan], [3.0, 4.0]], [[np.nan, np.nan], [np.nan, np.nan]]])
    ed = EchoDetector([("f", Fixed(out=Xt)), ("m", Shift(0.0))])

    class Zero(Shift):
        def predict(self, X):
            return np.zeros_like(X)

    ed.steps[-1] = ("m", Zero())
    ed.fit(np.zeros((3, 1)))
    # Window 0: feature means 2 and 4 -> 3; window 1: nothing left -> NaN; one leading NaN row.
    np.testing.assert_array_equal(ed.training_error_[1:, 0], [3.0, np.nan])
    assert np.isnan(ed.training_error_[0, 0])
    ed2 = EchoDetector([("f", Fixed(out=np.array([[1.0, np.nan, 3.0]]))), ("m", Zero())]).fit(np.zeros((1, 1)))
    assert ed2.training_error_.tolist() == [[2.0]]


def test_no_consumed_rows_give_no_nan_rows():
    X = np.random.default_rng(0).normal(size=(6, 3))
    ed = EchoDetector([("m", Shift(0.25))], lookback_win=0).fit(X)
    np.testing.assert_allclose(ed.training_error_, np.full((6, 1), 0.25))


@pytest.mark.parametrize("dtype", ["float64", "float32"])
def test_one_feature_windows_may_come_back_without_their_last_axis(dtype):
    X = np.random.default_rng(1).normal(size=(30, 1)).astype(dtype)
    a = EchoDetector([("w", TimeTensorTransformer()), ("m", Shift(0.3))], lookback_win=4).fit(X)
    b = EchoDetector([("w", TimeTensorTransformer()), ("m", Squeeze(0.3))], lookback_win=4).fit(X)
    np.testing.assert_allclose(a.training_error_, b.training_error_)
    np.testing.assert_allclose(a.training_error_[4:], 0.3, rtol=1e-6)
    np.testing.assert_allclose(a.anomaly_score(X[:10], prediction_type="sliding"),
                               b.anomaly_score(X[:10], prediction_type="sliding"))


def test_reconstruction_of_another_dimensionality_is_refused():
    ed = EchoDetector([("f", Fixed(out=np.zeros((2, 2, 2, 2)))), ("m", Shift())])
    with pytest.raises(Exception, match="Reshape input data"):
        ed.fit(np.zeros((4, 1)))


def test_history_windows():
    X = np.arange(20.0).reshape(10, 2)
    ed = EchoDetector([("m", Shift())], lookback_win=3).fit(X)
    new = np.array([[100.0, 101.0], [102.0, 103.0]])
    np.testing.assert_array_equal(ed._add_lookback_history_to_X(new), np.vstack([X[7:], new]))
    h = ed._add_lookback_history_to_X(None)
    np.testing.assert_array_equal(h, X[7:])
    assert h is not ed.lookback_data_X_
    assert EchoDetector([("m", Shift())], lookback_win=5).fit(X[:3]).lookback_data_X_.shape == (3, 2)
    zero = EchoDetector([("m", Shift())], lookback_win=0).fit(X)
    assert zero.lookback_data_X_ is None
    assert zero._add_lookback_history_to_X(new) is new and zero._add_lookback_history_to_X(None) is None


def test_history_is_a_copy_of_the_callers_rows():
    X = np.arange(20.0).reshape(10, 2)
    ed = EchoDetector([("m", Shift())], lookback_win=3).fit(X)
    X[-1] = -1.0
    np.testing.assert_array_equal(ed.lookback_data_X_, np.arange(14.0, 20.0).reshape(3, 2))


def test_history_off():
    ed = EchoDetector([("m", Shift())], store_lookback_history=False).fit(np.ones((4, 2)))
    assert not hasattr(ed, "lookback_data_X_")
    for call in (lambda: ed._add_lookback_history_to_X(None), lambda: ed._store_lookback_history_X(np.ones((2, 2)))):
        with pytest.raises(Exception, match=HISTORY_OFF):
            call()


def test_default_lookback_keeps_no_history():
    X = np.arange(8.0).reshape(4, 2)
    ed = EchoDetector([("m", Shift())]).fit(X)
    assert ed.lookback_data_X_ is None
    assert ed.predict(X[:2], prediction_type="sliding").shape == (2,)
    for bad in ("3", [3], 2.0):
        ed.lookback_win = bad
        with pytest.raises(TypeError, match="lookback_win must be an integer"):
            ed.fit(X)


def test_fit_ignores_y():
    X = np.random.default_rng(2).normal(size=(12, 2))
    a = tensor_pipeline(Shift()).fit(X)
    b = tensor_pipeline(Shift()).fit(X, np.ones(12))
    np.testing.assert_array_equal(a.training_error_, b.training_error_)


def test_validation_data_is_transformed_but_unused_by_a_plain_model():
    ed = tensor_pipeline(Shift())
    ed.fit(np.ones((10, 2)), val_data=np.ones((5, 2)))
    assert ed.steps[-1][1].fitted_on_.shape == (8, 3, 2)
    with pytest.raises(ValueError, match="columns"):
        ed.fit(np.ones((10, 2)), val_data=np.ones((5, 3)))


@pytest.fixture
def deep_model():
    wrappers = pytest.importorskip("scikeras.wrappers")

    class FakeDeep(wrappers.KerasRegressor):
        def __init__(self, input_dimension=None, shift=0.5):
            self.input_dimension = input_dimension
            self.shift = shift

        def fit(self, X, y, val_data=None):
            self.calls_ = getattr(self, "calls_", []) + [(X, y, val_data)]
            return self

        def predict(self, X):
            return X - self.shift

    class NoDim(FakeDeep):
        def __init__(self, shift=0.5):
            self.shift = shift

    return FakeDeep, NoDim


def test_deep_last_step_is_sized_and_fitted_on_its_input(deep_model):
    FakeDeep, NoDim = deep_model
    X = np.random.default_rng(3).normal(size=(30, 3))
    flat = FakeDeep()
    EchoDetector([("m", flat)], lookback_win=0).fit(np.hstack([X, X, X, X]))
    assert flat.input_dimension == 12
    (xt, yt, val), = flat.calls_
    assert xt is yt and val is None
    seq = FakeDeep()
    ed = EchoDetector([("w", TimeTensorTransformer()), ("m", seq)], lookback_win=23, feature_columns=[0, 1, 2])
    ed.fit(X, val_data=X[:25])
    assert seq.input_dimension == (24, 3)
    assert seq.calls_[0][2].shape == (2, 24, 3)
    np.testing.assert_allclose(ed.training_error_[23:], 0.5)
    plain = NoDim()
    EchoDetector([("m", plain)], lookback_win=0).fit(X)
    assert not hasattr(plain, "input_dimension") and plain.calls_[0][2] is None
