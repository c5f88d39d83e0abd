"""Writes, as JSON to the path given, what every compiled module of the installed package
exports (public names; signatures as inspect.signature reports them; class members) and
which committed stubs differ from what scripts/stubgen.py writes now.

test_stubs.py runs it in a process of its own: importing every module switches TensorFlow
to version-1 behaviour, silences warnings and extends the module search path.
"""
import ast
import enum
import importlib.util
import inspect
import json
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "scripts"))

import stubgen  # noqa: E402


def default(p):
    """None without a default, ["literal", repr] for a literal, ["object"] otherwise."""
    if p.default is p.empty:
        return None
    text = repr(p.default)
    try:
        value = ast.literal_eval(text)
        if type(value) is type(p.default) and value == p.default:
            return ["literal", text]
    except (ValueError, SyntaxError, TypeError, MemoryError, RecursionError):
        pass
    return ["object"]


def params(func):
    return [[p.name, p.kind.name, default(p)] for p in inspect.signature(func).parameters.values()]


def qualified(cls):
    return f"{cls.__module__}.{cls.__qualname__}"


def member(value):
    if isinstance(value, staticmethod) and stubgen.is_function(value.__func__):
        return {"kind": "staticmethod", "params": params(value.__func__)}
    if isinstance(value, classmethod) and stubgen.is_function(value.__func__):
        return {"kind": "classmethod", "params": params(value.__func__)}
    if stubgen.is_function(value):
        return {"kind": "method", "params": params(value)}
    if isinstance(value, property):
        return {"kind": "property", "settable": value.fset is not None}
    return {"kind": "value"}


def klass(cls):
    is_enum = isinstance(cls, enum.EnumMeta)
    members = {}
    for name, value in vars(cls).items():
        if is_enum and (name in cls.__members__ or name.startswith("_")):
            continue
        if name.startswith("_") and not stubgen.is_special(name, value):
            continue
        members[name] = member(value)
    return {
        "kind": "class",
        "bases": [qualified(b) for b in cls.__bases__ if b is not object],
        "members": members,
        "enum": {k: default(inspect.Parameter("v", inspect.Parameter.KEYWORD_ONLY, default=m.value))
                 for k, m in cls.__members__.items()} if is_enum else None,
    }


def module_facts(name):
    module = stubgen.load(name)
    names = {}
    for attr in stubgen.public_names(module):
        value = getattr(module, attr)
        if inspect.isclass(value):
            names[attr] = klass(value)
        elif stubgen.is_function(value):
            names[attr] = {"kind": "function", "params": params(value)}
        else:
            names[attr] = {"kind": "value"}
    return {
        "stub": str(stubgen.stub_path(name).relative_to(stubgen.STUB_ROOT)),
        "origin": importlib.util.find_spec(name).origin,
        "names": names,
    }


def main(out):
    modules = {name: module_facts(name) for name in stubgen.compiled_modules()}
    wanted = stubgen.stubs()
    committed = set(stubgen.STUB_ROOT.rglob("*.pyi"))
    stale = [p for p, text in wanted.items() if not p.exists() or p.read_text() != text]
    stale += committed - set(wanted)
    Path(out).write_text(json.dumps({
        "modules": modules,
        "stale": sorted(str(p.relative_to(stubgen.STUB_ROOT)) for p in stale),
    }))


if __name__ == "__main__":
    main(sys.argv[1])
