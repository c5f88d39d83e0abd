#!/usr/bin/env bash
# Sets everything up, then runs the main job: the anomaly runner's command line
# on the bundled sample data (data/sample_sensors.csv: 30 days of hourly load,
# temperature and vibration of a machine, with anomalies planted in the last
# two days, listed in data/sample_sensors_anomalies.csv). The last 48 hours
# are scored by a window pipeline (minimum covariance determinant over
# two-row windows of the three sensors, sliding-window scoring); the summary
# is written as JSON and the flagged hours are printed beside the planted ones.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
. .venv/bin/activate
export TF_CPP_MIN_LOG_LEVEL=${TF_CPP_MIN_LOG_LEVEL:-3}
summary=$(mktemp -d)/summary.json
outlier_sweep -df data/sample_sensors.csv -output_df "$summary" \
    -em STREAM -sp 48 -fc load temperature vibration -tc load -tmc Time \
    -al WINDOWAD -ae MIN_COV_DET -lb 1 -pt SLIDING -sc SLIDING_WINDOW -ob 3 -st 10
python - "$summary" data/sample_sensors_anomalies.csv <<'PY'
import json
import sys

import pandas as pd

summary = json.load(open(sys.argv[1]))
if "result" not in summary or summary["result"] == "na":
    sys.exit(f"the run failed: {summary.get('error')}")
flagged = [r["timestamp"] for r in summary["result"] if r["value"]["anomaly_label"] == [-1.0]]
planted = pd.read_csv(sys.argv[2])
print(f"\nscored {len(summary['result'])} hours in {float(summary['run_time']):.2f} s "
      f"(lookback window {summary['lookback_window']}); model {summary['model_summary']}")
print("planted anomalies:")
for stamp, what in zip(planted["Time"], planted["anomaly"]):
    print(f"  {stamp}  {what:32s} {'flagged' if stamp in flagged else '-'}")
print("flagged hours:", ", ".join(flagged) or "none")
PY
