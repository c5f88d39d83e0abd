#!/usr/bin/env bash
# The incident pipeline from an alerts file to ranked alerts, on a small
# generated alert set:
#
#   alerts.json, incidents.xlsx, tasks.txt    generated inputs (step 1)
#   set.h5, set.h5.dicts.json                 training set and feature dictionaries (step 2)
#   runs/<experiment>/checkpoints-<step>.*    trained recurrent autoencoder (step 3, recurrent_codec_console)
#   emb1/                                     embedder package with config.json (step 4, bundle_vectorizer)
#   db.cache                                  embedding database of all alerts (step 5, vector_retrieval)
#   results/results_<incident>_<dc>.json      alert scores per task (step 6, alarm_console)
#
# Usage: scripts/incident_walkthrough.sh [WORKDIR]   (default: ./incident_walkthrough)
# WORKDIR must not exist yet or be empty. Run after scripts/setup.sh; a tiny
# model is trained for one epoch, so the whole run takes about a minute.
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
work="${1:-incident_walkthrough}"
if [ -e "$work" ] && [ -n "$(ls -A "$work")" ]; then
    echo "$work is not empty; give a new folder" >&2
    exit 2
fi
mkdir -p -- "$work"
cd -- "$work"
command -v recurrent_codec_console >/dev/null || . "$repo/.venv/bin/activate"
export TF_CPP_MIN_LOG_LEVEL="${TF_CPP_MIN_LOG_LEVEL:-3}"
# alarm_console reads "Outage Start" as local time minus 5 h: fix the zone.
export TZ=UTC
PIPELINE="velmar_ts_libs.deps.mervo.ml.causal_modeling.examples.public_cloud_IA_pipeline"

echo "== 1. Alerts, incidents and tasks"
# Two datacenters, 36 hours of alerts. Incident INC1 (fra02) is opened while
# fra02 alerts keep coming; before INC2 (lon04) the lon04 alerts fall silent
# for 100 minutes, so its one-hour window is not covered (see step 6).
python - <<'PY'
import datetime, json
import numpy as np
import pandas as pd

rng = np.random.default_rng(7)
START = 1767225600.0                      # 2026-01-01 00:00 UTC
T1, T2 = START + 30 * 3600, START + 32 * 3600
SEVERITIES = ["critical", "major", "minor", "warning"]
SOURCES = ["disk", "network", "cpu", "database"]
WORDS = ["latency", "timeout", "full", "unreachable", "restart", "degraded", "error", "spike"]
alerts = []
for dc in ("fra02", "lon04"):
    times = START + np.cumsum(rng.exponential(240.0, 540))
    if dc == "lon04":
        times = times[(times < T2 - 120 * 60) | (times > T2 - 20 * 60)]
    for t in times:
        w = rng.choice(WORDS, size=2, replace=False)
        alerts.append({"datacenter": dc, "severity": str(rng.choice(SEVERITIES)),
                       "source": str(rng.choice(SOURCES)),
                       "summary": "%s %s on host%02d.%s" % (w[0], w[1], rng.integers(0, 20), dc),
                       "createTime": {"epoch_time": float(t)},
                       "updateTime": {"epoch_time": float(t + rng.uniform(0, 20))}})
alerts.sort(key=lambda a: a["createTime"]["epoch_time"])
for i, a in enumerate(alerts):
    a["id"] = "a%05d" % i
with open("alerts.json", "w") as f:
    json.dump(alerts, f)

def wall_clock(seconds):
    return datetime.datetime.fromtimestamp(seconds, datetime.timezone.utc).replace(tzinfo=None)

# Past incidents around every 20th alert; the runner reads an outage start
# as wall clock minus 5 h, hence the + 5 h.
topics = ["disk full", "disk latency high", "network packet loss", "database replica lag", "cpu spike"]
rows = []
for k, a in enumerate(alerts[::20]):
    t = a["updateTime"]["epoch_time"]
    if t < T1 - 3 * 3600:
        rows.append(("H%03d" % k, wall_clock(t - 600), wall_clock(t + 5 * 3600),
                     "%s on web%02d.%s" % (topics[k % len(topics)], k % 7, a["datacenter"])))
rows += [("INC1", wall_clock(T1), wall_clock(T1 + 5 * 3600 - 300), "disk full on web01.fra02"),
         ("INC2", wall_clock(T2), wall_clock(T2 + 5 * 3600 - 300), "network packet loss on web03.lon04")]
pd.DataFrame({"Incident Number": [r[0] for r in rows], "Opened Date": [r[1] for r in rows],
              "Outage Start": [r[2] for r in rows], "Incident Short Description": [r[3] for r in rows],
              "Configuration Item (CI)": "ci", "Incident Tribe": "ops", "Incident Status": "Closed",
              }).to_excel("incidents.xlsx", index=False, engine="openpyxl")
with open("tasks.txt", "w") as f:
    f.write("INC1 fra02\nINC2 lon04\n")
print("%d alerts, %d incidents, 2 tasks" % (len(alerts), len(rows)))
PY

echo "== 2. Training set"
# The feature encoder learns each segment's vocabulary (dictionaries saved
# beside the set); every alert starts a window of 6 steps of 60 s. Each
# segment of input_descr has one symbol more than the encoder: the padding code.
python - "$PIPELINE" <<'PY'
import importlib, json, os, sys
import h5py
import numpy as np

sys.path.insert(0, os.path.dirname(importlib.import_module(sys.argv[1]).__file__))
import app_adapter_vexmor_features as fe
import common_stuff as keys
from velmar_ts_libs.deps.mervo.ml.causal_modeling.algorithms import csd_input_adapters as ad

SEQ_LENGTH, TIME_RESOLUTION = 6, 60
alerts = json.load(open("alerts.json"))
enc = fe.appAdapterVexmorFeatures(feature_version="v2", verbose=False)
enc.fit(alerts, max_symbols=12)
enc.save("set.h5.dicts.json")
codes, _, descr = enc.encode(alerts=alerts)
pad = [int(k) for _, k in descr]
grid = ad.timeStampedToTimeEquidistant(time_resolution=TIME_RESOLUTION, padding_object=pad)
steps, _, _ = grid.transform(events=codes, timestamp_list=[a["createTime"]["epoch_time"] for a in alerts],
                             drop_n_consecutive_paddings=2 * SEQ_LENGTH)
windows = np.asarray(ad.timeEquidistantToWindowed(wlen=SEQ_LENGTH).fit(steps, zeroobj=pad, dropz=True,
                                                                       drop_non_tail=True))
n_train = int(0.8 * len(windows))
with h5py.File("set.h5", "w") as f:
    f[keys.TRAINSET_X_KEY] = f[keys.TRAINSET_Y_KEY] = windows[:n_train]
    f[keys.DEVSET_X_KEY] = f[keys.DEVSET_Y_KEY] = windows[n_train:]
    f[keys.TRAINSET_DESCR_KEY] = json.dumps([["discrete", k + 1] for k in pad])
print("windows (samples, steps, segments):", windows.shape)
PY

echo "== 3. Train (recurrent_codec_console)"
recurrent_codec_console -i set.h5 -rd runs -ld logs -e 1 -nl 1 -H 8 -B 64 -l2 0.001 \
    -infofn_exploc location.txt > train.log
# location.txt holds "Rundir=<checkpoint base>" and "Logdir=<TensorBoard folder>";
# the newest checkpoint step is the trained model.
base="$(sed -n 's/^Rundir=//p' location.txt)"
step="$(ls "$(dirname "$base")" | sed -n 's/^checkpoints-\([0-9]*\)\.index$/\1/p' | sort -n | tail -1)"
if [ -z "$base" ] || [ -z "$step" ]; then
    echo "no trained checkpoint found (see train.log)" >&2
    exit 1
fi
echo "checkpoint: $base-$step"

echo "== 4. Package (bundle_vectorizer)"
bundle_vectorizer -packdir emb1 -feafn set.h5 -modelfn "$base-$step" -num_layers 1 -cell_size 8 \
    -l2_weight 0.001 -encoder_version v2 -time_resolution 60 -dicts_fn set.h5.dicts.json -timefield createTime
ls emb1

echo "== 5. Embedding database (vector_retrieval)"
vector_retrieval -i alerts.json -o db.cache -config emb1/config.json -filters datacenter:fra02,datacenter:lon04 -s

echo "== 6. Rank the alerts before each incident (alarm_console)"
# A task is skipped when its datacenter's alerts do not cover the window:
# the alert nearest to the opened time and the one nearest to an hour
# (-alert_winlen) before it must lie 0.7 to 1.3 hours apart, with at least
# 4 alerts from the first to the last. The lines shown from rank.log say
# which tasks were skipped and why.
alarm_console -taskfn tasks.txt -outdir results -incfn incidents.xlsx -alertfn alerts.json \
    -cachefn db.cache -packdir emb1 -alert_winlen 1 -incident_hr_before 0.5 -incident_hr_after 1 > rank.log
grep -E "^INFO: (Task number|Task [0-9]+ \(.*\) skipped: |failed to find window|Saving results)|Skipping" rank.log || true

echo "== Ranked alerts (highest score first)"
for f in results/results_*.json; do
    echo "$f"
    sed -n 's/^ \{10\}"\([^"]*\)": \([^,]*\),\{0,1\}$/\2 \1/p' "$f" | sort -gr
done
