#!/usr/bin/env bash
# The edge checks: mypy --strict on the coordinator and the agent, then their tables, with the Python
# package of WHEEL and its extra coordinator in a venv of their own beside pytest, mypy and
# schemathesis (pinned; schemathesis needs pytest 9), against real parts: uvicorn, Debian's
# PostgreSQL and Chromium, a CA made by the tests, the stand-in helper of the test build, and the
# agent's .deb and .rpm (lintian, rpmlint). About 3.5 minutes on 2 cores.
# Usage: tests/edge/run.sh WHEEL; exit status 0 when every check passed.
set -Eeuo pipefail
cd "$(dirname "$0")/../.."
trap 'echo "run.sh: failed (status $?) at line $LINENO: $BASH_COMMAND" >&2' ERR
wheel=$(realpath "${1:?usage: tests/edge/run.sh WHEEL}")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
python3 -m venv "$work/venv"
"$work/venv/bin/python" -m pip install --quiet "$wheel[coordinator]" pytest==9.2.0 mypy==2.4.1 schemathesis==4.32.5
python38=$(ls -d "$(pyenv root)/versions/3.8."*/bin/python3.8 | tail -1)
(cd python && "$work/venv/bin/python" -m mypy --strict --cache-dir "$work/mypy" mavo_edge/coordinator mavo_edge/agent)
MAVO_STANDIN_HELPER=$PWD/build/test/mavo-edge-gpu-helper-standin MAVO_PYTHON38=$python38 \
    "$work/venv/bin/python" -m pytest -q -p no:cacheprovider tests/edge
