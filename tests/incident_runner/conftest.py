"""The incident runner imports vector_retrieval (the alert embedding search) by
bare name when it is imported. These tests exercise the runner's own work, so
they import it beside a small placeholder module of that name; the tests of the
whole run with the real search live in tests/tf1/."""
import ast
import importlib
import sys
import types

import pytest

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
