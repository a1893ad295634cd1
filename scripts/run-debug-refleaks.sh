#!/usr/bin/env bash
# The test suite under Debian's debug build of CPython (python3-dbg), then a hunt
# for reference leaks in the manner of CPython's `regrtest -R 3:3`, from any directory:
#   scripts/run-debug-refleaks.sh [pytest args...]
# Test paths among the arguments replace tests/ in the suite run and the default
# selection in the hunt; other arguments (-k, -x, ...) go to both.
# The debug interpreter checks reference counts as it goes (a negative count aborts),
# fills freed memory with a pattern and guards every block (PYTHONMALLOC=debug is
# its default), and the module is built as Debug so that its own asserts are live.
# The hunt (tests/refleak_runner.py) runs each selected test 3 + 3 times and fails a
# test whose last 3 runs each left references or memory blocks behind.
# Environment:
#   KV_ITER_DEBUG_PYTHON=/usr/bin/python3.11-dbg  interpreter (default: python3-dbg)
#   KV_ITER_REFLEAK_TESTS="tests/test_x.py ..."   what the hunt repeats (paths relative
#                                                 to the checkout; default below)
#   KV_ITER_REFLEAK_R=3:3                         warm-up and measured runs
# Note: the version is Debian's, not pyenv's (bookworm: 3.11.2); it is printed.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/instrumented.sh"

# Left out of the hunt: test_import runs everything in child interpreters, where a
# parent's totals see nothing; test_handles, test_etcd and test_typing test no C++ of
# ours (the store clients' own extensions count references their own way); test_leaks measures
# growth its own way; test_differential draws new examples and fills Hypothesis's
# caches on every run; test_leveldb_end_to_end runs plyvel's and leveldb's C++,
# built from source against headers without Py_REF_DEBUG, whose increments and
# decrements the totals miss (a bare plyvel loop "leaks" or "gains" steadily).
default_refleak_tests() {
  local f
  for f in "$REPO"/tests/test_*.py; do
    case "$(basename "$f")" in
      test_import.py | test_handles.py | test_etcd.py | test_typing.py | test_leaks.py | test_differential.py | \
        test_leveldb_end_to_end.py) ;;
      *) echo "$f" ;;
    esac
  done
}

main() {
  local py version venv so out rc_suite=0 rc_hunt=0 tests=()
  # python3-dev and python3-venv: the release headers and ensurepip, which the
  # debug interpreter's venv and build use alongside libpython3.X-dbg's headers.
  ensure_debian python3-dbg python3-dev python3-venv g++ libleveldb-dev
  py="${KV_ITER_DEBUG_PYTHON:-$(command -v python3-dbg || true)}"
  [[ -n "$py" && -x "$py" ]] || die "no python3-dbg interpreter"
  py="$(readlink -f "$py")"
  "$py" -c 'import sys; sys.gettotalrefcount' 2>/dev/null || die "$py is not a debug build"
  version="$("$py" -c 'import sys; print(sys.version.split()[0] + sys.abiflags)')"
  log "debug interpreter: $py, CPython $version ($("$py" -c 'import sys; print(sys.version)' | tr '\n' ' '))"
  venv="$REPO/.venv/dbg-py$(python_minor "$py")"

  # pip under a debug interpreter reports its own unclosed files: not ours to see.
  PYTHONWARNINGS=ignore timed make_venv "$venv" "$py"
  # The build itself sees that the interpreter is a debug build and compiles for it
  # (refusing to build otherwise); the nm check below makes sure of it.
  PYTHONWARNINGS=ignore timed build_module "$venv" define.KV_ITER_WERROR=ON build-type=Debug
  so="$(installed_module "$venv")"
  [[ "$(nm -D "$so")" =~ _Py_RefTotal|_Py_IncRefTotal|_Py_NegativeRefcount ]] ||
    die "$so was compiled without Py_REF_DEBUG: its reference counts would not add up"

  out="$(mktemp -d /tmp/kv-iter-dbg.XXXXXX)"
  log "pytest under the debug interpreter (lib_zad.kv_iter from $so)"
  pytest_args "$@"
  (cd "$out" && timed "$venv/bin/python" -m pytest "${INSTRUMENTED_PYTEST_ARGS[@]}" "${PYTEST_ARGS[@]}") || rc_suite=$?

  if [[ -n "${KV_ITER_REFLEAK_TESTS:-}" ]]; then
    # shellcheck disable=SC2086
    pytest_args $KV_ITER_REFLEAK_TESTS "$@"
  elif [[ -z "$PYTEST_NAMED_PATHS" ]]; then
    mapfile -t tests < <(default_refleak_tests)
    pytest_args "${tests[@]}" "$@"
  fi  # else the hunt repeats the tests the caller named
  log "refleak hunt -R ${KV_ITER_REFLEAK_R:-3:3}: ${PYTEST_ARGS[*]#"$REPO/"}"
  (cd "$out" && timed "$venv/bin/python" "$REPO/tests/refleak_runner.py" -R "${KV_ITER_REFLEAK_R:-3:3}" \
    -q "${PYTEST_ARGS[@]}") || rc_hunt=$?
  rm -rf "$out"

  echo "debug interpreter CPython $version: suite exit $rc_suite, refleak hunt exit $rc_hunt"
  if ((rc_suite || rc_hunt)); then
    echo "FAILED"
    exit 1
  fi
  echo "OK"
}

main "$@"
