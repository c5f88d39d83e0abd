"""The dependencies the wheel declares hold the versions that requirements.txt pins, which
scripts/setup.sh and CI install: what users get is what the tests ran with."""
import re
import tomllib
from pathlib import Path

from packaging.requirements import Requirement
from packaging.utils import canonicalize_name

ROOT = Path(__file__).resolve().parents[2]
PROJECT = tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]


def pins():
    out = {}
    for line in (ROOT / "requirements.txt").read_text().splitlines():
        line = line.split("#")[0].strip()
        if line:
            name, version = re.fullmatch(r"([A-Za-z0-9_.\-]+)==(\S+)", line).groups()
            out[canonicalize_name(name)] = version
    return out


def declared():
    yield "dependencies", PROJECT["dependencies"]
    yield from PROJECT["optional-dependencies"].items()


def test_every_declared_range_holds_its_pinned_version():
    pinned = pins()
    outside = []
    for group, requirements in declared():
        for text in requirements:
            req = Requirement(text)
            name = canonicalize_name(req.name)
            if name == canonicalize_name(PROJECT["name"]):
                assert req.extras <= set(PROJECT["optional-dependencies"]), text
                continue
            if name not in pinned or not req.specifier.contains(pinned[name], prereleases=True):
                outside.append(f"{group}: {text} (pinned {pinned.get(name)})")
            assert req.specifier, f"{group}: {text} has no range"
    assert not outside


def test_the_all_extra_brings_every_other_extra():
    (req,) = map(Requirement, PROJECT["optional-dependencies"]["all"])
    assert req.extras == set(PROJECT["optional-dependencies"]) - {"all"}
