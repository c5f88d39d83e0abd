"""The fenced ``python`` blocks of README.md, for the tests that run them.

Blocks that use the incident pipeline directory load TensorFlow version-1
graphs; they run in the tf1 test process, in the folder the incident
walkthrough script fills. All other blocks run from the repository folder."""
import os
import pathlib
import subprocess
import sys

REPO = pathlib.Path(__file__).resolve().parents[1]
README = REPO / "README.md"
TF1_MARKS = ("public_cloud_IA_pipeline", "tflearn")


def python_blocks(text=None):
    """(line number of the opening fence, code) of every ```python block, in order."""
    lines = (README.read_text(encoding="utf-8") if text is None else text).splitlines()
    blocks, start, body = [], None, []
    for number, line in enumerate(lines, 1):
        if start is None:
            if line.strip() == "```python":
                start, body = number, []
        elif line.strip() == "```":
            blocks.append((start, "\n".join(body) + "\n"))
            start = None
        else:
            body.append(line)
    if start is not None:
        raise ValueError("README.md: the python block opened at line %d is not closed" % start)
    return blocks


def needs_tf1(code):
    return any(mark in code for mark in TF1_MARKS)


def run_block(code, cwd, timeout=600):
    """Runs one block as a script of its own in a fresh interpreter."""
    env = dict(os.environ, TF_CPP_MIN_LOG_LEVEL="3", PYTHONDONTWRITEBYTECODE="1")
    return subprocess.run([sys.executable, "-c", code], cwd=str(cwd), env=env, capture_output=True, text=True,
                          timeout=timeout)


def failure_report(line, run):
    return "README block at line %d ended with status %d:\n%s" % (line, run.returncode, run.stderr[-4000:])
