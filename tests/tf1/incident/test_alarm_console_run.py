"""The incident runner end to end: a small trained embedder package, the
embedding-database cache written by the search's command line, a generated
workbook, task file and alerts file, and the `alarm_console` console script
run as a user runs it (working directory: the package's parent folder)."""
import datetime
import json
import os
import pickle
import pstats
import shutil
import subprocess
import sys

import pandas as pd
import pytest

import console_runs
import embedder_kit

PIPELINE = "velmar_ts_libs.deps.mervo.ml.causal_modeling.examples.public_cloud_IA_pipeline"
SCRIPTS = os.path.dirname(sys.executable)


def wall_clock(seconds):
    return pd.Timestamp(datetime.datetime.fromtimestamp(seconds, datetime.timezone.utc).replace(tzinfo=None))


def write_workbook(path, alerts, task_alerts):
    """Historical incidents whose outages (as the runner counts them on a UTC
    machine: wall clock minus 5 h) fall among the alerts, and one incident per
    task alert, opened at that alert's update time."""
    rows = []
    words = ["disk full", "disk latency high", "network packet loss", "database replica lag", "cpu spike"]
    for k, a in enumerate(alerts[::25]):
        t = a["updateTime"]["epoch_time"]
        rows.append(("H%03d" % k, wall_clock(t - 600), wall_clock(t + 18000),
                     "%s on host%02d.%s" % (words[k % len(words)], k, a["datacenter"])))
    for name, a in task_alerts.items():
        t = a["updateTime"]["epoch_time"]
        rows.append((name, wall_clock(t), wall_clock(t + 18000 - 300), "disk full on web01.%s" % a["datacenter"]))
    rows.append(("NOTOPENED", None, wall_clock(alerts[5]["updateTime"]["epoch_time"]), "never opened"))
    pd.DataFrame({
        "Incident Number": [r[0] for r in rows], "Opened Date": [r[1] for r in rows],
        "Outage Start": [r[2] for r in rows], "Incident Short Description": [r[3] for r in rows],
        "Configuration Item (CI)": "ci", "Incident Tribe": "ops", "Incident Status": "Closed", "Notes": "",
    }).to_excel(path, index=False, engine="openpyxl")


@pytest.fixture(scope="module")
def workspace(tmp_path_factory):
    ws = tmp_path_factory.mktemp("runner")
    alerts = embedder_kit.make_alerts(360, seed=3)
    (ws / "alerts.json").write_text(json.dumps(alerts))
    embedder_kit.write_span_package(ws, alerts, name="emb1")
    filters = ",".join("datacenter:" + dc for dc in embedder_kit.DATACENTERS)
    env = dict(os.environ, TZ="UTC", TF_CPP_MIN_LOG_LEVEL="2")
    subprocess.run([os.path.join(SCRIPTS, "vector_retrieval"), "-i", "alerts.json", "-o", "db.cache",
                    "-config", "emb1/config.json", "-filters", filters, "-s"],
                   cwd=ws, env=env, check=True, capture_output=True, text=True)
    # Task incidents: opened at a late alert of two datacenters.
    late = {}
    for a in alerts[200:]:
        late.setdefault(a["datacenter"], a)
    dcs = sorted(late)[:2]
    tasks = {"INC-%s" % dc.upper(): late[dc] for dc in dcs}
    write_workbook(ws / "incidents.xlsx", alerts, tasks)
    lines = ["%s %s" % (name, a["datacenter"]) for name, a in tasks.items()] + ["INC-%s nodc99" % dcs[0].upper()]
    (ws / "tasks.txt").write_text("\n".join(lines) + "\n")
    return ws, alerts, tasks, env


def test_the_console_script_scores_the_window_alerts_of_each_task(workspace):
    ws, alerts, tasks, env = workspace
    run = subprocess.run([os.path.join(SCRIPTS, "alarm_console"), "-taskfn", "tasks.txt", "-outdir", "out",
                          "-incfn", "incidents.xlsx", "-alertfn", "alerts.json", "-cachefn", "db.cache",
                          "-packdir", "emb1", "-alert_winlen", "1", "-incident_hr_before", "0.2",
                          "-incident_hr_after", "0.3", "-profile", "stats.prof"],
                         cwd=ws, env=env, capture_output=True, text=True)
    assert run.returncode == 0, run.stderr[-3000:]
    out = run.stdout.splitlines()
    assert out[0] == "INFO: Profiling ACTIVE. Will dump stats in stats.prof"
    assert "INFO: Read 3 tasks from file tasks.txt" in out
    assert "Exception=ERROR: no alerts left after filtering! Check constraints?" in out
    assert out[-1] == "INFO: Profile stats dumped in stats.prof"
    assert pstats.Stats(str(ws / "stats.prof")).total_calls > 0

    written = sorted(os.listdir(ws / "out"))
    assert written == sorted("results_%s_%s.json" % (name, a["datacenter"]) for name, a in tasks.items())
    for name, a in tasks.items():
        fn = "out/results_%s_%s.json" % (name, a["datacenter"])
        assert "INFO: Saving results in " + fn in out
        text = (ws / fn).read_text()
        result = json.loads(text)
        assert text == json.dumps(result, indent=5)
        assert list(result)[1:] == ["incident_id", "alert_window_hours", "inc_before_hours", "inc_after_hours",
                                    "time_of_incident", "datacenter", "cachefile", "configfn", "alertfn"]
        # The workbook keeps times to the millisecond.
        assert result["time_of_incident"] == pytest.approx(a["updateTime"]["epoch_time"], abs=1e-3)
        assert (result["configfn"], result["cachefile"], result["alert_window_hours"], result["inc_before_hours"],
                result["inc_after_hours"]) == ("emb1/config.json", "db.cache", 1.0, 0.2, 0.3)
        # Every scored alert is an alert of the task's datacenter from the hour before the incident.
        t = result["time_of_incident"]
        window = {b["id"] for b in alerts if b["datacenter"] == a["datacenter"]
                  and t - 3600 - 1e-3 <= b["updateTime"]["epoch_time"] <= t + 1e-3}
        scores = result["alert_scores"]
        assert len(scores) >= 3 and set(scores) <= window
        assert all(0.0 <= s <= 1.0 for s in scores.values())
        # Short intervals: the neighbours, and so the scores, differ from window to window.
        assert len(set(scores.values())) > 1


def test_importing_the_runner_prints_nothing_and_silences_warnings(workspace):
    code = ("import warnings, " + PIPELINE + ".alarm_console as ac\n"
            "warnings.warn('shown?')\n"
            "print(sorted(n for n in dir(ac) if not n.startswith('_') and callable(getattr(ac, n)) "
            "and getattr(getattr(ac, n), '__module__', '') == ac.__name__))\n")
    run = subprocess.run([sys.executable, "-c", code], env=workspace[3], capture_output=True, text=True)
    assert run.returncode == 0, run.stderr[-2000:]
    assert "shown?" not in run.stderr
    assert run.stdout.splitlines() == [str(sorted([
        "compute_dropped_score", "distance_hostnames", "find_incident_indices", "incident_descandhostnames_pairwise_bleu",
        "incident_desconly_pairwise_bleu", "listify_hostname", "main", "obtain_datacenter", "read_task_file",
        "return_similarity_scores", "sub_select"]))]


def test_console_scripts_exit_non_zero_when_nothing_is_produced(workspace, tmp_path):
    ws, alerts, tasks, env = workspace
    some = next(iter(tasks))
    (tmp_path / "tasks.txt").write_text("%s nodc98\n%s nodc99\n" % (some, some))
    run = subprocess.run([os.path.join(SCRIPTS, "alarm_console"), "-taskfn", str(tmp_path / "tasks.txt"),
                          "-outdir", str(tmp_path / "out"), "-incfn", "incidents.xlsx", "-alertfn", "alerts.json",
                          "-cachefn", "db.cache", "-packdir", "emb1", "-alert_winlen", "1"],
                         cwd=ws, env=env, capture_output=True, text=True)
    assert run.returncode == 1, run.stderr[-3000:]
    assert run.stdout.count("Skipping this task.") == 2
    assert run.stderr.splitlines()[-1] == "ERROR: no task produced a results file (2 tasks, all skipped)"
    assert os.listdir(tmp_path / "out") == []
    # The cache generator: an empty filter list is a usage error, and no cache is left.
    run = subprocess.run([os.path.join(SCRIPTS, "vector_retrieval"), "-i", "alerts.json", "-o",
                          str(tmp_path / "db.cache"), "-config", "emb1/config.json", "-filters", "", "-s"],
                         cwd=ws, env=env, capture_output=True, text=True)
    assert run.returncode == 2
    assert console_runs.error_line(run, "vector_retrieval") == (
        "argument -filters/--filters: each comma-separated filter must be <key>:<value>, both non-empty; got ''")
    assert not (tmp_path / "db.cache").exists()


NAN_PACKAGE = "the checkpoint './emb_nan/checkpoints-1' named by the embedder package config 'emb_nan/config.json' " \
              "(-packdir) holds values that are not finite in 20 of 20 variables (a training that diverged); nothing " \
              "was ranked"
# Failed console runs: (options replacing those of a good command line, exit status, message,
# whether the output folder is made).
CONSOLE_FAILURES = {
    "missing task file": (["-taskfn", "nope.txt"], 1,
                          "cannot read the task file 'nope.txt' (-taskfn): No such file or directory", False),
    "window not a number": (["-alert_winlen", "abc"], 2,
                            "argument -alert_winlen/--alert-winlen: invalid float value: 'abc'", False),
    "NaN alpha": (["-mmd_alphas", "0.1,nan"], 2, "argument -mmd_alphas/--mmd_alphas: not a finite number: 'nan'", False),
    "missing cache": (["-cachefn", "nope.cache"], 1,
                      "cannot read the database cache 'nope.cache' (-cachefn): No such file or directory", True),
    # Read by the search object: the message names the input the decoding error came from, also when one
    # file is given for both.
    "alerts file not JSON": (["-alertfn", "binary.dat"], 1, "cannot read the alerts file 'binary.dat' (-alertfn): not "
                             "valid JSON: 'utf-8' codec can't decode byte 0x85 in position 0: invalid start byte", True),
    "cache not a pickle": (["-cachefn", "alerts.json"], 1,
                           "cannot read the database cache 'alerts.json' (-cachefn): not a pickle: invalid load key, "
                           "'['.", True),
    # Every alert would score alike: refused before any task is ranked, the output folder removed again.
    "cache not finite": (["-cachefn", "nan.cache"], 1,
                         "the database cache 'nan.cache' (-cachefn) holds embeddings that are not finite: 2 of 6 "
                         "vectors of partition 'datacenter:fra02'; nothing was ranked", False),
    # The query windows are embedded by the package's model: one from a training that diverged is
    # refused, whatever the cache holds.
    "package not finite": (["-packdir", "emb_nan"], 1, NAN_PACKAGE, False),
    # A mode other than the one-hot and static ones embeds with the package too.
    "package not finite, mode 7": (["-packdir", "emb_nan", "-experimental_baseline_mode", "7"], 1, NAN_PACKAGE, False),
    "hours before NaN": (["-incident_hr_before", "nan"], 2, "argument -incident_hr_before/--incident-hr-before: the "
                         "hours before the incident must be a finite number (got nan)", False),
    "empty neighbour window": (["-incident_hr_before", "-5", "-incident_hr_after", "3"], 2, "-incident_hr_before -5 "
                               "and -incident_hr_after 3 give an empty neighbour window (it runs from the hours before "
                               "to the hours after each matched time): their sum must be at least 0", False),
    "hours after infinite": (["-incident_hr_after", "inf"], 2, "argument -incident_hr_after/--incident-hr-after: the "
                             "hours after the incident must be a finite number (got inf)", False),
}


@pytest.fixture(scope="module")
def console_failures(workspace):
    ws, _, _, env = workspace
    (ws / "binary.dat").write_bytes(b"\x85" + bytes(range(256)))
    # The cache with one partition left, cut to 6 vectors: one NaN, one infinite.
    with open(ws / "db.cache", "rb") as f:
        cache = pickle.load(f)
    key = "{'datacenter': 'fra02'}"
    for entry in ("emb_db", "db_alertid_array", "db_time_array"):
        cache[entry] = {key: cache[entry][key][:6].copy()}
    cache["emb_db"][key][1, 0] = float("nan")
    cache["emb_db"][key][4, 2] = float("inf")
    with open(ws / "nan.cache", "wb") as f:
        pickle.dump(cache, f)
    # The package with its checkpoint's values NaN.
    shutil.copytree(ws / "emb1", ws / "emb_nan")
    embedder_kit.write_non_finite_checkpoint(str(ws / "emb1" / "checkpoints-1"), str(ws / "emb_nan" / "checkpoints-1"))
    config = (ws / "emb1" / "config.json").read_text().replace("./emb1/", "./emb_nan/")
    (ws / "emb_nan" / "config.json").write_text(config)
    runs = {}
    for name, (more, _, _, _) in CONSOLE_FAILURES.items():
        out = "failed-" + name.replace(" ", "-")
        runs[name] = ("alarm_console", ["-taskfn", "tasks.txt", "-outdir", out, "-incfn", "incidents.xlsx", "-alertfn",
                                        "alerts.json", "-cachefn", "db.cache", "-packdir", "emb1", "-alert_winlen", "1",
                                        *more], ws)
    return {name: (run, ws / runs[name][1][3]) for name, run in console_runs.run_all(runs, TZ="UTC").items()}


@pytest.mark.parametrize("name", sorted(CONSOLE_FAILURES))
def test_console_script_failures_tell_their_error_in_one_line(console_failures, name):
    run, out = console_failures[name]
    _, status, message, made = CONSOLE_FAILURES[name]
    assert run.returncode == status
    assert console_runs.error_line(run, "alarm_console") == message
    assert "INFO: Saving results" not in run.stdout
    if made:
        assert os.listdir(out) == []
    else:
        assert not out.exists()
