#!/usr/bin/env bash
# Installs the Debian packages named that are missing (what nox cannot do):
#   scripts/bootstrap-debian.sh PACKAGE...
# noxfile.py calls it with what each session needs; apt-get update runs once, first.
# Sessions that run side by side take turns here: apt and dpkg allow one client at a time, and
# what an earlier turn installed is not asked for again.
set -euo pipefail
missing_packages() {
  missing=()
  for pkg in "$@"; do
    dpkg-query -W -f='${db:Status-Abbrev}' "$pkg" 2>/dev/null | grep -q '^ii' || missing+=("$pkg")
  done
}
missing_packages "$@"
((${#missing[@]} == 0)) && exit 0
exec 9>>"${TMPDIR:-/tmp}/kv-iter-apt.lock"
flock 9
missing_packages "$@"
((${#missing[@]} == 0)) && exit 0
sudo=()
if ((EUID != 0)); then
  command -v sudo >/dev/null 2>&1 || { echo "need root to install: ${missing[*]}" >&2; exit 1; }
  sudo=(sudo)
fi
echo "apt-get install ${missing[*]}"
"${sudo[@]}" apt-get update -q
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
