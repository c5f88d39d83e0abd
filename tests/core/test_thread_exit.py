"""A thread that is inside the library's compiled code when the interpreter
finalises must not bring the process down: the interpreter ends such a thread
as soon as it asks for the GIL, and the frames of ours it would unwind through
hold Python references that cannot be dropped then."""
import os
import subprocess
import sys
import textwrap

import pytest

# Each case starts a daemon thread that runs our code, then lets the script
# end; an object that only the interpreter's finalisation collects holds it
# for a few seconds with the GIL released (its __del__ sleeps), and the thread
# comes back from a long call meanwhile and asks for the GIL.
DRIVER = textwrap.dedent("""
    import gc, sys, threading, time
    import numpy as np

    class Late:
        def __init__(self, seconds):
            self.seconds, self.sleep = seconds, time.sleep

        def __del__(self):
            self.sleep(self.seconds)

    case = sys.argv[1]
    started = threading.Event()
    if case == "python step inside a compiled fit":
        from sklearn.base import BaseEstimator, RegressorMixin
        from sklearn.linear_model import LinearRegression
        from velmar_ts_libs.deps.zorvik.preprocessing.ts_transformer import Flatten
        from velmar_ts_libs.deps.zorvik.time_series.pipeline._forecaster import Forecaster

        class Held(RegressorMixin, BaseEstimator):
            def fit(self, X, y):
                started.set()
                time.sleep(1.0)           # one long call, the GIL released
                self.model_ = LinearRegression().fit(X, y)
                return self

        X = np.random.default_rng(0).standard_normal((200, 2))
        pipeline = Forecaster([("window", Flatten()), ("model", Held())], feature_columns=[0, 1],
                              target_columns=[0], lookback_win=3, pred_win=1)
        work = lambda: pipeline.fit(X)
    else:
        import mmd
        X = np.random.default_rng(0).standard_normal((3000, 16))

        def work():
            started.set()
            while True:                   # compiled calls, the GIL released in each
                mmd.rbf_mmd([X], [X + 0.1], [0.1, 0.5])

    threading.Thread(target=work, daemon=True).start()
    started.wait()
    time.sleep(0.2)
    # Garbage in a cycle: collected by the collection that finalisation runs.
    gc.disable()
    late = Late(3.0)
    late.cycle = late
    del late
    print("ending", flush=True)
""")


@pytest.mark.parametrize("case", ["python step inside a compiled fit", "kernel without the GIL"])
def test_a_thread_inside_compiled_code_at_exit_leaves_the_process_intact(tmp_path, case):
    script = tmp_path / "driver.py"
    script.write_text(DRIVER)
    done = subprocess.run([sys.executable, str(script), case], capture_output=True, text=True, timeout=300,
                          env=dict(os.environ, TF_CPP_MIN_LOG_LEVEL="3"))
    assert done.returncode == 0, done.stderr[-3000:]
    assert done.stdout == "ending\n"
    assert "Fatal Python error" not in done.stderr and "terminate called" not in done.stderr
