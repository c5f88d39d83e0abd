#!/usr/bin/env bash
# Creates .venv (when missing), installs the pinned dependencies (when
# requirements.txt changed) and builds and installs the package.
set -euo pipefail
cd "$(dirname "$0")/.."

PYTHON=${PYTHON:-$(command -v python3.11 || command -v python3)}
if [ ! -x .venv/bin/python ]; then
    "$PYTHON" -m venv .venv
fi
. .venv/bin/activate

stamp=.venv/.requirements.sha256
want=$(sha256sum requirements.txt | cut -d' ' -f1)
if [ "$(cat "$stamp" 2>/dev/null)" != "$want" ]; then
    python -m pip install -q $(grep -E '^(setuptools|wheel)==' requirements.txt)
    python -m pip install -q --no-build-isolation -r requirements.txt
    echo "$want" > "$stamp"
fi

python -m pip install -q --no-build-isolation --no-deps .
