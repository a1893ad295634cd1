#!/usr/bin/env bash
# The per-row benchmark, from any directory:
#   scripts/run-bench.sh [--quick] [other bench/bench_scans.py options...]
# For each interpreter (CPython 3.8, 3.11, 3.12 and 3.13 unless KV_ITER_PYTHONS says
# otherwise): a venv at .venv/bench-py<major.minor> with plyvel and, where it
# builds, the classic leveldb binding (pinned by constraints/py<major.minor>.txt
# when that file exists), the project installed from this checkout (rebuilt on
# every run, so the figures are those of the C++ as it is now), then
# bench/bench_scans.py run from outside the checkout.
# Environment:
#   KV_ITER_PYTHONS="3.8 3.12"   other interpreters (see scripts/pythons.sh)
#   KV_BENCH_NO_REBUILD=1        keep the package already in the venv
# Exits non-zero if an interpreter could not be set up or its run failed; a
# goal that is missed is printed as MISS but does not fail the run.
set -euo pipefail

REPO="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# shellcheck source=scripts/pythons.sh
source "$REPO/scripts/pythons.sh"
KV_ITER_PYTHONS="${KV_ITER_PYTHONS:-3.8 3.11 3.12 3.13}"

log() { printf '\n==> %s\n' "$*" >&2; }

# Creates or reuses .venv/bench-py<mm> and installs what the benchmark needs.
# Called in an `if`, where errexit is off, so every step checks for itself.
setup_venv() {
  local version="$1" py="$2" mm venv cons want have stamp pins=()
  mm="$(minor_of "$version")"
  venv="$REPO/.venv/bench-py$mm"
  cons="$REPO/constraints/py$mm.txt"

  want="$("$py" -c 'import sys; print(sys.version.split()[0])')" || return 1
  have="$("$venv/bin/python" -c 'import sys; print(sys.version.split()[0])' 2>/dev/null || true)"
  if [[ "$have" != "$want" ]]; then
    log "py$mm: creating ${venv#"$REPO/"} from $py"
    rm -rf "$venv"
    "$py" -m venv "$venv" || return 1
  fi
  export PIP_DISABLE_PIP_VERSION_CHECK=1
  if [[ -f "$cons" ]]; then
    # Also pins pip's isolated build environments (the project's and leveldb's).
    pins=(-c "$cons")
    export PIP_CONSTRAINT="$cons" PIP_BUILD_CONSTRAINT="$cons"
  else
    log "py$mm: no constraints/py$mm.txt; installing unpinned"
    unset PIP_CONSTRAINT PIP_BUILD_CONSTRAINT
  fi
  export PATH="$venv/bin:$BASE_PATH"

  if ! "$venv/bin/python" -c 'import plyvel' 2>/dev/null; then
    log "py$mm: pip install plyvel"
    "$venv/bin/python" -m pip install -q "${pins[@]}" plyvel || return 1
  fi
  # The classic binding is measured where it builds (not on 3.12+); a failed
  # build is remembered so that reruns do not spend a minute on it again.
  local marker="$venv/.classic-leveldb-failed" clog="$venv/classic-leveldb-build.log"
  stamp="$( (cat "$cons" 2>/dev/null || true) | sha1sum)"
  if ! "$venv/bin/python" -c 'import leveldb' 2>/dev/null \
      && [[ ! -f "$marker" || "$(cat "$marker")" != "$stamp" ]]; then
    log "py$mm: pip install leveldb (the classic binding, from its sdist)"
    if "$venv/bin/python" -m pip install -q "${pins[@]}" --no-binary leveldb \
        -r "$REPO/requirements/classic.txt" >"$clog" 2>&1; then
      rm -f "$marker"
    else
      echo "$stamp" >"$marker"
      log "py$mm: the classic leveldb does not build here (see $clog); its cases are skipped"
    fi
  fi
  if [[ -z "${KV_BENCH_NO_REBUILD:-}" ]] || ! "$venv/bin/python" -c 'import lib_zad.kv_iter' 2>/dev/null; then
    log "py$mm: pip install $REPO"
    "$venv/bin/python" -m pip install -q --force-reinstall --no-deps "$REPO" || return 1
  fi
}

main() {
  local versions version mm py venv failed=0 workdir
  versions="$(selected_pythons)" || exit 2
  BASE_PATH="$PATH"
  # Run from an empty directory, so that the installed package is what is
  # measured, not the checkout's lib_zad/.
  workdir="$(mktemp -d)"
  trap 'rm -rf "$workdir"' EXIT
  for version in $versions; do
    mm="$(minor_of "$version")"
    if ! py="$(find_python "$version")"; then
      log "py$mm: CPython $version not found on this machine"
      failed=1
      continue
    fi
    if ! (setup_venv "$version" "$py"); then
      log "py$mm: setting up the venv failed"
      failed=1
      continue
    fi
    venv="$REPO/.venv/bench-py$mm"
    log "py$mm: bench/bench_scans.py $*"
    if ! (cd "$workdir" && "$venv/bin/python" "$REPO/bench/bench_scans.py" "$@"); then
      log "py$mm: the benchmark failed"
      failed=1
    fi
    log "py$mm: bench/bench_costs.py (construction, short scans, rows against plain Python)"
    if ! (cd "$workdir" && "$venv/bin/python" "$REPO/bench/bench_costs.py"); then
      log "py$mm: the cost benchmark failed"
      failed=1
    fi
  done
  exit "$failed"
}

main "$@"
