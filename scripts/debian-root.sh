#!/usr/bin/env bash
# Makes a Debian root file system with debootstrap, once:
#   scripts/debian-root.sh SUITE DIR PACKAGE...
# A package ending in "?" is installed only when the suite has it.  The packages come from the
# Debian mirror that this machine's own apt sources name.  The finished tree carries a marker,
# written last, holding the suite and the package list: a second run with the same list does
# nothing, and a tree without it (a run killed half-way) or with another list is made anew.
# KV_ITER_ROOT_ARCH=arm64 makes a tree of that architecture (its programs then run through
# binfmt_misc and qemu-user-static).  Commands run in the tree through scripts/in-debian-root.sh.
set -euo pipefail
(($# >= 2)) || { echo "usage: $0 SUITE DIR [PACKAGE...]" >&2; exit 2; }
suite=$1
dir=$(realpath -m "$2")
shift 2
here=$(dirname "$(realpath "${BASH_SOURCE[0]}")")
marker="$dir/.kv-iter-root"
arch=${KV_ITER_ROOT_ARCH:-}
key="${arch:+$arch }$suite $*"
if [[ -f $marker && "$(<"$marker")" == "$key" ]]; then
  exit 0
fi
# One maker at a time per tree: sessions side by side that want the same root wait for the first.
mkdir -p "$(dirname "$dir")"
exec 9>>"$dir.lock"
flock 9
if [[ -f $marker && "$(<"$marker")" == "$key" ]]; then
  exit 0
fi

required=() optional=()
for pkg in "$@"; do
  if [[ $pkg == *\? ]]; then optional+=("${pkg%\?}"); else required+=("$pkg"); fi
done

# The machine's Debian mirror: the first archive (not security) URI of its apt sources, deb822
# files or one-line ones.
mirror=$(python3 - <<'EOF'
import glob, re
uris = []
for path in sorted(glob.glob("/etc/apt/sources.list.d/*.sources")):
    for stanza in re.split(r"\n\s*\n", open(path).read()):
        fields = dict(re.findall(r"^([A-Za-z-]+):\s*(.*)$", stanza, re.M))
        if "deb" in fields.get("Types", "").split() and fields.get("Enabled", "yes") != "no":
            uris += [(u, fields.get("Suites", "")) for u in fields.get("URIs", "").split()]
for path in ["/etc/apt/sources.list"] + sorted(glob.glob("/etc/apt/sources.list.d/*.list")):
    try:
        lines = open(path).read().splitlines()
    except OSError:
        continue
    for line in lines:
        m = re.match(r"\s*deb\s+(?:\[[^]]*\]\s+)?(\S+)\s+(\S+)", line)
        if m:
            uris.append(m.groups())
for uri, suites in uris:
    # The main archive carries the release's plain code name (bookworm, not bookworm-security).
    if "security" not in uri and any("-" not in s and "/" not in s for s in suites.split()):
        print(uri.rstrip("/"))
        break
EOF
)
[[ -n $mirror ]] || { echo "no Debian archive among this machine's apt sources" >&2; exit 1; }

command -v debootstrap >/dev/null 2>&1 || PATH=$PATH:/usr/sbin
command -v debootstrap >/dev/null 2>&1 || bash "$here/bootstrap-debian.sh" debootstrap
command -v debootstrap >/dev/null 2>&1 || PATH=$PATH:/usr/sbin

# Whatever a killed run left mounted in the tree comes off before the tree is removed, and
# rm stays on this file system, so that nothing outside the tree can be reached through it.
unmount_under() {
  findmnt -rn -o TARGET | awk -v d="$1" 'index($0, d "/") == 1' | sort -r | while read -r m; do
    umount -l "$m" || true
  done
}
unmount_under "$dir"
rm -rf --one-file-system "$dir"
mkdir -p "$dir"

echo "debootstrap $suite into $dir: ${required[*]}"
include=$(IFS=,; echo "${required[*]}")
debootstrap --variant=minbase ${arch:+--arch="$arch"} ${include:+--include="$include"} "$suite" "$dir" "$mirror"
unmount_under "$dir"

if ((${#optional[@]})); then
  # in-debian-root.sh refuses a tree without the marker; this one is not finished yet.
  KV_ITER_ROOT_UNFINISHED=1 bash "$here/in-debian-root.sh" "$dir" sh -ec '
    apt-get -q -o Acquire::Check-Valid-Until=false update
    for pkg in "$@"; do
      if apt-cache show "$pkg" >/dev/null 2>&1; then
        DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "$pkg"
      else
        echo "$pkg: not in this suite, left out"
      fi
    done' sh "${optional[@]}"
fi
KV_ITER_ROOT_UNFINISHED=1 bash "$here/in-debian-root.sh" "$dir" apt-get clean
unmount_under "$dir"
printf '%s' "$key" >"$marker"
echo "Debian $suite root ready in $dir"
