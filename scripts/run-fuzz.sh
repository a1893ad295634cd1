#!/usr/bin/env bash
# The large differential fuzz run, from any directory:
#   scripts/run-fuzz.sh [pytest args...]
# tests/test_differential.py on every interpreter of scripts/run-tests.sh (venvs and
# build as there), KV_ITER_FUZZ_EXAMPLES examples on each: 17,000 by default, over
# 100,000 in all on the six interpreters.  The C++ unit tests and the instrumented
# runs are left out; KV_ITER_PYTHONS restricts the interpreters as there.
set -euo pipefail
REPO="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
export KV_ITER_FUZZ_EXAMPLES="${KV_ITER_FUZZ_EXAMPLES:-17000}" KV_ITER_SKIP_CPP=1 KV_ITER_SKIP_INSTRUMENTED=1
exec bash "$REPO/scripts/run-tests.sh" "$REPO/tests/test_differential.py" "$@"
