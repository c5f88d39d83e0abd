"""Writes sample_sensors.csv (30 days of hourly readings of a machine: load,
temperature, vibration) with anomalies planted in its last two days, and
sample_sensors_anomalies.csv, the list of planted anomalies. Seeded: running
it again writes the same files."""
import os

import numpy as np
import pandas as pd

here = os.path.dirname(os.path.abspath(__file__))
rng = np.random.default_rng(12)
n = 720
t = pd.date_range("2024-03-01", periods=n, freq="h")
h = np.arange(n)
load = 40 + 12 * np.sin(2 * np.pi * (h - 6) / 24) - 4 * (t.dayofweek >= 5) + rng.normal(0, 1.0, n)
temp = 60 + 0.5 * load + rng.normal(0, 0.6, n)  # the temperature follows the load
vib = 2.0 + 0.02 * load + rng.normal(0, 0.05, n)

planted = []
load[684] += 25
temp[684] += 12
planted.append((684, "load spike"))
temp[700:703] += 9
planted += [(i, "temperature jump without load") for i in (700, 701, 702)]
vib[712] += 0.6
planted.append((712, "vibration burst"))

stamps = t.strftime("%Y-%m-%d %H:%M:%S")
pd.DataFrame({"Time": stamps, "load": load.round(2), "temperature": temp.round(2),
              "vibration": vib.round(3)}).to_csv(os.path.join(here, "sample_sensors.csv"), index=False)
pd.DataFrame({"Time": [stamps[i] for i, _ in planted], "anomaly": [what for _, what in planted]}).to_csv(
    os.path.join(here, "sample_sensors_anomalies.csv"), index=False)
