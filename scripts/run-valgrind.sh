#!/usr/bin/env bash
# The test suite under valgrind memcheck, against lib_zad.kv_iter built with
# debug information (RelWithDebInfo), from any directory:
#   scripts/run-valgrind.sh                   every tests/test_*.py, one valgrind per file, in parallel
#   scripts/run-valgrind.sh [pytest args...]  one valgrind over these (test paths among them
#                                             replace tests/), e.g. tests/test_store.py -k cursor
# PYTHONMALLOC=malloc makes every object a malloc block that memcheck watches.
# Child processes that tests start run under valgrind too.
# Environment:
#   KV_ITER_PYTHON=3.12.1 | /path/to/python   interpreter (default: pyenv CPython 3.8.18)
#   KV_ITER_VALGRIND_JOBS=N                   files run at once (default: nproc)
# Fails when a test fails, or memcheck reports an invalid read or write, use of
# uninitialised memory or a bad free whose stack reaches the module without passing
# through Python code (scripts/valgrind_report.py says exactly which).  Definite
# leaks allocated under the module are printed; the interpreter's own reports are
# counted.  Neither fails the run.
# Tests that measure memory from RSS skip themselves when KV_ITER_SANITIZED is set.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/instrumented.sh"

# run_one NAME PYTEST_ARGS...: one pytest under valgrind, its log in $out/NAME.log.
run_one() {
  local name="$1" rc=0
  shift
  (
    cd "$out"
    KV_ITER_SANITIZED=1 PYTHONMALLOC=malloc valgrind --tool=memcheck --trace-children=yes \
      --num-callers=50 --error-limit=no --track-origins=yes \
      --leak-check=full --show-leak-kinds=definite \
      --suppressions="$REPO/scripts/valgrind-kv-iter.supp" \
      --xml=yes --xml-file="$out/xml/$name.%p.xml" \
      "$venv/bin/python" -m pytest "${INSTRUMENTED_PYTEST_ARGS[@]}" -q "$@"
  ) >"$out/$name.log" 2>&1 || rc=$?
  echo "$rc" >"$out/$name.rc"
  printf '%-32s exit %s, %s\n' "$name" "$rc" "$(grep -E '(passed|failed|error|skipped|no tests ran)' "$out/$name.log" | tail -n1)"
}

main() {
  local py mm venv so out jobs f name failed=0 start
  py="$(resolve_python 3.8.18)"
  mm="$(python_minor "$py")"
  venv="$REPO/.venv/valgrind-py$mm"
  ensure_debian valgrind g++ libleveldb-dev

  timed make_venv "$venv" "$py"
  timed build_module "$venv" "build-type=RelWithDebInfo"
  so="$(installed_module "$venv")"

  out="$(mktemp -d /tmp/kv-iter-valgrind.XXXXXX)"
  mkdir "$out/xml"
  log "pytest under valgrind (lib_zad.kv_iter from $so; logs in $out)"
  start=$(date +%s)
  if (($#)); then
    pytest_args "$@"
    run_one selected "${PYTEST_ARGS[@]}"
  else
    jobs="${KV_ITER_VALGRIND_JOBS:-$(nproc)}"
    for f in "$REPO"/tests/test_*.py; do
      name="$(basename "$f" .py)"
      # Not the module's C++: the store clients, etcd over HTTP, the type checkers.
      case "$name" in test_handles | test_etcd | test_typing) continue ;; esac
      while (($(jobs -rp | wc -l) >= jobs)); do wait -n || true; done
      run_one "$name" "$f" &
    done
    wait
  fi
  log "valgrind runs took $(($(date +%s) - start)) s"

  for f in "$out"/*.rc; do
    if [[ "$(cat "$f")" != 0 ]]; then
      failed=1
      name="$(basename "$f" .rc)"
      log "$name failed; its log:"
      tail -n 60 "$out/$name.log" >&2
    fi
  done
  "$venv/bin/python" "$REPO/scripts/valgrind_report.py" "$out"/xml/*.xml || failed=1
  if ((failed)); then
    echo "FAILED (logs and memcheck XML in $out)"
    exit 1
  fi
  rm -rf "$out"
  echo "OK: no memcheck error in lib_zad.kv_iter"
}

main "$@"
