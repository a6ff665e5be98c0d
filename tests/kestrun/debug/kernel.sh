#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The debug kernel of the kestrun VM tests, built from Debian's linux-source-6.1.
#
#   kernel.sh build CACHEDIR   builds it unless CACHEDIR already holds it; prints its object
#                              tree (the KDIR that modules are built against)
#   kernel.sh path CACHEDIR    prints the object tree of the kernel built for the current
#                              source and configuration; fails when there is none
#
# `make tinyconfig`, then kernel.config (next to this script) merged over it and
# `make olddefconfig`; every line of kernel.config must hold in the result. The tree is
# cached in CACHEDIR/<source version>-<digest>, the digest covering kernel.config and the
# compiler's version (the modules must be built with the kernel's compiler); the unpacked
# source is shared by every configuration of one source version. A build is marked complete
# only at its end, so a killed build is started over, never used. Builds of other
# keys are removed. KDEBUG_JOBS: make's -j (default: every CPU).
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
fragment=$here/kernel.config
tarball=/usr/src/linux-source-6.1.tar.xz

die() { echo "kernel.sh: $*" >&2; exit 1; }

# KEY and SRCVER of the current source package, configuration and compiler.
cache_key() {
  SRCVER=$(dpkg-query -W -f='${Version}' linux-source-6.1 2>/dev/null) ||
    die "linux-source-6.1 is not installed"
  [ -f "$tarball" ] || die "no $tarball"
  local digest
  digest=$( { cat "$fragment"; gcc -dumpfullversion; } | sha256sum | cut -c1-16)
  KEY=$SRCVER-$digest
}

# unpack CACHE: CACHE/src-SRCVER, the source tree (shared by every configuration).
unpack() {
  local cache=$1 src=$1/src-$SRCVER
  SRC=$src
  [ -f "$src/.unpacked" ] && return 0
  rm -rf "$src" "$src.tmp"
  mkdir -p "$src.tmp"
  echo "kernel.sh: unpacking $tarball ($SRCVER)" >&2
  tar -C "$src.tmp" --strip-components=1 -xf "$tarball"
  touch "$src.tmp/.unpacked"
  mv "$src.tmp" "$src"
}

# check_config OBJ: every CONFIG_ line of the fragment holds in OBJ/.config.
check_config() {
  local obj=$1 key want got bad=0
  while IFS='=' read -r key want; do
    got=$(sed -n "s/^$key=//p" "$obj/.config")
    [ -n "$got" ] || got=n
    if [ "$got" != "$want" ]; then
      echo "kernel.sh: $key=$want does not hold after olddefconfig (it is $got)" >&2
      bad=1
    fi
  done < <(grep -E '^CONFIG_[A-Z0-9_]+=' "$fragment")
  [ $bad -eq 0 ] || die "kernel.config asks for options this kernel cannot have with it: mend the file"
}

cmd_build() {
  local cache=$1 obj d jobs=${KDEBUG_JOBS:-$(nproc)}
  cache_key
  obj=$cache/$KEY
  if [ -f "$obj/.complete" ]; then echo "$obj"; return 0; fi
  mkdir -p "$cache"
  (
    flock 9
    if [ -f "$obj/.complete" ]; then exit 0; fi
    unpack "$cache"
    # Built where it stays (the tree's files name its path); .complete marks it finished.
    rm -rf "$obj"
    mkdir -p "$obj"
    echo "kernel.sh: configuring $KEY" >&2
    make -s -C "$SRC" O="$obj" tinyconfig >/dev/null
    cat "$fragment" >>"$obj/.config"
    make -s -C "$SRC" O="$obj" olddefconfig >/dev/null 2>"$obj/olddefconfig.log" ||
      { cat "$obj/olddefconfig.log" >&2; die "olddefconfig failed"; }
    check_config "$obj"
    echo "kernel.sh: building $KEY with $jobs jobs (log in $obj/build.log)" >&2
    SECONDS=0
    if ! make -C "$SRC" O="$obj" -j "$jobs" all >"$obj/build.log" 2>&1; then
      tail -n 40 "$obj/build.log" >&2
      die "the kernel build failed (log in $obj/build.log)"
    fi
    echo "kernel.sh: built in ${SECONDS}s" >&2
    [ -f "$obj/arch/x86/boot/bzImage" ] && [ -f "$obj/Module.symvers" ] || die "no bzImage or Module.symvers"
    touch "$obj/.complete"
    # Other configurations and source versions are of no further use.
    for d in "$cache"/*; do
      case "$d" in "$obj"|"$SRC") ;; *) rm -rf "$d" ;; esac
    done
  ) 9>"$cache/.lock"
  [ -f "$obj/.complete" ] || die "no kernel in $obj"
  echo "$obj"
}

cmd_path() {
  local cache=$1
  cache_key
  [ -f "$cache/$KEY/.complete" ] || die "no debug kernel built for $KEY in $cache: build it first"
  echo "$cache/$KEY"
}

case "${1:-}:${2:-}" in
  build:?*) cmd_build "$(realpath -m "$2")" ;;
  path:?*) cmd_path "$(realpath -m "$2")" ;;
  *) echo "usage: kernel.sh build|path CACHEDIR" >&2; exit 2 ;;
esac
