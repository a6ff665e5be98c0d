#!/usr/bin/env bash
# Compile check of kestrun_hook.ko and kestrun.ko for 32-bit ARM (Debian's armmp kernels).
#
#   kbuild_cross.sh fetch OUTDIR        the armmp kernel headers, each kernel's Kbuild helpers
#                                       (amd64) and common headers, downloaded with apt-get from
#                                       a private sources list (the machine's own apt set-up is
#                                       left alone) and unpacked below OUTDIR/kernels/VERSION/;
#                                       a kernel that cannot be reached gets a "skip" file with
#                                       the reason instead. Kernels already unpacked are kept.
#   kbuild_cross.sh test OUTDIR VERSION copies kestrun/ to OUTDIR/src-VERSION/ (Kbuild writes
#                                       next to the sources, and the source folders are not
#                                       ours to write) and builds both modules with
#                                       ARCH=arm W=1; any compiler or modpost warning fails.
#                                       Also compiles the shared uapi header as ARM user space.
#                                       Exits 77 (skipped) when the kernel could not be fetched.
#
# VERSION is 6.1 (Debian 12) or 5.10 (Debian 11, the appliance's kernel line).
set -euo pipefail

top=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
cross=arm-linux-gnueabihf-
keyring=/usr/share/keyrings/debian-archive-keyring.gpg

die() { echo "kbuild_cross.sh: $*" >&2; exit 1; }

# The suites that carry a kernel line, tried in order until one has its armmp headers.
suites_of() {
  case $1 in
    6.1) echo "http://deb.debian.org/debian|bookworm http://deb.debian.org/debian-security|bookworm-security" ;;
    5.10) echo "http://deb.debian.org/debian|bullseye http://deb.debian.org/debian-security|bullseye-security"
          echo "http://archive.debian.org/debian|bullseye http://archive.debian.org/debian-security|bullseye-security" ;;
    *) die "unknown kernel version $1" ;;
  esac
}

# apt_opts DIR: APT_OPTS, the options that keep apt's sources, state and cache all below DIR.
apt_opts() {
  local d=$1
  APT_OPTS=(-o "Dir::Etc::SourceList=$d/sources.list" -o "Dir::Etc::SourceParts=$d/sources.list.d"
            -o "Dir::Etc::Preferences=$d/preferences" -o "Dir::Etc::PreferencesParts=$d/preferences.d"
            -o "Dir::State=$d/state" -o "Dir::State::status=$d/state/status" -o "Dir::Cache=$d/cache"
            -o "APT::Architecture=amd64" -o "APT::Architectures::=amd64" -o "APT::Architectures::=armhf"
            -o "Acquire::Languages=none" -o "Acquire::Retries=1" -o "Acquire::http::Timeout=20"
            -o "APT::Sandbox::User=root" -o "Debug::NoLocking=1")
}

# fetch_kernel OUT VERSION: 0 with OUT/kernels/VERSION/kdir written, else 1 with .../skip.
fetch_kernel() {
  local out=$1 ver=$2 kd=$1/kernels/$2 apt=$1/apt-$2 line uri suite hdr common kbuild pkgver deb
  if [ -f "$kd/kdir" ] && [ -f "$(cat "$kd/kdir")/Makefile" ]; then return 0; fi
  rm -rf "$kd" "$apt"
  mkdir -p "$kd"
  while read -r line; do
    rm -rf "$apt"
    mkdir -p "$apt/sources.list.d" "$apt/preferences.d" "$apt/state/lists/partial" "$apt/cache/archives/partial"
    : >"$apt/state/status"
    : >"$apt/sources.list"
    for uri in $line; do
      suite=${uri#*|}
      echo "deb [arch=amd64,armhf signed-by=$keyring] ${uri%|*} $suite main" >>"$apt/sources.list"
    done
    apt_opts "$apt"
    echo "kbuild_cross.sh: $ver: apt-get update from ${line//|/ }"
    echo "  tried ${line//|/ }" >>"$kd/tried"
    # A suite that is missing (or lacks armhf) leaves an error; what was reached is still used.
    apt-get "${APT_OPTS[@]}" -qq update >"$apt/update.log" 2>&1 || true
    sed -n 's/^[EW]: \(Failed to fetch\|The repository\)/  \1/p' "$apt/update.log" >>"$kd/tried"
    # The newest armmp headers of this kernel line.
    pkgver=$(apt-cache "${APT_OPTS[@]}" madison linux-headers-armmp:armhf 2>/dev/null |
             awk -F'|' -v v="$ver." '{ gsub(/ /, "", $2) } index($2, v) == 1 { print $2; exit }')
    [ -n "$pkgver" ] && break
  done < <(suites_of "$ver")
  if [ -z "$pkgver" ]; then
    { echo "no linux-headers-armmp $ver.* reachable through apt"; cat "$kd/tried"; } >"$kd/skip"
    rm -rf "$apt"
    return 1
  fi
  hdr=$(apt-cache "${APT_OPTS[@]}" show "linux-headers-armmp:armhf=$pkgver" |
        sed -n 's/^Depends: \(linux-headers-[^ ,]*-armmp\).*/\1/p' | head -1)
  [ -n "$hdr" ] || die "$ver: cannot tell which headers linux-headers-armmp $pkgver stands for"
  common=${hdr%-armmp}-common
  kbuild=linux-kbuild-$ver
  echo "kbuild_cross.sh: $ver: downloading $hdr $common $kbuild ($pkgver)"
  (cd "$apt/cache/archives" &&
   apt-get "${APT_OPTS[@]}" -qq download "$hdr:armhf=$pkgver" "$common:all=$pkgver" "$kbuild:amd64=$pkgver") ||
    { echo "download of $hdr $common $kbuild $pkgver failed" >"$kd/skip"; return 1; }
  for deb in "$apt"/cache/archives/*.deb; do
    dpkg-deb -x "$deb" "$kd/root"
  done
  [ -f "$kd/root/usr/src/$hdr/Makefile" ] || die "$ver: $hdr has no Makefile"
  # The flavour's Makefile includes the common tree by its installed path: point it here.
  sed -i "s|^include /usr/src/|include $kd/root/usr/src/|" "$kd/root/usr/src/$hdr/Makefile"
  echo "$kd/root/usr/src/$hdr" >"$kd/kdir"
  rm -rf "$apt"
}

cmd_fetch() {
  local out=$1 ver
  mkdir -p "$out"
  command -v "${cross}gcc" >/dev/null || die "no ${cross}gcc (Debian's gcc-arm-linux-gnueabihf)"
  for ver in 6.1 5.10; do
    if fetch_kernel "$out" "$ver"; then
      echo "kbuild_cross.sh: $ver: $(cat "$out/kernels/$ver/kdir")"
    else
      echo "kbuild_cross.sh: $ver: skipped: $(head -1 "$out/kernels/$ver/skip")"
    fi
  done
}

# The compiler: the one the kernel names (e.g. gcc-12) when this machine has it, else the
# cross compiler there is (Debian 12 has no gcc-10 for the Debian 11 kernel).
kernel_cc() {
  local want
  want=$(sed -n 's/^CC = .*(CROSS_COMPILE)\(gcc[-0-9]*\)$/\1/p' "$1/.kernelvariables" 2>/dev/null)
  if [ -n "$want" ] && command -v "$cross$want" >/dev/null; then echo "$cross$want"; else echo "${cross}gcc"; fi
}

# build_module KDIR DIR [make args...]: ARM Kbuild at W=1; any compiler or modpost warning fails.
build_module() {
  local kdir=$1 dir=$2 log rc=0
  shift 2
  log=$(make -C "$kdir" M="$dir" ARCH=arm CROSS_COMPILE=$cross CC="$(kernel_cc "$kdir")" W=1 -j "$(nproc)" \
        "$@" modules 2>&1) || rc=$?
  printf '%s\n' "$log"
  [ $rc -eq 0 ] || die "module build failed in $dir"
  if grep -qiE '(^|[^[:alnum:]_])warning:' <<<"$log"; then
    die "module build in $dir printed warnings"
  fi
}

cmd_test() {
  local out=$1 ver=$2 kd=$1/kernels/$2 kdir src
  if [ -f "$kd/skip" ]; then
    echo "kbuild_cross.sh: Linux $ver for ARM not checked: $(cat "$kd/skip")"
    exit 77
  fi
  [ -f "$kd/kdir" ] || die "no headers for $ver: run kbuild_cross.sh fetch $out first"
  kdir=$(cat "$kd/kdir")
  src=$out/src-$ver
  # A fresh copy each time: every object is compiled (and warns) again.
  rm -rf "$src"
  mkdir -p "$src"
  # Sources only: objects in the source folders come and go with builds made there.
  (cd "$top/kestrun" && find . -type f \( -name '*.[ch]' -o -name Kbuild -o -name Makefile \) ! -name '*.mod.c' \
       -exec cp --parents -t "$src" {} +)
  # The shared header as an ARM voice application compiles it: its layout asserts hold there too.
  echo '#include "include/uapi/kestrun.h"' >"$src/uapi_check.c"
  "${cross}gcc" -std=gnu11 -Wall -Wextra -Werror -fsyntax-only "$src/uapi_check.c"
  "${cross}g++" -std=c++20 -Wall -Wextra -Werror -fsyntax-only -x c++ "$src/uapi_check.c"
  rm "$src/uapi_check.c"
  echo "kbuild_cross.sh: building for ARM with $(kernel_cc "$kdir") against $kdir"
  build_module "$kdir" "$src/hook"
  build_module "$kdir" "$src" KBUILD_EXTRA_SYMBOLS="$src/hook/Module.symvers"
  [ -f "$src/hook/kestrun_hook.ko" ] && [ -f "$src/kestrun.ko" ] || die "the build made no modules"
  echo "kbuild_cross.sh: Linux $ver ARM build of kestrun_hook.ko and kestrun.ko: no warnings"
}

case "${1:-}:${2:-}:${3:-}" in
  fetch:?*:) cmd_fetch "$(realpath -m "$2")" ;;
  test:?*:?*) cmd_test "$(realpath -m "$2")" "$3" ;;
  *) echo "usage: kbuild_cross.sh fetch OUTDIR | test OUTDIR 6.1|5.10" >&2; exit 2 ;;
esac
