# Sourced by run-tests.sh, refresh-constraints.sh and instrumented.sh: which CPythons, where, and test-path arguments.
# shellcheck shell=bash

KV_ITER_ALL_PYTHONS=(3.8.18 3.9.18 3.10.13 3.11.7 3.12.1 3.13.0)

# "3.10.13" -> "3.10"
minor_of() {
  local IFS=.
  # shellcheck disable=SC2086
  set -- $1
  echo "$1.$2"
}

# The versions to use: all, or those matching KV_ITER_PYTHONS ("3.8", "3.8 3.12",
# "3.8,3.12.1"; a major.minor matches its patch release in the list above).
selected_pythons() {
  local v w found
  if [[ -z "${KV_ITER_PYTHONS:-}" ]]; then
    printf '%s\n' "${KV_ITER_ALL_PYTHONS[@]}"
    return
  fi
  for w in ${KV_ITER_PYTHONS//,/ }; do
    found=""
    for v in "${KV_ITER_ALL_PYTHONS[@]}"; do
      if [[ "$w" == "$v" || "$w" == "$(minor_of "$v")" ]]; then
        echo "$v"
        found=1
      fi
    done
    if [[ -z "$found" ]]; then
      echo "KV_ITER_PYTHONS: '$w' is none of ${KV_ITER_ALL_PYTHONS[*]}" >&2
      return 1
    fi
  done
}

# Prints the interpreter for a version: the pyenv build of exactly that release,
# else another patch release of the same minor.  Fails if there is none.
find_python() {
  local version="$1" mm root cand
  mm="$(minor_of "$version")"
  root="${PYENV_ROOT:-}"
  if [[ -z "$root" ]] && command -v pyenv >/dev/null 2>&1; then
    root="$(pyenv root)"
  fi
  root="${root:-$HOME/.pyenv}"
  for cand in "$root/versions/$version/bin/python$mm" "$root"/versions/"$mm".*/bin/python"$mm"; do
    if [[ -x "$cand" ]] && "$cand" -c 'import venv' >/dev/null 2>&1; then
      echo "$cand"
      return 0
    fi
  done
  return 1
}

# pytest_args ARG...: sets PYTEST_ARGS to the arguments, with test paths (relative
# to the caller's directory or to the checkout, "::name" allowed) made absolute
# because pytest runs elsewhere; without any test path, the whole of tests/.
# PYTEST_NAMED_PATHS says whether there was one.
pytest_args() {
  local arg path rest found=""
  PYTEST_ARGS=()
  for arg in "$@"; do
    path="${arg%%::*}"
    rest="${arg#"$path"}"
    if [[ "$arg" != -* && -e "$path" ]]; then
      arg="$(cd "$(dirname "$path")" && pwd)/$(basename "$path")$rest" found=1
    elif [[ "$arg" != -* && "$path" != /* && -e "$REPO/$path" ]]; then
      arg="$REPO/$path$rest" found=1
    fi
    PYTEST_ARGS+=("$arg")
  done
  PYTEST_NAMED_PATHS="$found"
  [[ -n "$found" ]] || PYTEST_ARGS+=("$REPO/tests")
}
