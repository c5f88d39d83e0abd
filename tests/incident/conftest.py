"""Fixtures of the incident modules' tests.

The alert embedding search (vector_retrieval; files test_vector_retrieval_*) runs with small
fake embedders. The incident runner (alarm_console; files test_alarm_console_*) imports
vector_retrieval by bare name when it is imported. Its tests exercise the runner's own work,
so they import it beside a small placeholder module of that name; the tests of the whole run
with the real search live in tests/tf1/incident/."""
import ast
import importlib
import os
import sys
import types

import pytest

sys.path.insert(0, os.path.dirname(__file__))

import fakes  # noqa: E402

fakes.install_fake_modules()


@pytest.fixture(scope="session")
def vr():
    return importlib.import_module(fakes.PIPELINE + ".vector_retrieval")


@pytest.fixture(autouse=True)
def fake_embedders(request, monkeypatch):
    """The module's embedder classes are the fakes, whichever modules it imported (in the
    vector_retrieval tests)."""
    if not request.path.name.startswith("test_vector_retrieval"):
        return
    vr = request.getfixturevalue("vr")
    monkeypatch.setattr(vr, "SpanCodecService", fakes.FakeSpanCodecService)
    monkeypatch.setattr(vr, "FixedCodecService", fakes.FakeFixedCodecService)
    fakes.FakeSpanCodecService.instances.clear()
    fakes.FakeFixedCodecService.instances.clear()


@pytest.fixture
def alerts_file(tmp_path):
    def make(n=200, **kw):
        return fakes.write_alerts(tmp_path / f"alerts_{n}.json", fakes.make_alerts(n, **kw))
    return make


@pytest.fixture
def build(vr, alerts_file):
    """VectorRetrieval over a fresh alerts file of n alerts, quiet by default."""
    def make(n=200, alert_kw=None, **kw):
        kw.setdefault("verbose", False)
        return vr.VectorRetrieval(dict(fakes.CONFIG), alerts_file(n, **(alert_kw or {})), **kw)
    return make


@pytest.fixture(params=["avx512", "avx2", "portable"])
def kernel_path(request, monkeypatch):
    """Each instruction-set path of the MMD kernels (the widest one the processor has at most)."""
    monkeypatch.setenv("VELMAR_MMD_KERNEL", request.param)
    return request.param


# --- The incident runner (alarm_console) ---

MODULE = "velmar_ts_libs.deps.mervo.ml.causal_modeling.examples.public_cloud_IA_pipeline.alarm_console"


class UnsetSearch:
    """Stands where the tests put their own search object."""

    def __init__(self, **kwargs):
        raise RuntimeError("this test did not set a search object")


def import_runner():
    if MODULE in sys.modules:
        return sys.modules[MODULE]
    placeholder = types.ModuleType("vector_retrieval")
    placeholder.VectorRetrieval = UnsetSearch
    placeholder.EXP_ONE_HOT_ENCODINGS = 1
    placeholder.EXP_STATIC_EMBEDDINGS = 2
    saved = sys.modules.get("vector_retrieval")
    sys.modules["vector_retrieval"] = placeholder
    try:
        return importlib.import_module(MODULE)
    finally:
        if saved is None:
            del sys.modules["vector_retrieval"]
        else:
            sys.modules["vector_retrieval"] = saved


@pytest.fixture(scope="session")
def ac():
    return import_runner()


def printed_lists(text):
    """The printed lists of an output, one per line."""
    return [ast.literal_eval(line) for line in text.splitlines() if line.startswith("[")]
