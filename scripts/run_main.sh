#!/usr/bin/env bash
# Sets everything up, then runs the main job on the bundled sample data
# (data/sample_series.csv: 30 days of hourly load with temperature).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
. .venv/bin/activate
export TF_CPP_MIN_LOG_LEVEL=${TF_CPP_MIN_LOG_LEVEL:-2}
python - data/sample_series.csv <<'PY'
import sys

import numpy as np
import pandas as pd
from sklearn.linear_model import Ridge

from velmar_ts_libs.deps.zorvik.utils import model_helpers

frame = pd.read_csv(sys.argv[1], parse_dates=["timestamp"])
load = frame["load"].to_numpy()
lookback = 24
X = np.lib.stride_tricks.sliding_window_view(load[:-1], lookback)
y = load[lookback:]
split = len(y) - 48
model = Ridge().fit(X[:split], y[:split])
error = np.mean(np.abs(model.predict(X[split:]) - y[split:]))
print(f"rows: {len(frame)}, lookback: {lookback}, mean absolute error on the last 48 hours: {error:.3f}")
print("deep-learning model:", model_helpers.check_model_type_is_dl(model))
print("estimator:", model_helpers.check_object_is_estimator(model))
meta = model_helpers.get_estimator_meta_attributes(model)
print("meta attributes:", {k: (np.round(v, 3).tolist() if isinstance(v, list) else round(float(v), 3)) for k, v in meta.items()})
PY
