"""RecurrentPredictor: training on the windows of a series and the recursive forecast."""
import types

import numpy as np
import pytest
from sklearn.base import clone

from dl_helpers import lstm, series


@pytest.fixture(scope="module")
def module(tf):
    from velmar_ts_libs.deps.mervo.ml.dl import RecurrentPredictor

    return RecurrentPredictor


@pytest.fixture
def value_config(make_config):
    def make(num_features=1, units=4):
        return make_config([lstm(units)], prediction_type="value", num_features=num_features, prediction_length=1)

    return make


class LastValueNet:
    """Stands in for a trained RecurrentProjection: predicts the window's last sample plus one, records its inputs."""

    def __init__(self):
        self.inputs = []

    def predict(self, x):
        self.inputs.append(np.array(x))
        return x[:, -1:, :] + 1.0


@pytest.fixture
def recorded_windows(module, monkeypatch):
    calls = []
    real = module.feature_vectors

    def prepare_predictions(**kwargs):
        calls.append(kwargs)
        return real.prepare_predictions(**kwargs)

    monkeypatch.setattr(module, "feature_vectors", types.SimpleNamespace(prepare_predictions=prepare_predictions))
    return calls


def test_constructor_parameters_drive_the_estimator_protocol(module, value_config):
    rp = module.RecurrentPredictor(3, 2, "linear", 5, value_config(3))
    assert rp.num_feats == 3 and rp.model is None
    assert rp.get_params(deep=False) == {
        "num_features": 3, "sampling_rate": 2, "interpolator": "linear", "seq_len": 5, "config": rp.config
    }
    rp.set_params(num_features=2)
    assert rp.num_feats == 2
    copy = clone(rp)
    assert copy.get_params()["num_features"] == 2 and copy.config is not rp.config
    with pytest.raises(TypeError):
        module.RecurrentPredictor(3, 2, "linear", 5)


@pytest.mark.parametrize(
    "rate, seq_len, expected",
    [
        (2, 3, dict(left_delta=4, right_delta=2, label_range=(5, 6), feature_range=(0, 4))),
        (1, 10, dict(left_delta=9, right_delta=1, label_range=(10, 10), feature_range=(0, 9))),
    ],
)
def test_windows_are_asked_for_with_the_window_ranges(module, mervo, value_config, recorded_windows, rate, seq_len,
                                                       expected, seeded):
    rp = module.RecurrentPredictor(1, rate, "linear", seq_len, value_config())
    assert rp.fit(series(mervo, np.sin(np.arange(60) / 3.0))) is None
    call = dict(recorded_windows[0])
    assert call.pop("data_time_series").time_ticks[1] == rate
    assert call == expected
    assert type(rp.model).__name__ == "RecurrentProjection"


def test_sine_forecast_beats_repeating_the_last_value(module, mervo, value_config, seeded):
    t = np.arange(1500)
    wave = np.sin(2 * np.pi * t / 12)
    rp = module.RecurrentPredictor(1, 1, "linear", 8, value_config(units=16))
    rp.fit(series(mervo, wave))
    out = rp.predict(series(mervo, wave[:300]), 12)
    assert out.time_ticks.tolist() == list(range(300, 312))
    truth = wave[300:312]
    model_error = np.abs(out.values.ravel() - truth).mean()
    naive_error = np.abs(wave[299] - truth).mean()
    assert model_error < 0.7 * naive_error


def test_a_second_fit_replaces_the_network(module, mervo, value_config, seeded):
    rp = module.RecurrentPredictor(1, 1, "linear", 3, value_config(units=2))
    rp.fit(series(mervo, np.arange(20.0)))
    first = rp.model
    rp.fit(series(mervo, -np.arange(20.0)))
    assert rp.model is not first


def test_windows_from_multi_feature_series(module, mervo, value_config, seeded):
    ts = series(mervo, np.stack([np.arange(30.0), -np.arange(30.0)], axis=1))
    rp = module.RecurrentPredictor(2, 1, "linear", 4, value_config(2))
    rp.fit(ts)
    out = rp.predict(ts, 2)
    assert out.values.shape == (2, 2)
    with pytest.raises(ValueError, match="hold 2 number"):
        module.RecurrentPredictor(1, 1, "linear", 4, value_config(1)).fit(ts)


def test_recursive_forecast_feeds_back_windows_of_seq_len(module, mervo, value_config):
    rp = module.RecurrentPredictor(1, 5, "prev", 4, value_config())
    net = rp.model = LastValueNet()
    ts = mervo.TimeSeries(np.arange(0, 105, 5), np.arange(21.0))
    out = rp.predict(ts, 6)
    assert out.time_ticks.tolist() == [105, 110, 115, 120, 125, 130]
    # The last usable window is samples 16..19 (sample 20 is its label).
    assert out.values.ravel().tolist() == [20.0, 21.0, 22.0, 23.0, 24.0, 25.0]
    assert [x.shape for x in net.inputs] == [(1, 4, 1)] * 6
    assert net.inputs[2].ravel().tolist() == [18.0, 19.0, 20.0, 21.0]
    assert net.inputs[5].ravel().tolist() == [21.0, 22.0, 23.0, 24.0]


@pytest.mark.parametrize("count", [0, -2, 1])
def test_at_least_one_sample_is_forecast(module, mervo, value_config, count):
    rp = module.RecurrentPredictor(1, 1, "linear", 3, value_config())
    rp.model = LastValueNet()
    out = rp.predict(mervo.TimeSeries([0, 1, 2, 3, 7], [1.0, 2.0, 3.0, 4.0, 9.0]), count)
    # Resampling fills ticks 4..6; the forecast starts after the last given tick.
    assert out.time_ticks.tolist() == [8]
    assert isinstance(out.values.tolist()[0], list)


def test_misuse_fails_with_clear_errors(module, mervo, value_config):
    from sklearn.exceptions import NotFittedError

    rp = module.RecurrentPredictor(1, 1, "linear", 5, value_config())
    with pytest.raises(NotFittedError):
        rp.predict(series(mervo, np.arange(20.0)), 2)
    with pytest.raises(ValueError, match="no window"):
        rp.fit(series(mervo, np.arange(5.0)))
    assert rp.model is None
    rp.model = LastValueNet()
    with pytest.raises(IndexError, match="no window"):
        rp.predict(series(mervo, np.arange(4.0)), 2)
    with pytest.raises(TypeError, match="num_predictions"):
        rp.predict(series(mervo, np.arange(20.0)), 2.5)
    rp.set_params(seq_len=0)
    with pytest.raises(ValueError, match="seq_len"):
        rp.predict(series(mervo, np.arange(20.0)), 2)
