"""Every Python block of the README runs as it stands (the incident block, which
needs TensorFlow version-1 graphs, runs in
tests/tf1/incident/test_incident_walkthrough.py)."""
import pytest

from readme_blocks import REPO, failure_report, needs_tf1, python_blocks, run_block

BLOCKS = python_blocks()
PLAIN = [(line, code) for line, code in BLOCKS if not needs_tf1(code)]


def test_the_blocks_are_found_and_cover_every_family():
    joined = "\n".join(code for _, code in BLOCKS)
    for name in ("ZorvikTimeSeriesEstimator", "Forecaster", "StageChain", "EchoDetector", "outlier_sweep_wrapper",
                 "VectorRetrieval"):
        assert name in joined, name
    assert len(PLAIN) >= 5 and len(BLOCKS) > len(PLAIN)


def test_the_extractor_reads_only_python_fences():
    text = "intro\n```sh\nls\n```\n```python\nx = 1\n\ny = 2\n```\n```python\n```\n"
    assert python_blocks(text) == [(5, "x = 1\n\ny = 2\n"), (10, "\n")]
    with pytest.raises(ValueError, match="line 1 is not closed"):
        python_blocks("```python\nx = 1\n")


@pytest.mark.parametrize("line,code", PLAIN, ids=["line%d" % line for line, _ in PLAIN])
def test_readme_block_runs(line, code):
    run = run_block(code, REPO)
    assert run.returncode == 0, failure_report(line, run)
