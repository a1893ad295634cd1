#!/usr/bin/env bash
# The test suite against lib_zad.kv_iter built with AddressSanitizer and
# UndefinedBehaviorSanitizer (-Werror too), from any directory:
#   scripts/run-sanitizers.sh [pytest args...]   (test paths among them replace tests/)
# The interpreter is not instrumented: the ASan runtime is preloaded into it, and
# PYTHONMALLOC=malloc sends its allocations through ASan's malloc so that the
# module's objects get redzones and a quarantine.  Leak detection is off because
# CPython never frees much of what it allocates at exit.
# Environment:
#   KV_ITER_PYTHON=3.12.1 | /path/to/python   interpreter (default: pyenv CPython 3.8.18)
#   KV_ITER_BUILD_TYPE=Debug                  CMake build type (default RelWithDebInfo)
# Tests that cannot hold under a sanitizer (memory growth measured from RSS: ASan's
# quarantine and shadow memory grow it) skip themselves when KV_ITER_SANITIZED is set.
# Exits non-zero when a test fails or any sanitizer report was written, by the test
# process or any process it started.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/instrumented.sh"

main() {
  local py mm venv so out rc reports ubsan
  pytest_args "$@"
  py="$(resolve_python 3.8.18)"
  mm="$(python_minor "$py")"
  venv="$REPO/.venv/asan-py$mm"
  ensure_debian g++ libleveldb-dev

  timed make_venv "$venv" "$py"
  timed build_module "$venv" define.KV_ITER_SANITIZE=address,undefined define.KV_ITER_WERROR=ON \
    "build-type=${KV_ITER_BUILD_TYPE:-RelWithDebInfo}"
  so="$(installed_module "$venv" LD_PRELOAD="$(g++ -print-file-name=libasan.so)" ASAN_OPTIONS=detect_leaks=0)"
  [[ "$(readelf -d "$so")" =~ NEEDED[^$'\n']*libasan ]] || die "$so is not linked against libasan: the sanitizer setting did not reach CMake"

  out="$(mktemp -d /tmp/kv-iter-asan.XXXXXX)"
  mkdir "$out/reports"
  log "pytest under ASan+UBSan (lib_zad.kv_iter from $so; reports in $out/reports)"
  set +e
  (
    cd "$out"
    export KV_ITER_SANITIZED=1 PYTHONMALLOC=malloc
    export LD_PRELOAD="$(g++ -print-file-name=libasan.so)"
    # allocator_may_return_null: a huge request is MemoryError, as without ASan.
    export ASAN_OPTIONS="detect_leaks=0:halt_on_error=1:abort_on_error=1:allocator_may_return_null=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_string_checks=1:log_path=$out/reports/asan"
    # GCC's UBSan runtime ignores log_path here and writes to fd 2: --capture=sys
    # leaves that descriptor to the log below instead of a capture file that an
    # abort throws away.
    export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:abort_on_error=1:report_error_type=1"
    timed "$venv/bin/python" -m pytest "${INSTRUMENTED_PYTEST_ARGS[@]}" --capture=sys "${PYTEST_ARGS[@]}"
  ) 2>&1 | tee "$out/pytest.log"
  rc=${PIPESTATUS[0]}
  set -e

  reports="$(find "$out/reports" -type f | sort)"
  if [[ -n "$reports" ]]; then
    log "sanitizer reports:"
    # shellcheck disable=SC2086
    cat $reports >&2
  fi
  ubsan="$(grep -cE '(^|: )runtime error: |ERROR: [A-Za-z]+Sanitizer|SUMMARY: [A-Za-z]+Sanitizer' "$out/pytest.log" || true)"
  if ((rc != 0)) || [[ -n "$reports" ]] || ((ubsan)); then
    echo "FAILED (pytest exit $rc, $(grep -c . <<<"$reports") ASan report files in $out/reports, $ubsan sanitizer lines in $out/pytest.log)"
    exit 1
  fi
  rm -rf "$out"
  echo "OK: no sanitizer report"
}

main "$@"
