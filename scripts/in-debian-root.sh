#!/usr/bin/env bash
# Runs a command inside a root file system made by scripts/debian-root.sh:
#   scripts/in-debian-root.sh DIR COMMAND [ARG...]
# The machine's resolver, pip configuration and CA bundle are copied in first (they may have
# changed since the tree was made).  Only proc is mounted, and unmounted again however the
# command ends: a bind mount of /dev would let a later rm -rf of the tree reach the host's.
# A working directory inside the tree stays the same directory in there; any other becomes /.
set -euo pipefail
(($# >= 2)) || { echo "usage: $0 DIR COMMAND [ARG...]" >&2; exit 2; }
root=$(realpath "$1")
shift
if [[ ! -f $root/.kv-iter-root && -z ${KV_ITER_ROOT_UNFINISHED:-} ]]; then
  echo "$root is no finished root (scripts/debian-root.sh makes one)" >&2
  exit 2
fi

# Commands side by side in one tree read these while another copies them in: a copy that is
# already the same is left alone, and a new one replaces the old in one rename.
copy_in() {  # copy_in PATH: the host's file or directory at the same place in the tree
  [[ -e $1 ]] || return 0
  if [[ -d $1 ]]; then
    diff -rq "$1" "$root$1" >/dev/null 2>&1 && return 0
  else
    cmp -s "$1" "$root$1" && return 0
  fi
  local tmp
  tmp="$(dirname "$root$1")/.kv-iter-copy.$$.$(basename "$1")"
  mkdir -p "$(dirname "$root$1")"
  rm -rf --one-file-system "$tmp"
  cp -rL "$1" "$tmp"
  [[ ! -d $1 ]] || rm -rf --one-file-system "$root$1"
  mv -T "$tmp" "$root$1"
}
copy_in /etc/resolv.conf
copy_in /etc/pip.conf
copy_in /etc/xdg/pip
copy_in /etc/ssl/certs/ca-certificates.crt

# A local wheel directory of the host's pip settings that the tree lacks would only be warned about.
if [[ -n ${PIP_FIND_LINKS:-} && $PIP_FIND_LINKS == /* && ! -e $root$PIP_FIND_LINKS ]]; then
  unset PIP_FIND_LINKS
fi

# Each run mounts its own proc (mounts stack), so runs side by side do not unmount each other's.
mount -t proc proc "$root/proc"
child=
cleanup() {
  [[ -z $child ]] || kill "$child" 2>/dev/null || true
  umount -l "$root/proc" || true
}
trap cleanup EXIT
trap 'exit 143' TERM HUP
trap 'exit 130' INT

inner=/
case $PWD/ in
  "$root"/*) inner=${PWD#"$root"} ;;
esac
# In the background, so that a signal reaches the traps at once; the command keeps stdin.
chroot "$root" /usr/bin/env PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
  sh -c 'cd "$1" && shift && exec "$@"' sh "${inner:-/}" "$@" <&0 &
child=$!
rc=0
wait "$child" || rc=$?
child=
exit "$rc"
