#!/usr/bin/env bash
# The main job: build the module and walk a real LevelDB store with it.
#   scripts/run-example.sh [STORE_DIR]     (default: a sample store in a temporary directory)
# Environment: KV_ITER_PYTHON=3.11 to use another pyenv CPython (default 3.8).
set -euo pipefail

REPO="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# shellcheck source=scripts/pythons.sh
source "$REPO/scripts/pythons.sh"

version="${KV_ITER_PYTHON:-3.8.18}"
py="$(find_python "$version")" || { echo "no pyenv CPython $version on this machine" >&2; exit 1; }
mm="$(minor_of "$version")"
venv="$REPO/.venv/example-py$mm"
[[ -x "$venv/bin/python" ]] || "$py" -m venv "$venv"
# The same pins as the tests; they also pin the build backend in pip's build environment.
export PIP_CONSTRAINT="$REPO/constraints/py$mm.txt"
"$venv/bin/python" -m pip install -q --disable-pip-version-check plyvel "$REPO"
cd "$(mktemp -d)"  # import the installed package, not the checkout
exec "$venv/bin/python" "$REPO/examples/walk_store.py" "$@"
