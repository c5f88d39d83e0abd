"""What the runner's command line and output file tell a calling script: the
exit status of good and failed runs, the output file of a failed run, the
output file's permissions, and the split ratios it takes."""
import json
import math
import os
import stat
import subprocess
import sys

import numpy as np
import pandas as pd
import pytest

from velmar_ts_libs.deps.zorvik.time_series import outlier_sweep as runner
from velmar_ts_libs.deps.zorvik.time_series.utils import types

from conftest import hourly_frame, run

SCRIPT = os.path.join(os.path.dirname(sys.executable), "outlier_sweep")
WINDOW_RUN = ["-fc", "sensor_1", "sensor_2", "-tc", "sensor_1", "-tmc", "Time", "-al", "WINDOWAD",
              "-ae", "MIN_COV_DET", "-lb", "2", "-ob", "3"]


def console(*argv, cwd):
    return subprocess.run([SCRIPT, *argv], cwd=cwd, capture_output=True, text=True, timeout=300,
                          env=dict(os.environ, TF_CPP_MIN_LOG_LEVEL="3"))


@pytest.fixture
def data(tmp_path):
    hourly_frame().to_csv(tmp_path / "d.csv", index=False)
    return tmp_path


def test_a_good_run_exits_0(data):
    done = console("-df", "d.csv", "-output_df", "out.json", "-em", "STREAM", "-sp", "24", *WINDOW_RUN, cwd=data)
    assert done.returncode == 0, done.stderr[-2000:]
    summary = json.loads((data / "out.json").read_text())
    assert len(summary["result"]) == 1 and "error" not in summary


@pytest.mark.parametrize("argv, message", [
    (["-df", "missing.csv"], "provide valid data path"),
    (["-df", "d.txt"], "provide a csv or a json file path"),
    (["-df", "d.csv", "-tmc", "When"], "Provided time column 'When' is not part of data schema"),
    (["-df", "d.csv", "-ob", "500"], "Provided observation window size is too large."),
    (["-df", "d.csv", "-em", "STREAM", "-sp", "nan"], "Provided train-test split ratio nan is not accepted."),
    (["-df", "d.csv", "-em", "STREAM", "-sp", "0"], "Provided train-test split ratio 0 is not accepted."),
    (["-df", "d.csv", "-st", "nan"], "Provided scoring threshold nan is not accepted."),
    (["-df", "d.csv", "-st", "inf"], "Provided scoring threshold inf is not accepted."),
    (["-df", "d.csv", "-al", "DEEPAD", "-te", "-5"], "Provided total execution time -5 is not accepted."),
    (["-df", "d.csv", "-al", "DEEPAD", "-te", "0"], "Provided total execution time 0 is not accepted."),
])
def test_a_failed_run_exits_1_and_replaces_an_earlier_summary(data, argv, message):
    (data / "out.json").write_text('{"run_time": "1.5", "result": []}')
    done = console(*WINDOW_RUN, *argv, "-output_df", "out.json", cwd=data)
    assert done.returncode == 1, done.stderr[-2000:]
    written = json.loads((data / "out.json").read_text())
    assert list(written) == ["error"] and written["error"].startswith(message)
    assert "results: {'error': " in done.stdout
    assert done.stderr.splitlines()[-1] == "outlier_sweep: error: " + written["error"]
    assert sorted(os.listdir(data)) == ["d.csv", "out.json"]


def test_times_with_utc_offsets_run(tmp_path):
    f = hourly_frame()
    times = pd.date_range("2024-10-26 00:00", periods=len(f), freq="h", tz="Europe/Berlin")
    f["Time"] = times.strftime("%Y-%m-%d %H:%M:%S%z")
    f.to_csv(tmp_path / "d.csv", index=False)
    done = console("-df", "d.csv", "-output_df", "out.json", "-tf", "%Y-%m-%d %H:%M:%S%z", *WINDOW_RUN, cwd=tmp_path)
    assert done.returncode == 0, done.stdout[-2000:] + done.stderr[-2000:]
    assert "Traceback" not in done.stdout
    summary = json.loads((tmp_path / "out.json").read_text())
    assert [r["timestamp"] for r in summary["result"]] == [str(times[-1])]


def test_usage_errors_exit_2(data):
    done = console("-al", "PREDAD", cwd=data)
    assert done.returncode == 2 and "usage:" in done.stderr


def test_main_returns_the_exit_status(monkeypatch, capsys):
    monkeypatch.setattr(runner, "outlier_sweep", lambda **kw: {"run_time": "1.0", "result": []})
    assert runner.main([]) is None
    monkeypatch.setattr(runner, "outlier_sweep", lambda **kw: {"error": "bad"})
    assert runner.main([]) == 1
    # The summary of a family that refused its settings carries an error too.
    monkeypatch.setattr(runner, "outlier_sweep", lambda **kw: {"run_time": "na", "error": "refused"})
    assert runner.main([]) == 1
    assert capsys.readouterr().err.splitlines() == ["outlier_sweep: error: bad", "outlier_sweep: error: refused"]


@pytest.fixture
def umask_022():
    saved = os.umask(0o022)
    yield
    os.umask(saved)


@pytest.mark.parametrize("before, after", [(None, 0o644), (0o644, 0o644), (0o640, 0o640), (0o666, 0o666)])
def test_output_file_mode(windowad, tmp_path, umask_022, before, after):
    out = tmp_path / "out.json"
    if before is not None:
        out.write_text("{}")
        os.chmod(out, before)
    result = runner.outlier_sweep(hourly_frame(), feature_columns=["sensor_1", "sensor_2"],
                                  target_columns=["sensor_1"], time_column="Time",
                                  algorithm_type=types.AnomalyAlgorithmType.WINDOWAD, lookback_win=3,
                                  outputdataName=str(out))
    assert "result" in result and json.loads(out.read_text()) == result
    assert stat.S_IMODE(os.stat(out).st_mode) == after
    assert os.listdir(tmp_path) == ["out.json"]


REFUSED = "Provided train-test split ratio {} is not accepted."


@pytest.mark.parametrize("ratio", [math.nan, math.inf, -math.inf, -5, 0, 0.0, 1.0, 1.5, -0.2, 120, 500, True,
                                   "0.3", None, np.float64("nan"), np.int64(0), np.float32(0.5)])
@pytest.mark.parametrize("mode", [types.AnomalyExecutionModeType.STREAM, types.AnomalyExecutionModeType.BATCH])
def test_split_ratios_outside_their_ranges_are_refused(windowad, ratio, mode):
    out = run(hourly_frame(), execution_mode=mode, train_test_split_ratio=ratio)
    assert list(out) == ["error"] and out["error"].startswith(REFUSED.format(repr(ratio)))
    assert "a whole number of test rows from 1 to 119" in out["error"]
    assert windowad.calls == []


@pytest.mark.parametrize("ratio, test_rows", [(0.25, 30), (1, 1), (117, 117), (np.int64(24), 24),
                                              (np.float64(0.5), 60)])
def test_split_ratios_in_range(windowad, ratio, test_rows):
    run(hourly_frame(), train_test_split_ratio=ratio)
    assert len(windowad.kw["test_data"]) == test_rows
    assert len(windowad.kw["train_data"]) == 120 - test_rows
