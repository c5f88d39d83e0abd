"""The command line after a budgeted search whose stopped candidates are still
inside a long compiled call: it returns once they have ended, or, when one
outlasts the search's wait, ends the process itself after flushing its output
(status 0 for a good run, 130 after an interrupt) instead of letting the
interpreter end the candidate's thread."""
import json
import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

from conftest import hourly_frame

# outlier_sweep's command line over a search graph of one quick candidate
# and two that fit in one long call (a single sleep) of argv[1] seconds; the
# search waits argv[2] seconds for stopped candidates. The threads still
# running when main returns are listed last on standard error. With
# INTERRUPT_FROM_CANDIDATE set, held1 sends SIGINT to its own thread a second
# into its fit: the interrupt lands on a thread other than the main one. With
# HOST_THREAD set, the calling program starts a thread of its own during the
# run, which outlives main.
DRIVER = textwrap.dedent("""
    import os, signal, sys, threading, time
    import numpy as np
    from sklearn.base import BaseEstimator, RegressorMixin
    from velmar_ts_libs.deps.zorvik.utils import forecast_graph
    from velmar_ts_libs.deps.zorvik.time_series.utils import tsp_pipeline_collection
    from velmar_ts_libs.deps.zorvik.time_series import outlier_sweep

    class Held(RegressorMixin, BaseEstimator):
        def __init__(self, seconds=0.0, interrupts=False):
            self.seconds = seconds
            self.interrupts = interrupts

        def fit(self, X, y):
            if self.interrupts:
                time.sleep(1)
                signal.pthread_kill(threading.get_ident(), signal.SIGINT)
            time.sleep(self.seconds)
            self.mean_ = np.mean(y, axis=0)
            return self

        def predict(self, X):
            return np.tile(self.mean_, (len(X), 1)).reshape(len(X), -1)

    seconds = float(sys.argv[1])
    flatten = forecast_graph.get_extended_ML_forcaster_dag()[1][0]
    graph = [[flatten], [("quick", Held(0.0)), ("held1", Held(seconds, "INTERRUPT_FROM_CANDIDATE" in os.environ)), ("held2", Held(seconds))]]
    forecast_graph.get_extended_ML_forcaster_dag = lambda: graph
    tsp_pipeline_collection.STOP_WAIT_SECONDS = float(sys.argv[2])
    if "HOST_THREAD" in os.environ:
        host = lambda: threading.Thread(target=time.sleep, args=(3,), name="host-work").start()
        threading.Timer(0.05, host).start()
    status = outlier_sweep.main(sys.argv[3:])
    left = [t.name for t in threading.enumerate() if t is not threading.main_thread()]
    print("threads left: %s" % left, file=sys.stderr, flush=True)
    sys.exit(status)
""")
RUN = ["-df", "d.csv", "-output_df", "out.json", "-em", "STREAM", "-sp", "24", "-fc", "sensor_1", "sensor_2",
       "-tc", "sensor_1", "-tmc", "Time", "-lb", "3"]


@pytest.fixture
def work(tmp_path):
    hourly_frame().to_csv(tmp_path / "d.csv", index=False)
    (tmp_path / "driver.py").write_text(DRIVER)
    return tmp_path


def start(work, seconds, wait, budget, **env):
    return subprocess.Popen([sys.executable, "driver.py", str(seconds), str(wait), *RUN, "-te", str(budget)],
                            cwd=work, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            env=dict(os.environ, TF_CPP_MIN_LOG_LEVEL="3", **env))


def still_running_line(err):
    return [line for line in err.splitlines() if "still running after a wait of" in line]


@pytest.mark.parametrize("seconds, wait, ends_itself", [
    (3, 20, False),     # the held candidates end within the wait: main returns with no thread left
    (120, 0.5, True),   # they outlast it: the command ends the process itself
])
def test_a_good_run_ends_with_status_0_and_no_candidate_thread(work, seconds, wait, ends_itself):
    began = time.monotonic()
    proc = start(work, seconds, wait, budget=2)
    try:
        out, err = proc.communicate(timeout=300)
    except subprocess.TimeoutExpired:
        proc.kill()
        pytest.fail("the command did not end:\n" + proc.communicate()[1])
    assert proc.returncode == 0, err[-3000:]
    assert time.monotonic() - began < 60
    assert "== DONE with TOTAL TIME" in out
    summary = json.loads((work / "out.json").read_text())
    assert "error" not in summary and len(summary["result"]) == 1
    if ends_itself:
        assert "threads left" not in err
        [line] = still_running_line(err)
        assert "2 stopped candidates are still running" in line
        assert "(Flatten, held1)" in line and "(Flatten, held2)" in line
    else:
        assert err.splitlines()[-1] == "threads left: []"
        assert still_running_line(err) == []
    assert "Traceback" not in err and "Fatal Python error" not in err


def test_a_thread_of_the_calling_program_never_ends_the_process(work):
    # main belongs to the program that calls it: only the search's own
    # candidates may make it end the process.
    proc = start(work, 0, 5, budget=2, HOST_THREAD="1")
    out, err = proc.communicate(timeout=120)
    assert proc.returncode == 0, err[-3000:]
    assert "== DONE with TOTAL TIME" in out
    assert err.splitlines()[-1] == "threads left: ['host-work']"


@pytest.mark.parametrize("to_candidate", [False, True], ids=["to the process", "to a candidate thread"])
def test_an_interrupt_during_the_search_ends_with_status_130(work, to_candidate):
    # A Ctrl-C is the process's; the system may hand it to any of its threads.
    proc = start(work, 120, 0.5, budget=600, **({"INTERRUPT_FROM_CANDIDATE": "1"} if to_candidate else {}))
    err = []
    for line in proc.stderr:
        err.append(line)
        if line.startswith("pipeline search: 1 of 3 candidates tried"):
            if not to_candidate:
                time.sleep(2)  # the held candidates are inside their long call by now
                proc.send_signal(signal.SIGINT)
            break
    began = time.monotonic()
    try:
        out, rest = proc.communicate(timeout=60)
    except subprocess.TimeoutExpired:
        proc.kill()
        out, rest = proc.communicate()
        pytest.fail("the command did not end after the interrupt:\n" + "".join(err) + rest)
    err = "".join(err) + rest
    assert proc.returncode == 130, err[-3000:]
    assert time.monotonic() - began < 30, "the interrupt was taken only when the candidates ended"
    assert err.splitlines()[-1] == "outlier_sweep: interrupted"
    [line] = still_running_line(err)
    assert "(Flatten, held1)" in line and "(Flatten, held2)" in line
    assert not (work / "out.json").exists()
