#!/usr/bin/env bash
# The project's one test command, from any directory:
#   scripts/run-tests.sh [pytest args...]
# Installs missing Debian build packages, then for each CPython in
# scripts/pythons.sh: a venv at .venv/py<major.minor> with pinned test deps
# (constraints/py<major.minor>.txt), the project installed from this checkout,
# and pytest run outside the checkout so the installed package is what's tested.
# The C++ unit tests are built and run once.
# Environment:
#   KV_ITER_PYTHONS="3.8 3.12"  only these interpreters
#   KV_ITER_SKIP_CPP=1          skip the C++ unit tests
#   KV_ITER_SKIP_INSTRUMENTED=1 skip the debug-interpreter refleak run and the
#                               ASan+UBSan run (scripts/run-debug-refleaks.sh,
#                               scripts/run-sanitizers.sh), which get the same
#                               pytest args
# Exits non-zero if any suite failed, or if CPython 3.8 was asked for and could
# not be tested; interpreters missing from the machine are reported and skipped.
set -euo pipefail

REPO="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# shellcheck source=scripts/pythons.sh
source "$REPO/scripts/pythons.sh"

log() { printf '\n==> %s\n' "$*"; }

# ---------------------------------------------------------------- Debian packages
# libgtest-dev: GoogleTest for find_package(GTest).  libleveldb-dev: plyvel has
# no wheel for 3.13, so pip builds it against the system LevelDB.  The classic
# leveldb sdist bundles LevelDB and snappy and needs only g++.  etcd-server: the
# etcd handle's tests start a three-member cluster of their own on loopback.
ensure_debian_packages() {
  local wanted=(g++ make libgtest-dev libleveldb-dev etcd-server) missing=() pkg sudo=()
  for pkg in "${wanted[@]}"; do
    dpkg-query -W -f='${db:Status-Abbrev}' "$pkg" 2>/dev/null | grep -q '^ii' || missing+=("$pkg")
  done
  ((${#missing[@]} == 0)) && return 0
  if ((EUID != 0)); then
    command -v sudo >/dev/null 2>&1 || { echo "need root to install: ${missing[*]}" >&2; return 1; }
    sudo=(sudo)
  fi
  log "apt-get install ${missing[*]}"
  "${sudo[@]}" apt-get update -q
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
}

# ---------------------------------------------------------------- per interpreter
declare -A STATUS DETAIL CLASSIC COUNTS FAILS
TOTAL_PASSED=0 TOTAL_FAILED=0 TOTAL_SKIPPED=0

# Adds the counts from a pytest or ctest log to the totals; sets TALLY to a short form.
tally() {
  local logfile="$1" kind="$2" line p=0 f=0 s=0 e=0 n
  if [[ "$kind" == pytest ]]; then
    line="$(grep -E '[0-9]+ (passed|failed|skipped|errors?|deselected|xfailed|xpassed)' "$logfile" | tail -n1 || true)"
    n="$(grep -oE '[0-9]+ passed' <<<"$line" | grep -oE '[0-9]+' || true)"; p=$((p + ${n:-0}))
    n="$(grep -oE '[0-9]+ failed' <<<"$line" | grep -oE '[0-9]+' || true)"; f=$((f + ${n:-0}))
    n="$(grep -oE '[0-9]+ errors?' <<<"$line" | grep -oE '[0-9]+' || true)"; e=${n:-0}
    n="$(grep -oE '[0-9]+ (skipped|xfailed)' <<<"$line" | grep -oE '[0-9]+' | paste -sd+ - || true)"; s=$((${n:-0}))
  else
    # ctest ends with "100% tests passed out of 29" or "90% tests passed, 3 tests failed out of 29".
    line="$(grep -E '% tests passed(, [0-9]+ tests? failed)? out of [0-9]+' "$logfile" | tail -n1 || true)"
    if [[ -n "$line" ]]; then
      n="$(sed -E 's/.* out of ([0-9]+).*/\1/' <<<"$line")"
      if [[ "$line" =~ passed,\ ([0-9]+)\ tests?\ failed ]]; then f="${BASH_REMATCH[1]}"; fi
      p=$((n - f))
    fi
  fi
  TOTAL_PASSED=$((TOTAL_PASSED + p))
  TOTAL_FAILED=$((TOTAL_FAILED + f + e))
  TOTAL_SKIPPED=$((TOTAL_SKIPPED + s))
  TALLY="$p passed, $((f + e)) failed, $s skipped" TALLY_FAILED=$((f + e))
}

# Creates or reuses .venv/py<mm> and installs everything into it.  Sets
# STATUS/DETAIL on failure and returns 1.
setup_venv() {
  local version="$1" py="$2" mm venv cons want have
  mm="$(minor_of "$version")"
  venv="$REPO/.venv/py$mm"
  cons="$REPO/constraints/py$mm.txt"

  want="$("$py" -c 'import sys; print(sys.version.split()[0])')"
  have="$("$venv/bin/python" -c 'import sys; print(sys.version.split()[0])' 2>/dev/null || true)"
  if [[ "$have" != "$want" ]]; then
    log "py$mm: creating .venv/py$mm from $py"
    rm -rf "$venv"
    if ! "$py" -m venv "$venv"; then
      STATUS[$mm]="not testable" DETAIL[$mm]="venv creation failed"
      return 1
    fi
  else
    log "py$mm: reusing .venv/py$mm ($have)"
  fi
  if [[ ! -f "$cons" ]]; then
    STATUS[$mm]=failed DETAIL[$mm]="no constraints/py$mm.txt (scripts/refresh-constraints.sh writes it)"
    return 1
  fi

  # Pin pip's isolated build environments too (PIP_BUILD_CONSTRAINT for pips
  # that no longer apply PIP_CONSTRAINT there); the venv's bin first on PATH so
  # scikit-build-core finds the pinned cmake and ninja.
  export PIP_CONSTRAINT="$cons" PIP_BUILD_CONSTRAINT="$cons" PIP_DISABLE_PIP_VERSION_CHECK=1
  export PATH="$venv/bin:$BASE_PATH"

  if ! "$venv/bin/python" -m pip install -q -c "$cons" \
      -r "$REPO/requirements/test.txt" -r "$REPO/requirements/build.txt"; then
    STATUS[$mm]=failed DETAIL[$mm]="installing test dependencies failed"
    return 1
  fi

  # The classic binding is a reference only; where it cannot build, the tests
  # that need it skip.  A failure is remembered in the venv so reruns don't
  # spend a minute rebuilding it.
  local marker="$venv/.classic-leveldb-failed" clog="$venv/classic-leveldb-build.log"
  if "$venv/bin/python" -c 'import leveldb' 2>/dev/null; then
    CLASSIC[$mm]=yes
  elif [[ -f "$marker" && "$(cat "$marker")" == "$(sha1sum <"$cons")" ]]; then
    CLASSIC[$mm]=no
    echo "py$mm: classic leveldb does not build on CPython $want (earlier attempt: $clog); its comparison tests will skip"
  elif "$venv/bin/python" -m pip install -q -c "$cons" --no-binary leveldb \
      -r "$REPO/requirements/classic.txt" >"$clog" 2>&1; then
    CLASSIC[$mm]=yes
    rm -f "$marker"
  else
    CLASSIC[$mm]=no
    sha1sum <"$cons" >"$marker"
    echo "py$mm: classic leveldb does not build on CPython $want ($(grep -m1 -oE '[^ /]+:[0-9]+:[0-9]+: error: .*' "$clog" | cut -c1-140 || true); log: $clog); its comparison tests will skip"
  fi

  log "py$mm: pip install $REPO"
  # Warnings are errors in these builds.
  if ! "$venv/bin/python" -m pip install -q --config-settings=cmake.define.KV_ITER_WERROR=ON "$REPO"; then
    STATUS[$mm]=failed DETAIL[$mm]="building/installing the project failed"
    return 1
  fi
}

run_pytest() {
  local version="$1" mm venv out rc where
  shift
  mm="$(minor_of "$version")"
  venv="$REPO/.venv/py$mm"
  out="$(mktemp -d)"
  # Outside the checkout, so `import lib_zad` finds the installed package.
  where="$(cd "$out" && "$venv/bin/python" -c 'import lib_zad.kv_iter as m; print(m.__file__)' 2>&1)" || {
    STATUS[$mm]=failed DETAIL[$mm]="installed package does not import: ${where##*$'\n'}"
    rm -rf "$out"
    return 0
  }
  case "$where" in
    "$REPO"/lib_zad/*)
      STATUS[$mm]=failed DETAIL[$mm]="imported the source tree, not the installed package"
      rm -rf "$out"
      return 0 ;;
  esac
  log "py$mm: pytest (lib_zad.kv_iter from $where)"
  set +e
  pytest_args "$@"
  (cd "$out" && "$venv/bin/python" -m pytest -p no:cacheprovider "${PYTEST_ARGS[@]}") 2>&1 | tee "$out/pytest.log"
  rc=${PIPESTATUS[0]}
  set -e
  tally "$out/pytest.log" pytest
  COUNTS[$mm]="$TALLY" FAILS[$mm]="$TALLY_FAILED"
  case $rc in
    0) STATUS[$mm]=passed DETAIL[$mm]="${COUNTS[$mm]}" ;;
    5) STATUS[$mm]=failed DETAIL[$mm]="pytest collected no tests" ;;
    *) STATUS[$mm]=failed DETAIL[$mm]="pytest exit $rc: ${COUNTS[$mm]}" ;;
  esac
  # The type stub must describe the built module exactly (a fresh mypy cache each run).
  log "py$mm: stubtest lib_zad.kv_iter"
  if ! (cd "$out" && MYPY_CACHE_DIR="$out/.mypy_cache" "$venv/bin/python" -m mypy.stubtest lib_zad.kv_iter); then
    STATUS[$mm]=failed DETAIL[$mm]="stubtest: the stub differs from the module; ${DETAIL[$mm]}"
  fi
  rm -rf "$out"
}

run_cpp_tests() {
  local venv="$1" logfile rc
  logfile="$(mktemp)"
  log "C++ unit tests (cmake $("$venv/bin/cmake" --version | head -n1 | awk '{print $3}'), Python $venv/bin/python)"
  set +e
  (
    set -e
    export PATH="$venv/bin:$BASE_PATH"
    cmake -S "$REPO" -B "$REPO/build/cpp" -DKV_ITER_BUILD_TESTS=ON -DPython_EXECUTABLE="$venv/bin/python"
    cmake --build "$REPO/build/cpp" -j "$(nproc)"
    ctest --test-dir "$REPO/build/cpp" --output-on-failure
  ) 2>&1 | tee "$logfile"
  rc=${PIPESTATUS[0]}
  set -e
  tally "$logfile" ctest
  CPP_COUNTS="$TALLY"
  # A failed build or a crash counts once in the total even with no test line.
  ((rc != 0 && TALLY_FAILED == 0)) && TOTAL_FAILED=$((TOTAL_FAILED + 1))
  if ((rc == 0)); then CPP_STATUS=passed; else CPP_STATUS=failed; fi
  rm -f "$logfile"
}

# The suite under Debian's debug interpreter with the refleak hunt, and under
# ASan+UBSan: each its own script, its pytest summary lines added to the totals.
declare -A EXTRA_STATUS EXTRA_DETAIL
EXTRA_RUNS=(debug-refleaks sanitizers)
run_instrumented() {
  local name="$1" logfile rc line p=0 f=0 s=0 n
  shift
  logfile="$(mktemp)"
  log "$name: scripts/run-$name.sh"
  set +e
  bash "$REPO/scripts/run-$name.sh" "$@" 2>&1 | tee "$logfile"
  rc=${PIPESTATUS[0]}
  set -e
  while IFS= read -r line; do
    n="$(grep -oE '[0-9]+ passed' <<<"$line" | grep -oE '[0-9]+' || true)"; p=$((p + ${n:-0}))
    n="$(grep -oE '[0-9]+ (failed|errors?)' <<<"$line" | grep -oE '[0-9]+' | paste -sd+ - || true)"; f=$((f + ${n:-0}))
    n="$(grep -oE '[0-9]+ skipped' <<<"$line" | grep -oE '[0-9]+' || true)"; s=$((s + ${n:-0}))
  done < <(grep -E '^(=+ )?[0-9]+ (passed|failed|skipped|errors?).* in [0-9.]+s' "$logfile" || true)
  # A run that failed without a failed test (a build, a crash, a sanitizer report) counts once.
  ((rc != 0 && f == 0)) && f=1
  TOTAL_PASSED=$((TOTAL_PASSED + p)) TOTAL_FAILED=$((TOTAL_FAILED + f)) TOTAL_SKIPPED=$((TOTAL_SKIPPED + s))
  if ((rc == 0)); then EXTRA_STATUS[$name]=passed; else EXTRA_STATUS[$name]=failed; fi
  EXTRA_DETAIL[$name]="$p passed, $f failed, $s skipped ($(tail -n1 "$logfile" | cut -c1-80))"
  rm -f "$logfile"
}

# ---------------------------------------------------------------- main
main() {
  local versions version mm py failed=0 cpp_venv=""
  versions="$(selected_pythons)" || exit 2
  BASE_PATH="$PATH"
  CPP_STATUS="not run" CPP_COUNTS=""

  ensure_debian_packages

  for version in $versions; do
    mm="$(minor_of "$version")"
    CLASSIC[$mm]="-" COUNTS[$mm]=""
    if ! py="$(find_python "$version")"; then
      STATUS[$mm]="not testable" DETAIL[$mm]="CPython $mm not found on this machine (pyenv $version)"
      log "py$mm: ${DETAIL[$mm]}; skipped"
      continue
    fi
    if setup_venv "$version" "$py"; then
      [[ -z "$cpp_venv" ]] && cpp_venv="$REPO/.venv/py$mm"  # the oldest one, 3.8 normally
      run_pytest "$version" "$@"
    fi
    export PATH="$BASE_PATH"
  done

  if [[ -n "${KV_ITER_SKIP_CPP:-}" ]]; then
    CPP_STATUS="skipped" CPP_COUNTS="KV_ITER_SKIP_CPP is set"
  elif [[ -n "$cpp_venv" ]]; then
    run_cpp_tests "$cpp_venv"
  else
    CPP_STATUS="not testable" CPP_COUNTS="no usable venv"
  fi

  local extra
  for extra in "${EXTRA_RUNS[@]}"; do
    if [[ -n "${KV_ITER_SKIP_INSTRUMENTED:-}" ]]; then
      EXTRA_STATUS[$extra]=skipped EXTRA_DETAIL[$extra]="KV_ITER_SKIP_INSTRUMENTED is set"
    else
      run_instrumented "$extra" "$@"
    fi
  done

  printf '\n%-8s %-13s %-8s %s\n' "python" "result" "classic" "details"
  for version in $versions; do
    mm="$(minor_of "$version")"
    printf '%-8s %-13s %-8s %s\n' "$mm" "${STATUS[$mm]}" "${CLASSIC[$mm]}" "${DETAIL[$mm]}"
    case "${STATUS[$mm]}" in
      failed)
        failed=1
        # A setup or stub failure counts once in the total, like one failed test.
        [[ "${FAILS[$mm]:-0}" == 0 ]] && TOTAL_FAILED=$((TOTAL_FAILED + 1))
        ;;
      "not testable")
        if [[ "$mm" == 3.8 ]]; then failed=1 TOTAL_FAILED=$((TOTAL_FAILED + 1)); fi
        ;;
    esac
  done
  printf '%-8s %-13s %-8s %s\n' "C++" "$CPP_STATUS" "-" "$CPP_COUNTS"
  if [[ "$CPP_STATUS" == "not testable" ]]; then failed=1 TOTAL_FAILED=$((TOTAL_FAILED + 1)); fi
  if [[ "$CPP_STATUS" == failed ]]; then failed=1; fi
  for extra in "${EXTRA_RUNS[@]}"; do
    printf '%-8s %-13s %-8s %s\n' "$extra" "${EXTRA_STATUS[$extra]}" "-" "${EXTRA_DETAIL[$extra]}"
    if [[ "${EXTRA_STATUS[$extra]}" == failed ]]; then failed=1; fi
  done

  if ((failed)); then
    echo "FAILED: see the table above"
  fi
  # Last line, in the "N passed, N failed" form CI reads: all suites added up.
  echo "total: $TOTAL_PASSED passed, $TOTAL_FAILED failed, $TOTAL_SKIPPED skipped"
  return "$failed"
}

# On one line with main, so that bash never reads this file again after main
# starts: editing the script during a run cannot break it.
main "$@"; exit $?
