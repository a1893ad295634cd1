# Sourced by run-sanitizers.sh, run-valgrind.sh and run-debug-refleaks.sh: a venv
# per instrumented build, the test dependencies pinned as run-tests.sh pins them,
# the project built with extra CMake settings, and pytest run outside the checkout.
# shellcheck shell=bash

REPO="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# shellcheck source=scripts/pythons.sh
source "$REPO/scripts/pythons.sh"

# What the suite imports; mypy and the classic binding are not needed here.
INSTRUMENTED_TEST_DEPS=(pytest hypothesis plyvel psutil)

log() { printf '\n==> %s\n' "$*" >&2; }
die() { printf 'error: %s\n' "$*" >&2; exit 2; }

# Runs "$@" and prints how long it took, to stderr.
timed() {
  local start rc=0
  start=$(date +%s)
  "$@" || rc=$?
  log "$1 took $(($(date +%s) - start)) s"
  return "$rc"
}

# Prints the interpreter that KV_ITER_PYTHON names: a path to one, or a version
# that scripts/pythons.sh finds under pyenv ("3.8", "3.12.1").
resolve_python() {
  local want="${KV_ITER_PYTHON:-$1}" py
  if [[ "$want" == */* ]]; then
    [[ -x "$want" ]] || die "KV_ITER_PYTHON=$want is not an executable"
    echo "$want"
  elif py="$(find_python "$want")"; then
    echo "$py"
  else
    die "no CPython $want found (pyenv versions: ${KV_ITER_ALL_PYTHONS[*]})"
  fi
}

# "3.8" for the given interpreter.
python_minor() { "$1" -c 'import sys; print("%d.%d" % sys.version_info[:2])'; }

# Installs Debian packages that are missing (apt-get update once, first).
ensure_debian() {
  local pkg missing=()
  for pkg in "$@"; do
    dpkg-query -W -f='${db:Status-Abbrev}' "$pkg" 2>/dev/null | grep -q '^ii' || missing+=("$pkg")
  done
  ((${#missing[@]} == 0)) && return 0
  ((EUID == 0)) || die "need root to install: ${missing[*]}"
  log "apt-get install ${missing[*]}"
  apt-get update -q
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
}

# make_venv VENV PYTHON: (re)creates VENV from PYTHON unless it already runs that
# very interpreter, and installs the test dependencies, pinned by
# constraints/py<major.minor>.txt when that file exists.
# fresh_venv VENV PYTHON: (re)creates VENV from PYTHON unless it already runs that very
# interpreter.
fresh_venv() {
  local venv="$1" py="$2" want have
  want="$("$py" -c 'import sys; print(sys.version, sys.abiflags)')"
  have="$("$venv/bin/python" -c 'import sys; print(sys.version, sys.abiflags)' 2>/dev/null || true)"
  if [[ "$have" != "$want" ]]; then
    log "creating $venv from $py"
    rm -rf "$venv"
    "$py" -m venv "$venv"
  fi
  export PIP_DISABLE_PIP_VERSION_CHECK=1
}

make_venv() {
  local venv="$1" py="$2" mm cons
  mm="$(python_minor "$py")"
  cons="$REPO/constraints/py$mm.txt"
  fresh_venv "$venv" "$py"
  local pins=()
  if [[ -f "$cons" ]]; then
    # Pins pip's isolated build environment too, as run-tests.sh does.
    export PIP_CONSTRAINT="$cons" PIP_BUILD_CONSTRAINT="$cons"
    pins=(-c "$cons")
  else
    log "no constraints/py$mm.txt: test dependencies unpinned"
  fi
  "$venv/bin/python" -m pip install -q "${pins[@]}" "${INSTRUMENTED_TEST_DEPS[@]}"
}

# build_module VENV CMAKE_SETTING...: builds and installs this checkout into VENV,
# each argument passed as --config-settings=cmake.<argument>.
build_module() {
  local venv="$1" s settings=()
  shift
  for s in "$@"; do settings+=("--config-settings=cmake.$s"); done
  log "pip install $REPO ${settings[*]}"
  # --force-reinstall: the version never changes while the C++ does.
  "$venv/bin/python" -m pip install -q --force-reinstall --no-deps "${settings[@]}" "$REPO"
}

# installed_module VENV [NAME=VALUE...]: the path of the installed extension,
# imported from outside the checkout with those variables set.
installed_module() {
  local venv="$1" where
  shift
  where="$(cd / && env "$@" "$venv/bin/python" -c 'import lib_zad.kv_iter as m; print(m.__file__)')" || return 1
  case "$where" in
    "$REPO"/lib_zad/*) die "imported the source tree ($where), not the installed package" ;;
  esac
  echo "$where"
}

# Under valgrind or a sanitizer, timings mean nothing: no Hypothesis deadlines,
# no too_slow health check (scripts/pytest_instrumented.py).
INSTRUMENTED_PYTEST_ARGS=(-p no:cacheprovider -p pytest_instrumented)
export PYTHONPATH="$REPO/scripts${PYTHONPATH:+:$PYTHONPATH}"
