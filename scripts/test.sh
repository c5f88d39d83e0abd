#!/usr/bin/env bash
# Sets everything up, then runs every test. Tests that import tflearn switch
# the process to TensorFlow version-1 behaviour, so they run in a process of
# their own.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
. .venv/bin/activate
status=0
python -m pytest tests --ignore=tests/tf1 "$@" || status=$?
python -m pytest tests/tf1 "$@" || status=$?
exit $status
