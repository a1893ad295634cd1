#!/usr/bin/env bash
# Builds LevelDB and snappy as static, position-independent archives with hidden symbols, from
# Debian's source packages, inside a root made by scripts/debian-root.sh:
#   scripts/static-leveldb.sh ROOT
# The wheels link them into the native LevelDB handle.  The source packages come from Debian's
# archive (apt-get source, with a deb-src line for SOURCE_SUITE on the root's mirror), and every
# file of them must match scripts/static-leveldb.sha256 before it is unpacked.  The prefix is /opt/kv-iter-leveldb/KEY
# in the root, KEY a digest of this script and the pins: it is built once per key, and its path in
# the root is the one line this script prints.
set -euo pipefail
(($# == 1)) || { echo "usage: $0 ROOT" >&2; exit 2; }
root=$(realpath "$1")
here=$(dirname "$(realpath "${BASH_SOURCE[0]}")")
pins="$here/static-leveldb.sha256"
key=$(cat "${BASH_SOURCE[0]}" "$pins" | sha256sum | cut -c1-16)
prefix=/opt/kv-iter-leveldb/$key
stamp="$root$prefix/.kv-iter-static"
# bookworm's LevelDB 1.23 and snappy 1.1.9, built by the root's older compiler against its older
# glibc (what the wheels may need); the mirror no longer serves bullseye's own source files.
SOURCE_SUITE=bookworm

if [[ ! -f $stamp ]]; then
  # One builder at a time: sessions side by side that want the same prefix wait for the first.
  mkdir -p "$root/opt/kv-iter-leveldb"
  exec 9>>"$root/opt/kv-iter-leveldb/.lock"
  flock 9
fi
if [[ ! -f $stamp ]]; then
  bash "$here/in-debian-root.sh" "$root" rm -rf "$prefix" "$prefix.build"
  mkdir -p "$root$prefix.build"
  cp "$pins" "$root$prefix.build/sources.sha256"
  # Each package's version, as its pinned .dsc names it.
  versions=$(sed -n 's/^[0-9a-f]\{64\}  \([a-z0-9]*\)_\([^_]*\)\.dsc$/\1=\2/p' "$pins")
  # shellcheck disable=SC2086  # one argument per package
  bash "$here/in-debian-root.sh" "$root" bash -euo pipefail -c '
    prefix=$1 suite=$2; shift 2
    cd "$prefix.build"
    sed -n "s/^deb \([^ ]*\) .*/deb-src \1 $suite main/p" /etc/apt/sources.list | head -1 \
      >/etc/apt/sources.list.d/kv-iter-sources.list
    apt-get -q -o Acquire::Check-Valid-Until=false update >/dev/null
    apt-get -q source --download-only "$@" >/dev/null
    sha256sum --strict -c sources.sha256 >&2
    ls *.dsc | xargs -n1 dpkg-source -q -x >&2
    jobs=$(nproc)
    common=(-DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR=lib
            -DBUILD_SHARED_LIBS=OFF -DCMAKE_POSITION_INDEPENDENT_CODE=ON
            -DCMAKE_CXX_VISIBILITY_PRESET=hidden -DCMAKE_VISIBILITY_INLINES_HIDDEN=ON)
    cmake -S snappy-*/ -B snappy-build "${common[@]}" -DSNAPPY_BUILD_TESTS=OFF -DSNAPPY_BUILD_BENCHMARKS=OFF >&2
    make -C snappy-build -j"$jobs" install >&2
    # Its check links a C program against the C++ archive, which cannot succeed: snappy is there.
    cmake -S leveldb-*/ -B leveldb-build "${common[@]}" -DHAVE_SNAPPY=ON -DCMAKE_CXX_FLAGS="-I$prefix/include" \
      -DCMAKE_EXE_LINKER_FLAGS="-L$prefix/lib" -DLEVELDB_BUILD_TESTS=OFF -DLEVELDB_BUILD_BENCHMARKS=OFF >&2
    make -C leveldb-build -j"$jobs" install >&2
    grep -q "^#define HAVE_SNAPPY 1" leveldb-build/include/port/port_config.h || {
      echo "LevelDB was configured without snappy" >&2; exit 1; }
  ' build "$prefix" "$SOURCE_SUITE" $versions
  bash "$here/in-debian-root.sh" "$root" rm -rf "$prefix.build"
  printf '%s' "$key" >"$stamp"
fi
echo "$prefix"
