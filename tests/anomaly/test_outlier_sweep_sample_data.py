"""The bundled sample data of the main job is made by the seeded generator
below: 30 days of hourly readings of a machine (load, temperature,
vibration) with anomalies planted in its last two days, and the list of
planted anomalies. The test regenerates both files and compares them with the
bundled ones, so the data and its description cannot drift apart."""
import os

import numpy as np
import pandas as pd

DATA = os.path.join(os.path.dirname(__file__), os.pardir, os.pardir, "data")


def make_sample_sensors():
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
    series = pd.DataFrame({"Time": stamps, "load": load.round(2), "temperature": temp.round(2),
                           "vibration": vib.round(3)})
    anomalies = pd.DataFrame({"Time": [stamps[i] for i, _ in planted], "anomaly": [what for _, what in planted]})
    return series, anomalies


def test_bundled_sample_data_is_what_the_generator_writes(tmp_path):
    series, anomalies = make_sample_sensors()
    for frame, name in ((series, "sample_sensors.csv"), (anomalies, "sample_sensors_anomalies.csv")):
        frame.to_csv(tmp_path / name, index=False)
        with open(os.path.join(DATA, name), "rb") as bundled:
            assert (tmp_path / name).read_bytes() == bundled.read()
