"""The kernel rule: cpp/kernels holds plain C++ over buffers and values.

No kernel source includes Python's or pybind11's headers, reaches them through
another project header, or calls the CPython API; and every kernel declares
its functions in the one namespace the kernels share.
"""
import pathlib
import re

import pytest

KERNELS = pathlib.Path(__file__).resolve().parents[2] / "cpp" / "kernels"
SOURCES = sorted(p for p in KERNELS.glob("*") if p.suffix in (".hpp", ".cpp"))

INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]([^>"]+)[>"]', re.M)
CPYTHON_CALL = re.compile(r"\b_?Py[A-Z_][A-Za-z_]*\b")
NAMESPACE = re.compile(r"^namespace\s+([A-Za-z_][\w:]*)\s*\{", re.M)


def code_of(path):
    """The source without comments and string literals."""
    text = path.read_text(encoding="utf-8")
    text = re.sub(r"/\*.*?\*/", " ", text, flags=re.S)
    text = re.sub(r"//[^\n]*", " ", text)
    return re.sub(r'"(?:\\.|[^"\\\n])*"', '""', text)


def test_the_kernel_folder_is_there():
    assert len(SOURCES) > 10, f"no kernel sources found under {KERNELS}"


@pytest.mark.parametrize("path", SOURCES, ids=lambda p: p.name)
def test_kernel_sources_stay_free_of_python(path):
    includes = INCLUDE.findall(path.read_text(encoding="utf-8"))
    python = [h for h in includes if h.startswith("pybind11/") or h in ("Python.h", "structmember.h")]
    assert not python, f"{path.name} includes {python}"
    # Project headers come from the kernel folder itself: a core or module
    # header would bring the interpreter in.
    outside = [h for h in includes if "/" in h and not h.startswith("kernels/") and not h.startswith("pybind11/")]
    assert not outside, f"{path.name} includes {outside}"
    calls = sorted(set(CPYTHON_CALL.findall(code_of(path))))
    assert not calls, f"{path.name} uses the CPython API: {calls}"


def test_kernels_share_one_namespace():
    named = {}
    for path in SOURCES:
        for name in NAMESPACE.findall(code_of(path)):
            named.setdefault(name, []).append(path.name)
    assert len(named) == 1, f"kernel namespaces: {named}"
    for path in SOURCES:
        assert NAMESPACE.search(code_of(path)), f"{path.name} declares nothing in the kernel namespace"
