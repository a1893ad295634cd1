#!/usr/bin/env bash
# Coverage-guided fuzzing of lib_zad.kv_iter with atheris, from any directory:
#   scripts/run-atheris.sh [SECONDS]      (default: KV_ITER_ATHERIS_SECONDS, else 60)
# Builds the module with clang into .venv/atheris-py<ver>, with AddressSanitizer,
# UndefinedBehaviorSanitizer and libFuzzer's coverage instrumentation
# (-fsanitize=fuzzer-no-link: CMake option KV_ITER_FUZZ), then runs fuzz/fuzz_kv_iter.py
# for SECONDS with atheris's ASan runtime (which carries libFuzzer) preloaded into the
# uninstrumented interpreter, as run-sanitizers.sh preloads libasan. PYTHONMALLOC=malloc
# gives Python objects ASan's redzones and quarantine; leak detection stays off because
# CPython never frees much of what it allocates at exit.
# Environment:
#   KV_ITER_ATHERIS_SECONDS=N                 fuzzing time when no argument is given
#   KV_ITER_PYTHON=3.9.18 | /path/to/python   interpreter (default: pyenv CPython 3.8.18,
#                                             the oldest that atheris's wheels support)
#   KV_ITER_BUILD_TYPE=Debug                  CMake build type (default RelWithDebInfo)
#   KV_ITER_ATHERIS_ARGS="-jobs=4 ..."        more libFuzzer options
# The corpus grows in a temporary directory, seeded from fuzz/corpus/; crash files and
# the log are kept there when anything is found. Exits non-zero on any crash, uncaught
# exception, failed invariant or sanitizer report.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/instrumented.sh"

# Everything pip installs here, pinned by constraints/atheris-py<ver>.txt.
ATHERIS_DEPS=(atheris scikit-build-core cmake ninja)

make_atheris_venv() {
  local venv="$1" py="$2" cons="$3"
  fresh_venv "$venv" "$py"
  # --only-binary atheris: its source build would look for a libFuzzer of its own.
  "$venv/bin/python" -m pip install -q -c "$cons" --only-binary atheris "${ATHERIS_DEPS[@]}"
}

main() {
  local seconds py mm venv cons so runtime out rc undefined missing runs ubsan crashes
  seconds="${1:-${KV_ITER_ATHERIS_SECONDS:-60}}"
  [[ "$seconds" =~ ^[1-9][0-9]*$ ]] || die "fuzzing time must be a positive number of seconds, not '$seconds'"
  (($# <= 1)) || die "usage: scripts/run-atheris.sh [SECONDS]"

  py="$(resolve_python 3.8.18)"
  mm="$(python_minor "$py")"
  venv="$REPO/.venv/atheris-py$mm"
  cons="$REPO/constraints/atheris-py$mm.txt"
  [[ -f "$cons" ]] || die "no $cons: pin atheris and the build backend for CPython $mm there first"
  # clang builds the instrumented module; libclang-rt-14-dev has the static part of ASan
  # that clang links into a shared object; nm and readelf come with binutils.
  ensure_debian clang libclang-rt-14-dev binutils

  timed make_atheris_venv "$venv" "$py" "$cons"
  log "pip install $REPO (clang, ASan+UBSan, libFuzzer coverage)"
  # No build isolation: the venv's pinned backend builds; the build tree is kept between
  # runs, so only what changed is compiled again.
  (
    export CC=clang CXX=clang++
    timed "$venv/bin/python" -m pip install -q --no-build-isolation --force-reinstall --no-deps \
      --config-settings=cmake.define.CMAKE_CXX_COMPILER=clang++ \
      --config-settings=cmake.define.KV_ITER_SANITIZE=address,undefined \
      --config-settings=cmake.define.KV_ITER_FUZZ=ON \
      "--config-settings=cmake.build-type=${KV_ITER_BUILD_TYPE:-RelWithDebInfo}" \
      "--config-settings=build-dir=$REPO/build/atheris-py$mm" \
      "$REPO"
  )

  runtime="$("$venv/bin/python" -c 'import atheris, os; print(os.path.join(atheris.path(), "asan_with_fuzzer.so"))')"
  [[ -f "$runtime" ]] || die "atheris has no $runtime"
  so="$(installed_module "$venv" LD_PRELOAD="$runtime" ASAN_OPTIONS=detect_leaks=0)"
  # The module must be instrumented, and the preloaded runtime must define every
  # sanitizer entry point it calls: a check that is missing there fails the import.
  # (Held in a variable: grep -q would end the pipe early, and pipefail fail it.)
  undefined="$(nm -u "$so" | awk '{print $2}')"
  grep -qx __sanitizer_cov_8bit_counters_init <<<"$undefined" ||
    die "$so has no libFuzzer coverage: the KV_ITER_FUZZ setting did not reach CMake"
  grep -qx __asan_init <<<"$undefined" || die "$so is not built with ASan"
  missing="$(comm -23 <(grep -E '^__(asan|ubsan|sanitizer)' <<<"$undefined" | sort -u) \
    <(nm -D --defined-only "$runtime" | awk '{print $3}' | sort -u))"
  [[ -z "$missing" ]] || die "$runtime lacks what $so calls: $missing"

  out="$(mktemp -d /tmp/kv-iter-atheris.XXXXXX)"
  mkdir "$out/corpus"
  log "fuzzing for $seconds s (lib_zad.kv_iter from $so; corpus, crashes and log in $out)"
  set +e
  (
    cd "$out"
    export PYTHONMALLOC=malloc PYTHONHASHSEED=0 LD_PRELOAD="$runtime"
    # allocator_may_return_null: a huge request is MemoryError, as without ASan.
    export ASAN_OPTIONS="detect_leaks=0:halt_on_error=1:abort_on_error=1:allocator_may_return_null=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_string_checks=1"
    export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:abort_on_error=1:report_error_type=1"
    # A bound on the whole run besides libFuzzer's own: an input that hangs past -timeout
    # is a crash; this catches a fuzzer that stops answering at all.
    # shellcheck disable=SC2086
    timeout --kill-after=10 "$((seconds + 120))" "$venv/bin/python" "$REPO/fuzz/fuzz_kv_iter.py" \
      -max_total_time="$seconds" -timeout=20 -rss_limit_mb=6144 -print_final_stats=1 \
      -artifact_prefix="$out/" ${KV_ITER_ATHERIS_ARGS:-} "$out/corpus" "$REPO/fuzz/corpus"
  ) >"$out/fuzz.log" 2>&1
  rc=$?
  set -e

  crashes="$(find "$out" -maxdepth 1 -type f \( -name 'crash-*' -o -name 'timeout-*' -o -name 'oom-*' -o -name 'leak-*' \) | sort)"
  ubsan="$(grep -caE '(^|: )runtime error: |ERROR: [A-Za-z]+Sanitizer|SUMMARY: [A-Za-z]+Sanitizer|Fatal Python error' "$out/fuzz.log" || true)"
  runs="$(grep -aoE '^Done [0-9]+ runs' "$out/fuzz.log" | grep -oE '[0-9]+' || echo 0)"
  if ((rc != 0)) || [[ -n "$crashes" ]] || ((ubsan)); then
    grep -avE '^#[0-9]+[[:space:]]+(NEW|REDUCE|pulse)|^[[:space:]]+NEW_FUNC' "$out/fuzz.log" | tail -n 80 >&2
    log "replay a crash file with its operations printed:"
    echo "  cd $out && KV_ITER_FUZZ_TRACE=1 PYTHONMALLOC=malloc PYTHONHASHSEED=0 LD_PRELOAD=$runtime ASAN_OPTIONS=detect_leaks=0 $venv/bin/python $REPO/fuzz/fuzz_kv_iter.py CRASH_FILE" >&2
    echo "FAILED: atheris exit $rc after $runs runs, $(grep -c . <<<"$crashes") crash files, $ubsan sanitizer/fatal lines (log and crash files in $out)"
    exit 1
  fi
  rm -rf "$out"
  echo "OK: atheris ran $runs inputs in $seconds s, no crash or sanitizer report"
}

main "$@"
