"""File entry outlier_sweep: reading, JSON output, failures; and the command line."""
import gzip
import json
import os

import numpy as np
import pandas as pd
import pytest

from velmar_ts_libs.deps.zorvik.time_series import outlier_sweep as runner
from velmar_ts_libs.deps.zorvik.time_series.utils import types

from conftest import hourly_frame

SETTINGS = dict(feature_columns=["sensor_1", "sensor_2"], target_columns=["sensor_1"], time_column="Time",
                algorithm_type=types.AnomalyAlgorithmType.WINDOWAD, lookback_win=3)


@pytest.fixture
def files(tmp_path):
    f = hourly_frame()
    paths = {"csv": tmp_path / "d.csv", "json": tmp_path / "d.json", "gz": tmp_path / "d.csv.gz"}
    f.to_csv(paths["csv"], index=False)
    f.to_json(paths["json"])
    with gzip.open(paths["gz"], "wt") as out:
        f.to_csv(out, index=False)
    return paths


@pytest.fixture
def wrapper(monkeypatch):
    seen = []

    def fake(data, **kw):
        seen.append((data, kw))
        return {"error": "checked"} if len(data) < 50 else {"rows": len(data), "mean": float(data["sensor_1"].mean())}
    monkeypatch.setattr(runner, "outlier_sweep_wrapper", fake)
    return seen


@pytest.mark.parametrize("kind", ["csv", "json", "gz"])
def test_reads_each_format(files, wrapper, kind):
    out = runner.outlier_sweep(str(files[kind]), **SETTINGS)
    assert out == {"rows": 120, "mean": pytest.approx(hourly_frame()["sensor_1"].mean())}
    data, kw = wrapper[0]
    assert list(kw) == ["execution_mode", "train_test_split_ratio", "feature_columns", "target_columns",
                        "time_column", "time_format", "algorithm_type", "num_estimators", "dag_type",
                        "total_execution_time", "execution_time_per_pipeline", "execution_type", "lookback_win",
                        "observation_window", "scoring_method", "scoring_threshold", "prediction_type",
                        "anomaly_estimator", "n_jobs"]
    assert kw["lookback_win"] == 3 and kw["n_jobs"] == 4


def test_data_frame_is_passed_as_is(wrapper):
    f = hourly_frame()
    runner.outlier_sweep(f, **SETTINGS)
    assert wrapper[0][0] is f


@pytest.mark.parametrize("name, message", [
    ("d.CSV", "provide a csv or a json file path"),
    ("d.json.gz", "provide a csv or a json file path"),
    ("missing.csv", "provide valid data path"),
    ("bad.csv.gz", "provide valid data path"),
    (np.zeros((60, 3)), "provide valid data path"),
    (None, "provide valid data path"),
])
def test_bad_data_paths(tmp_path, wrapper, name, message):
    (tmp_path / "bad.csv.gz").write_text("Time,sensor_1\n2024-01-01 00:00:00,1\n")  # not gzip
    out_path = tmp_path / "out.json"
    name = str(tmp_path / name) if isinstance(name, str) else name
    out_path.write_text('{"run_time": "1.0", "result": []}')  # an earlier run's summary
    assert runner.outlier_sweep(name, outputdataName=str(out_path), **SETTINGS) == {"error": message}
    # The output file tells of this run's failure, not the earlier success.
    assert json.loads(out_path.read_text()) == {"error": message} and wrapper == []


def test_output_file_holds_the_returned_dictionary(files, tmp_path):
    out_path = tmp_path / "out.json"
    result = runner.outlier_sweep(str(files["csv"]), outputdataName=str(out_path),
                                  scoring_method=types.AnomalyScoringAlgorithmType.IID, **SETTINGS)
    text = out_path.read_text()
    assert "\n" not in text and json.loads(text) == result
    assert len(result["result"]) == 1
    # a validation failure is written and returned as it is
    assert runner.outlier_sweep(hourly_frame(30), outputdataName=str(out_path), **SETTINGS) == {
        "error": "Data size too small. Min data size accepted is 50 data points"}
    assert json.loads(out_path.read_text()) == {"error": "Data size too small. Min data size accepted is 50 data points"}
    assert runner.outlier_sweep(hourly_frame(30), **SETTINGS)["error"].startswith("Data size too small")


def test_values_json_cannot_hold(monkeypatch, tmp_path, capsys):
    out_path = tmp_path / "out.json"
    monkeypatch.setattr(runner, "outlier_sweep_wrapper", lambda data, **kw: {"when": object()})
    out = runner.outlier_sweep(hourly_frame(), outputdataName=str(out_path), **SETTINGS)
    assert list(out) == ["error"] and "not JSON serializable" in out["error"]
    assert json.loads(out_path.read_text()) == out
    assert "Traceback" in capsys.readouterr().out
    # NaN is not JSON: refused rather than written as a bare word
    monkeypatch.setattr(runner, "outlier_sweep_wrapper", lambda data, **kw: {"score": float("nan")})
    out = runner.outlier_sweep(hourly_frame(), outputdataName=str(out_path), **SETTINGS)
    assert "error" in out and json.loads(out_path.read_text()) == out


def test_exception_escaping_the_wrapper(monkeypatch, tmp_path, capsys):
    def broken(data, **kw):
        raise KeyError("predictions")
    monkeypatch.setattr(runner, "outlier_sweep_wrapper", broken)
    out_path = tmp_path / "out.json"
    assert runner.outlier_sweep(hourly_frame(), outputdataName=str(out_path), **SETTINGS) == {"error": "'predictions'"}
    assert json.loads(out_path.read_text()) == {"error": "'predictions'"}
    assert "KeyError" in capsys.readouterr().out


@pytest.mark.parametrize("where", ["missing-folder", "folder", "input-file", "not-text"])
def test_unusable_output_paths_are_refused_before_the_run(files, tmp_path, wrapper, where):
    target = {"missing-folder": str(tmp_path / "nowhere" / "out.json"), "folder": str(tmp_path),
              "input-file": str(files["csv"]), "not-text": 5}[where]
    before = files["csv"].read_bytes()
    out = runner.outlier_sweep(str(files["csv"]), outputdataName=target, **SETTINGS)
    assert list(out) == ["error"] and wrapper == []
    assert files["csv"].read_bytes() == before
    assert sorted(os.listdir(tmp_path)) == ["d.csv", "d.csv.gz", "d.json"]


def test_failed_write_leaves_no_partial_file(monkeypatch, files, tmp_path, wrapper):
    out_path = tmp_path / "out.json"
    out_path.write_text('{"earlier": "summary"}')

    def refuse(src, dst):
        raise OSError(28, "No space left on device")
    monkeypatch.setattr(os, "replace", refuse)
    out = runner.outlier_sweep(str(files["csv"]), outputdataName=str(out_path), **SETTINGS)
    assert out["error"].startswith(f"Output file '{out_path}' could not be written:")
    assert out_path.read_text() == '{"earlier": "summary"}'
    assert sorted(os.listdir(tmp_path)) == ["d.csv", "d.csv.gz", "d.json", "out.json"]


# ---------------------------------------------------------------- command line

def test_command_line_defaults(monkeypatch, capsys):
    seen = {}
    monkeypatch.setattr(runner, "outlier_sweep", lambda **kw: seen.update(kw) or {"error": "x"})
    runner.main([])
    assert seen == {
        "dataName": "./price.csv", "outputdataName": "", "execution_mode": types.AnomalyExecutionModeType.BATCH,
        "train_test_split_ratio": 0.7, "feature_columns": ["sensor_1"], "target_columns": ["sensor_1"],
        "time_column": "Time", "time_format": "%Y-%m-%d %H:%M:%S",
        "algorithm_type": types.AnomalyAlgorithmType.DEEPAD, "num_estimators": 4,
        "dag_type": types.TSPDAGType.EXT_ML, "total_execution_time": 240,
        "execution_type": "single_node_random_search", "lookback_win": "auto", "observation_window": 10,
        "scoring_method": types.AnomalyScoringAlgorithmType.CHISQUARE, "scoring_threshold": 10,
        "prediction_type": types.AnomalyScoringPredictionType.RECENT,
        "anomaly_estimator": types.WindowADAlgorithmType.ISOLATION_FOREST}
    assert type(seen["scoring_threshold"]) is int
    lines = capsys.readouterr().out.splitlines()
    assert lines[0].startswith("run parameters are: {'dataName': './price.csv'")
    assert lines[1] == "results: {'error': 'x'}" and lines[2].startswith("num cpus: ")
    assert lines[-1].startswith("== DONE with TOTAL TIME: ") and lines[-1].endswith(" seconds")


def test_command_line_options(monkeypatch):
    seen = {}
    monkeypatch.setattr(runner, "outlier_sweep", lambda **kw: seen.update(kw) or {})
    runner.main(["-st", "5", "-fc", "a", "b", "-al", "WINDOWAD", "-em", "STREAM", "-sp", "24", "-lb", "12",
                 "-sc", "IID", "-pt", "SLIDING", "-ae", "MIN_COV_DET", "-dt", "STATS"])
    assert seen["scoring_threshold"] == 5.0 and type(seen["scoring_threshold"]) is float
    assert seen["feature_columns"] == ["a", "b"] and seen["train_test_split_ratio"] == 24
    assert seen["algorithm_type"] is types.AnomalyAlgorithmType.WINDOWAD
    assert seen["execution_mode"] is types.AnomalyExecutionModeType.STREAM
    assert seen["lookback_win"] == 12 and seen["scoring_method"] is types.AnomalyScoringAlgorithmType.IID
    assert seen["prediction_type"] is types.AnomalyScoringPredictionType.SLIDING
    assert seen["anomaly_estimator"] is types.WindowADAlgorithmType.MIN_COV_DET
    assert seen["dag_type"] is types.TSPDAGType.STATS


@pytest.mark.parametrize("argv", [["-al", "PREDAD"], ["-n", "many"], ["-st", "x"], ["-lb", "1.5"],
                                  ["-et", "grid"], ["--unknown"], ["-df"]])
def test_command_line_refusals(monkeypatch, capsys, argv):
    monkeypatch.setattr(runner, "outlier_sweep", lambda **kw: pytest.fail("ran"))
    with pytest.raises(SystemExit) as info:
        runner.main(argv)
    assert info.value.code == 2 and "usage:" in capsys.readouterr().err


def test_command_line_with_a_bad_path(tmp_path, capsys):
    runner.main(["-df", str(tmp_path / "none.csv")])
    out = capsys.readouterr().out
    assert "results: {'error': 'provide valid data path'}" in out and "num cpus: " in out


def test_command_line_help(monkeypatch, capsys):
    monkeypatch.setattr("os.environ", {**os.environ, "COLUMNS": "400"})
    with pytest.raises(SystemExit) as info:
        runner.main(["--help"])
    text = capsys.readouterr().out
    assert info.value.code == 0
    for expected in [
        "-df DATANAME, --dataName DATANAME", "Name or full path of time series datafile",
        "Run in 'BATCH','STREAM' or '...' mode", "Type of algorithm to use among [DEEPAD, WINDOWAD]",
        'Scoring method to use among ["CHISQUARE", "IID", "QSCORE", "SLIDING_WINDOW", '
        '"ADAPTIVE_SLIDING_WINDOW", "CONTEXTUAL_ANOMALY",]',
        'Prediction type to use among ["TRAINING", "RECENT", "BATCH", "SLIDING"]',
        "Anomaly model estimator to perform windowAD, among ['ISOLATION_FOREST','NEAREST_NEIGHBOR',"
        "'ELLIPTIC_ENVELOPE','MIN_COV_DET','ANOMALY_ENSEMBLER']"]:
        assert expected in text
