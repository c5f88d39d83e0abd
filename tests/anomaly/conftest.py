import numpy as np
import pandas as pd
import pytest

from velmar_ts_libs.deps.zorvik.time_series import outlier_sweep as runner


def hourly_frame(rows=120, seed=0, start="2024-01-01 00:00:00"):
    """Hourly readings of two related sensors and a third one, time as text."""
    rng = np.random.default_rng(seed)
    hours = np.arange(rows)
    s1 = 20 + 5 * np.sin(2 * np.pi * hours / 24) + rng.normal(0, 0.5, rows)
    return pd.DataFrame({
        "Time": pd.date_range(start, periods=rows, freq="h").strftime("%Y-%m-%d %H:%M:%S"),
        "sensor_1": s1,
        "sensor_2": 0.8 * s1 + 3 + rng.normal(0, 0.3, rows),
        "sensor_3": 50 + rng.normal(0, 1.0, rows),
    })


@pytest.fixture
def frame():
    return hourly_frame()


class FamilyRecorder:
    """Stands in for a family run: records its keywords and returns results
    with one score per test row."""

    def __init__(self, results=None):
        self.calls = []
        self.results = results

    def __call__(self, **kw):
        self.calls.append(kw)
        if self.results is not None:
            return self.results
        test = kw["test_data"]
        n = len(test)
        return {
            "run_time": 0.0,
            "anomaly_score": np.arange(n, dtype=float).reshape(-1, 1),
            "anomaly_threshold": np.full((n, 1), 5.0),
            "predictions": np.where(np.arange(n) > 5, -1.0, 1.0),
            "lookback_win": kw["lookback_win"],
            "timestamps": list(test[kw["time_column"]].astype(str)),
            "model_summary": "[('model',Fake()),]",
            "num_pipelines_explored": 1,
            "num_pipelines_finished": 1,
        }

    @property
    def kw(self):
        return self.calls[-1]


@pytest.fixture
def windowad(monkeypatch):
    """The window family replaced by a recorder; the runner's wrapper runs for real."""
    rec = FamilyRecorder()
    monkeypatch.setattr(runner, "run_timeseries_windowad", rec)
    return rec


def run(data, **kw):
    """The wrapper with the window family and the columns of hourly_frame."""
    settings = dict(feature_columns=["sensor_1", "sensor_2", "sensor_3"], target_columns=["sensor_1"],
                    time_column="Time", algorithm_type=runner.AnomalyAlgorithmType.WINDOWAD, lookback_win=3)
    settings.update(kw)
    return runner.outlier_sweep_wrapper(data, **settings)
