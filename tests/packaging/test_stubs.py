"""The type stubs: every public name of every compiled module appears in its stub with the
signature inspect.signature reports, the stubs are what scripts/stubgen.py writes from the
built modules, and they are installed beside the modules with py.typed."""
import ast
import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
STUBS = ROOT / "stubs"


@pytest.fixture(scope="module")
def exported(tmp_path_factory):
    out = tmp_path_factory.mktemp("stubs") / "facts.json"
    env = dict(os.environ, TF_CPP_MIN_LOG_LEVEL="3")
    run = subprocess.run([sys.executable, str(Path(__file__).with_name("stub_facts.py")), str(out)],
                         cwd=out.parent, env=env, capture_output=True, text=True, timeout=600)
    assert run.returncode == 0, run.stderr[-3000:]
    return json.loads(out.read_text())


def ast_default(node):
    if node is None:
        return None
    if isinstance(node, ast.Constant) and node.value is Ellipsis:
        return ["object"]
    return ["literal", repr(ast.literal_eval(node))]


def ast_params(args: ast.arguments):
    """The parameters of a stub's def, in the form stub_facts.py gives inspect's."""
    positional = args.posonlyargs + args.args
    defaults = [None] * (len(positional) - len(args.defaults)) + list(args.defaults)
    out = [[a.arg, "POSITIONAL_ONLY" if i < len(args.posonlyargs) else "POSITIONAL_OR_KEYWORD", ast_default(d)]
           for i, (a, d) in enumerate(zip(positional, defaults))]
    if args.vararg:
        out.append([args.vararg.arg, "VAR_POSITIONAL", None])
    out += [[a.arg, "KEYWORD_ONLY", ast_default(d)] for a, d in zip(args.kwonlyargs, args.kw_defaults)]
    if args.kwarg:
        out.append([args.kwarg.arg, "VAR_KEYWORD", None])
    return out


def defined(body):
    """Name -> list of the statements of a stub body that define it."""
    out = {}
    for node in body:
        if isinstance(node, (ast.FunctionDef, ast.ClassDef)):
            out.setdefault(node.name, []).append(node)
        elif isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name):
            out.setdefault(node.target.id, []).append(node)
        elif isinstance(node, ast.Assign):
            for target in node.targets:
                out.setdefault(target.id, []).append(node)
    return out


def decorators(node):
    return [ast.unparse(d) for d in node.decorator_list]


def check_member(where, fact, nodes, problems):
    kind = fact["kind"]
    if kind == "value":
        if not any(isinstance(n, ast.AnnAssign) for n in nodes):
            problems.append(f"{where}: no annotated name")
        return
    defs = [n for n in nodes if isinstance(n, ast.FunctionDef)]
    if not defs:
        problems.append(f"{where}: no def")
        return
    if kind == "property":
        if decorators(defs[0]) != ["property"]:
            problems.append(f"{where}: not a property")
        if fact["settable"] != any(f"{defs[0].name}.setter" in decorators(d) for d in defs):
            problems.append(f"{where}: setter {'missing' if fact['settable'] else 'that the class lacks'}")
        return
    wanted = {"staticmethod": ["staticmethod"], "classmethod": ["classmethod"]}.get(kind, [])
    if len(defs) != 1 or decorators(defs[0]) != wanted:
        problems.append(f"{where}: decorators {decorators(defs[0])}, expected {wanted}")
    if ast_params(defs[0].args) != fact["params"]:
        problems.append(f"{where}: stub {ast_params(defs[0].args)} != runtime {fact['params']}")


def check_class(where, fact, node, module, problems):
    if not isinstance(node, ast.ClassDef):
        problems.append(f"{where}: not a class")
        return
    bases = [ast.unparse(b) for b in node.bases]
    bases = [b if "." in b else f"{module}.{b}" for b in bases]
    if bases != fact["bases"]:
        problems.append(f"{where}: bases {bases} != {fact['bases']}")
    body = defined(node.body)
    for name, member in fact["members"].items():
        if name not in body:
            problems.append(f"{where}.{name}: missing")
        else:
            check_member(f"{where}.{name}", member, body[name], problems)
    for name in set(body) - set(fact["members"]) - set(fact["enum"] or ()):
        problems.append(f"{where}.{name}: in the stub but not on the class")
    for name, value in (fact["enum"] or {}).items():
        nodes = [n for n in body.get(name, []) if isinstance(n, ast.Assign)]
        if not nodes:
            problems.append(f"{where}.{name}: enum member missing")
        elif value[0] == "literal" and ast_default(nodes[0].value) != value:
            problems.append(f"{where}.{name}: value {ast.unparse(nodes[0].value)} != {value[1]}")


def test_every_public_name_is_in_its_stub_with_the_runtime_signature(exported):
    problems = []
    assert len(exported["modules"]) >= 96
    for module, facts in exported["modules"].items():
        path = STUBS / facts["stub"]
        if not path.exists():
            problems.append(f"{module}: no stub {facts['stub']}")
            continue
        body = defined(ast.parse(path.read_text()).body)
        for name, fact in facts["names"].items():
            where = f"{module}.{name}"
            if name not in body:
                problems.append(f"{where}: missing")
            elif fact["kind"] == "class":
                check_class(where, fact, body[name][0], module, problems)
            else:
                check_member(where, fact, body[name], problems)
        for name in set(body) - set(facts["names"]):
            problems.append(f"{module}.{name}: in the stub but not in the module")
    assert not problems, "\n".join(problems[:50])


def test_committed_stubs_are_what_the_generator_writes_from_the_built_modules(exported):
    assert not exported["stale"], (
        "stale stubs (run `.venv/bin/python scripts/stubgen.py` after scripts/setup.sh and commit stubs/): "
        + ", ".join(exported["stale"]))


def test_stubs_and_py_typed_are_installed_beside_the_modules(exported):
    import velmar_ts_libs

    assert (Path(velmar_ts_libs.__file__).parent / "py.typed").is_file()
    for module, facts in exported["modules"].items():
        origin = Path(facts["origin"])
        stub = origin.parent / (Path(facts["stub"]).name)
        assert stub.is_file(), f"{module}: {stub} not installed"
        assert stub.read_text() == (STUBS / facts["stub"]).read_text(), f"{module}: installed stub differs"
