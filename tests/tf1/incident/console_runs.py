"""The incident console scripts run as a user runs them. Each one starts TensorFlow, which takes
seconds, so the runs of a table are started together and then waited for."""
import os
import subprocess
import sys
import tempfile

SCRIPTS = os.path.dirname(sys.executable)


def run_all(runs, timeout=600, **env):
    """Runs {name: (script, argv, cwd)} at once; returns {name: CompletedProcess} with text output."""
    env = dict(os.environ, TF_CPP_MIN_LOG_LEVEL="3", **env)
    started = {}
    try:
        for name, (script, argv, cwd) in runs.items():
            out, err = tempfile.TemporaryFile("w+"), tempfile.TemporaryFile("w+")
            proc = subprocess.Popen([os.path.join(SCRIPTS, script), *argv], cwd=cwd, env=env, stdout=out, stderr=err,
                                    text=True)
            started[name] = proc, out, err
        done = {}
        for name, (proc, out, err) in started.items():
            proc.wait(timeout=timeout)
            out.seek(0)
            err.seek(0)
            done[name] = subprocess.CompletedProcess(proc.args, proc.returncode, out.read(), err.read())
        return done
    finally:
        for proc, out, err in started.values():
            if proc.poll() is None:
                proc.kill()
                proc.wait()
            out.close()
            err.close()


def error_line(run, program):
    """The one line a failed run tells its error in: the last of standard error, with no
    traceback anywhere."""
    assert "Traceback" not in run.stderr + run.stdout, run.stderr[-3000:]
    lines = run.stderr.splitlines()
    assert lines and lines[-1].startswith(program + ": error: "), run.stderr[-3000:]
    assert sum(line.startswith(program + ": error: ") for line in lines) == 1
    return lines[-1][len(program + ": error: "):]
