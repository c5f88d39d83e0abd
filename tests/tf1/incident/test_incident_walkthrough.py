"""The incident walkthrough script end to end (generated alerts, training set,
one-epoch training, package, database cache, ranking), its files and its
rankings, and the README's incident block run in the folder it fills."""
import glob
import json
import os
import re
import subprocess
import sys

import h5py
import numpy as np
import pandas as pd
import pytest

from readme_blocks import REPO, failure_report, needs_tf1, python_blocks, run_block

SCRIPT = REPO / "scripts" / "incident_walkthrough.sh"
WINDOW_HOURS = 1.0  # the script's -alert_winlen


@pytest.fixture(scope="module")
def walkthrough(tmp_path_factory):
    work = tmp_path_factory.mktemp("walk") / "incident"
    env = dict(os.environ, PATH=os.path.dirname(sys.executable) + os.pathsep + os.environ.get("PATH", ""),
               TF_CPP_MIN_LOG_LEVEL="3")
    run = subprocess.run(["bash", str(SCRIPT), str(work)], cwd=str(tmp_path_factory.getbasetemp()), env=env,
                         capture_output=True, text=True, timeout=900)
    assert run.returncode == 0, run.stdout[-3000:] + run.stderr[-3000:]
    return work, run.stdout


def query_window(alerts, datacenter, opened, hours):
    """The window the runner's search takes: the task datacenter's alerts by
    update time, from the alert nearest to `opened` - `hours` to the one
    nearest to `opened`, and its span as a share of the requested length."""
    pool = sorted((a for a in alerts if a["datacenter"] == datacenter), key=lambda a: a["updateTime"]["epoch_time"])
    times = np.array([a["updateTime"]["epoch_time"] for a in pool])
    last = int(np.argmin(np.abs(times - opened)))
    first = int(np.argmin(np.abs(times - (opened - 3600 * hours))))
    return [a["id"] for a in pool[first:last + 1]], (times[last] - times[first]) / (3600 * hours)


def opened_times(work):
    book = pd.read_excel(work / "incidents.xlsx", engine="openpyxl")
    return {row["Incident Number"]: row["Opened Date"].tz_localize("UTC").timestamp() for _, row in book.iterrows()}


def test_every_step_leaves_its_files(walkthrough):
    work, _ = walkthrough
    alerts = json.loads((work / "alerts.json").read_text())
    assert {a["datacenter"] for a in alerts} == {"fra02", "lon04"}
    assert (work / "tasks.txt").read_text().split() == ["INC1", "fra02", "INC2", "lon04"]

    with h5py.File(work / "set.h5", "r") as f:
        assert sorted(f) == ["dev_x", "dev_y", "input_descr", "train_x", "train_y"]
        train, dev = f["train_x"][()], f["dev_x"][()]
        np.testing.assert_array_equal(train, f["train_y"][()])
        descr = json.loads(f["input_descr"][()])
    assert train.ndim == 3 and train.shape[1:] == dev.shape[1:] == (6, len(descr))
    assert len(train) > 3 * len(dev) > 0
    # Codes lie below their segment's cardinality; the highest, card - 1, pads steps without an alert.
    codes = np.concatenate([train, dev])
    assert all(int(codes[..., k].max()) == card - 1 for k, (_, card) in enumerate(descr))
    assert (work / "set.h5.dicts.json").is_file()

    rundir = dict(line.split("=", 1) for line in (work / "location.txt").read_text().split())["Rundir"]
    steps = sorted(int(m.group(1)) for m in (re.search(r"checkpoints-(\d+)\.index$", p)
                                             for p in glob.glob(str(work / rundir) + "-*.index")))
    assert steps and (work / rundir).is_dir()
    assert glob.glob(str(work / "logs" / "*" / "events.out.tfevents.*"))

    config = json.loads((work / "emb1" / "config.json").read_text())
    name = os.path.basename(rundir) + "-%d" % steps[-1]
    assert config["modelfn"] == os.path.join(".", "emb1", name)
    assert config["fea_descr"] == descr and config["seq_length"] == 6 and config["cell_size"] == 8
    assert sorted(os.listdir(work / "emb1")) == sorted(
        [name + ".data-00000-of-00001", name + ".index", name + ".meta", "config.json", "set.h5.dicts.json"])
    assert (work / "db.cache").stat().st_size > 0
    assert os.listdir(work / "results") == ["results_INC1_fra02.json"]


def test_the_ranking_covers_the_window_and_the_uncovered_task_is_skipped(walkthrough):
    work, stdout = walkthrough
    alerts = json.loads((work / "alerts.json").read_text())
    opened = opened_times(work)

    ids, share = query_window(alerts, "fra02", opened["INC1"], WINDOW_HOURS)
    assert 0.7 <= share <= 1.3 and len(ids) >= 4
    result = json.loads((work / "results" / "results_INC1_fra02.json").read_text())
    assert result["incident_id"] == "INC1" and result["time_of_incident"] == pytest.approx(opened["INC1"])
    scores = result["alert_scores"]
    assert sorted(scores) == sorted(ids)
    assert all(0.0 <= s <= 1.0 for s in scores.values()) and len(set(scores.values())) > 1

    # INC2's datacenter fell silent: its window covers too little of the hour.
    _, share2 = query_window(alerts, "lon04", opened["INC2"], WINDOW_HOURS)
    assert share2 < 0.7
    assert not (work / "results" / "results_INC2_lon04.json").exists()
    # The script shows why, from the runner's log.
    assert re.search(r"^INFO: Task 1 \(INC2, lon04\) skipped: the alerts nearest to the window's ends span [0-9.]+ "
                     r"hours, outside the window-length tolerance of 30% around the requested 1 hours \(0\.70 to "
                     r"1\.30 hours accepted\)\.$", stdout, re.M)

    # The printed ranking: every scored alert once, highest score first.
    printed = stdout.split("== Ranked alerts (highest score first)\n", 1)[1].splitlines()
    assert printed[0] == "results/results_INC1_fra02.json"
    ranked = [(float(score), alert) for score, alert in (line.split() for line in printed[1:])]
    assert sorted(alert for _, alert in ranked) == sorted(ids)
    assert [s for s, _ in ranked] == sorted(scores.values(), reverse=True)
    assert all(scores[alert] == score for score, alert in ranked)


def test_the_script_refuses_a_folder_that_is_not_empty(tmp_path):
    (tmp_path / "keep.txt").write_text("mine")
    run = subprocess.run(["bash", str(SCRIPT), str(tmp_path)], capture_output=True, text=True)
    assert run.returncode == 2 and "not empty" in run.stderr
    assert os.listdir(tmp_path) == ["keep.txt"]


def test_readme_incident_blocks_run_in_the_walkthrough_folder(walkthrough):
    work, _ = walkthrough
    blocks = [(line, code) for line, code in python_blocks() if needs_tf1(code)]
    assert blocks
    for line, code in blocks:
        run = run_block(code, work)
        assert run.returncode == 0, failure_report(line, run)
    # The retrieval block prints its ten nearest windows, nearest first.
    rows = [line.split() for line in run.stdout.splitlines() if re.match(r"\d+\.\d{4} ", line)]
    assert len(rows) == 10
    distances = [float(r[0]) for r in rows]
    assert distances == sorted(distances)
