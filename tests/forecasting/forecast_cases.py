"""Forecast cases of the lookback estimator, alone and as a StageChain's final
step, whose results are stored in data/lookback_forecasts.npz.

`python tests/forecasting/forecast_cases.py` writes the file again from the
installed build; do so only when a forecast is meant to change."""
import pathlib

import numpy as np
from sklearn.linear_model import Ridge

from velmar_ts_libs.utils.stage_chain import StageChain
from velmar_ts_libs.zorvik.estimators.time_series.models.lookback_models import ZorvikTimeSeriesEstimator
from velmar_ts_libs.zorvik.transformers.preprocessing.ts_transformer import Flatten

STORED = pathlib.Path(__file__).with_name("data") / "lookback_forecasts.npz"

SCHEMES = [None, "log", "mean_division", "mean_substraction", "mean_division_log", "mean_substraction_log",
           "sqrt", "reciprocal", "anscombe", "fisher"]
# Column roles: target only; an exogenous feature column; a look-ahead column
# whose future values are supplied; the same with the stored mean as default.
ROLES = ["target", "exogenous", "look_ahead", "look_ahead_mean"]
SOURCES = ["rows", "history", "few_rows"]
WINDOWS = [1, 3, 7]
LOOKBACK = 6
TRAIN = 160


def table(n=260):
    rng = np.random.default_rng(7)
    t = np.arange(n)
    target = 3.0 + np.sin(2 * np.pi * t / 12) + 0.1 * rng.standard_normal(n)
    other = 2.0 + np.cos(2 * np.pi * t / 9) + 0.1 * rng.standard_normal(n)
    return np.column_stack([target, other])


def estimator(scheme, role):
    features = [0, 1] if role == "exogenous" else [0]
    ahead = [1] if role.startswith("look_ahead") else []
    window = Flatten(feature_col_index=features, target_col_index=[0], lookback_win=LOOKBACK, pred_win=1,
                     look_ahead_fcol_index=ahead)
    return ZorvikTimeSeriesEstimator([("flatten", window), ("ridge", Ridge(alpha=0.5))], features, [0],
                                     look_ahead_fcolumns=ahead, lookback_win=LOOKBACK, pred_win=1,
                                     data_transformation_scheme=scheme, store_lookback_history=True)


def rows_of(source, data):
    return {"rows": data[TRAIN:TRAIN + 30], "history": None, "few_rows": data[TRAIN:TRAIN + 2]}[source]


def direct_forecast(scheme, role, source, data):
    """One forecast of the fitted estimator."""
    if role == "target":
        data = data[:, :1]
    est = estimator(scheme, role).fit(data[:TRAIN])
    supporting = data[TRAIN + 40:TRAIN + 41, 1:] if role == "look_ahead" else None
    return np.asarray(est.predict(rows_of(source, data), supporting_features=supporting), dtype=float)


def chain_forecast(scheme, role, source, window, data):
    """A StageChain forecast of `window` rows with the estimator as final step."""
    est = estimator(scheme, role)
    features = [0] if role == "target" else [0, 1]
    if role == "target":
        data = data[:, :1]
    chain = StageChain([("model", est)], feature_columns=features, target_columns=[0], prediction_horizon=1)
    chain.fit(data[:TRAIN])
    supporting = data[TRAIN + 40:TRAIN + 40 + window, 1:] if role == "look_ahead" else None
    X = rows_of(source, data)
    return np.asarray(chain.predict(X, forecast_window=window, supporting_features=supporting), dtype=float)


def all_cases():
    data = table()
    for scheme in SCHEMES:
        for role in ROLES:
            for source in SOURCES:
                yield f"direct|{scheme}|{role}|{source}", lambda s=scheme, r=role, src=source: direct_forecast(
                    s, r, src, data)
                for window in WINDOWS:
                    yield (f"chain|{scheme}|{role}|{source}|{window}",
                           lambda s=scheme, r=role, src=source, w=window: chain_forecast(s, r, src, w, data))


if __name__ == "__main__":
    import warnings

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        results = {name: run() for name, run in all_cases()}
    STORED.parent.mkdir(exist_ok=True)
    np.savez_compressed(STORED, **results)
    print(f"{len(results)} forecasts written to {STORED}")
