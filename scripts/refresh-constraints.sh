#!/usr/bin/env bash
# Regenerates constraints/py<major.minor>.txt: installs requirements/*.txt unpinned
# into a throwaway venv per interpreter and pip-freezes it.  Run it by hand when a
# pin should move; scripts/run-tests.sh then installs exactly these versions.
#   KV_ITER_PYTHONS="3.8 3.13" scripts/refresh-constraints.sh   # only some
set -euo pipefail

REPO="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# shellcheck source=scripts/pythons.sh
source "$REPO/scripts/pythons.sh"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

refresh_one() {
  local version="$1" py="$2" mm venv out
  mm="$(minor_of "$version")"
  venv="$work/py$mm"
  out="$REPO/constraints/py$mm.txt"
  "$py" -m venv "$venv"
  "$venv/bin/python" -m pip install -q -U -r "$REPO/requirements/test.txt" -r "$REPO/requirements/build.txt"
  if ! "$venv/bin/python" -m pip install -q --no-binary leveldb -r "$REPO/requirements/classic.txt" \
      >"$work/classic-$mm.log" 2>&1; then
    echo "py$mm: classic leveldb does not build here; not pinned"
  fi
  {
    echo "# pip freeze of requirements/{test,build,classic}.txt on CPython $version;"
    echo "# regenerate with scripts/refresh-constraints.sh"
    # --all keeps setuptools/wheel (they build the classic sdist); pip itself
    # stays the venv's own, and the project is never pinned.
    "$venv/bin/python" -m pip freeze --all | grep -viE '^(pip|lib[-_]zad[-_]kv[-_]iter)(==| @)' | LC_ALL=C sort -f
  } >"$out"
  echo "py$mm: wrote ${out#"$REPO/"} ($(grep -vc '^#' "$out") pins)"
}

for version in $(selected_pythons); do
  if py="$(find_python "$version")"; then
    refresh_one "$version" "$py"
  else
    echo "py$(minor_of "$version"): CPython $version not found, constraints left as they are"
  fi
done
