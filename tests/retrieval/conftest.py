import importlib
import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(__file__))

import fakes  # noqa: E402

fakes.install_fake_modules()


@pytest.fixture(scope="session")
def vr():
    return importlib.import_module(fakes.PIPELINE + ".vector_retrieval")


@pytest.fixture(autouse=True)
def fake_embedders(vr, monkeypatch):
    """The module's embedder classes are the fakes, whichever modules it imported."""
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
