#!/usr/bin/env bash
# Sets everything up, then runs the main job on the bundled sample data
# (data/sample_series.csv: 30 days of hourly load with temperature): the
# lookback advisor picks a window, a StageChain around FlattenAutoEnsembler is
# fitted on all but the last day, and the last day is forecast from the
# temperatures known for it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
. .venv/bin/activate
export TF_CPP_MIN_LOG_LEVEL=${TF_CPP_MIN_LOG_LEVEL:-3}
python - data/sample_series.csv <<'PY'
import sys

import numpy as np
import pandas as pd

from velmar_ts_libs.deps.zorvik.utils import sequence_helpers as sh
from velmar_ts_libs.utils.stage_chain import StageChain
from velmar_ts_libs.zorvik.estimators.time_series.models.lookback_models import FlattenAutoEnsembler

frame = pd.read_csv(sys.argv[1])
horizon = 24
train, test = frame.iloc[:-horizon], frame.iloc[-horizon:]

print("sampling frequency:", sh.get_frequency(list(pd.to_datetime(train["timestamp"]))))
lookbacks = sh.recommend_lookback(train, value_column=1, time_column=0, n_jobs=1)
lookback = int(lookbacks[0])
print("recommended lookback windows:", lookbacks, "-> using", lookback)

data = train[["load", "temperature"]].to_numpy()
model = FlattenAutoEnsembler([0, 1], [0], lookback, 1, look_ahead_fcolumns=[1], store_lookback_history=True,
                             total_execution_time=0.5, execution_time_per_pipeline=0.2, n_jobs=1)
chain = StageChain([("model", model)], feature_columns=[0, 1], target_columns=[0]).fit(data)

future_temperature = test[["temperature"]].to_numpy()
forecast = np.asarray(chain.predict(forecast_window=horizon, supporting_features=future_temperature), dtype=float)
actual = test["load"].to_numpy()
naive = data[-horizon:, 0]
print(f"forecast of the last {horizon} hours: mean absolute error {np.mean(np.abs(forecast[:, 0] - actual)):.3f} "
      f"(repeating the previous day: {np.mean(np.abs(naive - actual)):.3f})")
for stamp, value, truth in list(zip(test["timestamp"], forecast[:, 0], actual))[:6]:
    print(f"  {stamp}  forecast {value:7.2f}  actual {truth:7.2f}")
print("  ...")
PY
