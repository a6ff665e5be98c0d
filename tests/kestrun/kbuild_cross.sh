#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Compile check of kestrun_hook.ko and kestrun.ko for 32-bit ARM (Debian's armmp kernels).
#
#   kbuild_cross.sh fetch OUTDIR        the armmp kernel headers, each kernel's Kbuild helpers
#                                       (amd64) and common headers, and for 5.10 (the ARM VM's
#                                       kernel) the armmp kernel image of the same version with
#                                       its modules, downloaded with apt-get from a private
#                                       sources list and state (the machine's own apt set-up is
#                                       left alone; its mirrors are used) and unpacked below
#                                       OUTDIR/kernels/VERSION/ (kdir: the headers' tree; for
#                                       5.10 also image, modules and release: the vmlinuz, the
#                                       module tree with its index, the kernel's release, and
#                                       userland: a root with armhf BusyBox and iproute2); a
#                                       kernel that cannot be reached gets a "skip" file with
#                                       apt's reason instead. Kernels already unpacked are kept.
#   kbuild_cross.sh test OUTDIR VERSION copies kestrun/ to OUTDIR/src-VERSION/ (Kbuild writes
#                                       next to the sources, and the source folders are not
#                                       ours to write) and builds both modules with
#                                       ARCH=arm W=1; any compiler or modpost warning fails.
#                                       Also compiles the shared uapi header as ARM user space.
#                                       Exits 77 (skipped) when the kernel could not be fetched.
#   kbuild_cross.sh modules OUTDIR VERSION DEST
#                                       the same module build, into DEST/src/, with the two
#                                       modules copied to DEST/ (for the ARM VM); exits 77 the
#                                       same way.
#
# VERSION is 6.1 (Debian 12) or 5.10 (Debian 11, the appliance's kernel line).
set -euo pipefail

top=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
cross=arm-linux-gnueabihf-
keyring=/usr/share/keyrings/debian-archive-keyring.gpg

die() { echo "kbuild_cross.sh: $*" >&2; exit 1; }

# The Debian release of each kernel line.
codename_of() {
  case $1 in
    6.1) echo bookworm ;;
    5.10) echo bullseye ;;
    *) die "unknown kernel version $1" ;;
  esac
}

# machine_mirrors: ARCHIVE and SECURITY, the URIs of the Debian archive and of its security
# archive as this machine's apt sources name them (apt itself reads sources.list and the
# deb822 .sources files): the entries that carry the machine's own release and its -security
# suite. Another release is fetched from the same URIs under its own suite names.
machine_mirrors() {
  local codename target uri rel
  codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
  ARCHIVE=() SECURITY=()
  [ -n "$codename" ] || return 0
  while read -r target uri rel; do
    [ "$target" = deb ] || continue
    case $rel in
      "$codename") ARCHIVE+=("$uri") ;;
      "$codename-security") SECURITY+=("$uri") ;;
    esac
  done < <(apt-get indextargets --no-release-info --format '$(TARGET_OF) $(REPO_URI) $(RELEASE)' | sort -u)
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

# The kernel line whose image (and modules) is fetched as well: the appliance's, booted by the
# ARM VM tests.
image_line=5.10

# reached "SUITE ARCH": the private apt state holds that suite's package index for ARCH.
reached() {
  apt-get "${APT_OPTS[@]}" indextargets --format '$(RELEASE) $(ARCHITECTURE)' 'Created-By: Packages' |
    grep -qxF "$1"
}

# fetched KD VERSION: the kernel's files are all unpacked below KD.
fetched() {
  [ -f "$1/kdir" ] && [ -f "$(cat "$1/kdir")/Makefile" ] || return 1
  [ "$2" != "$image_line" ] || { [ -f "$1/image" ] && [ -f "$(cat "$1/image")" ] && [ -f "$1/userland" ]; }
}

# fetch_userland APTDIR ROOT: armhf BusyBox (static) and iproute2 with every armhf package it
# depends on (its libraries among them), from the suites of APTDIR, unpacked below ROOT; 1 with
# apt's output when that fails.
fetch_userland() {
  local apt=$1 root=$2 deb pkgs=(busybox-static:armhf)
  pkgs+=($(apt-cache "${APT_OPTS[@]}" depends --recurse --no-recommends --no-suggests --no-conflicts \
             --no-breaks --no-replaces --no-enhances iproute2:armhf | grep -E '^[^< ]+:armhf$' | sort -u))
  mkdir -p "$apt/userland"
  echo "kbuild_cross.sh: downloading ${pkgs[*]}"
  (cd "$apt/userland" && apt-get "${APT_OPTS[@]}" -q download "${pkgs[@]}") >"$apt/userland.log" 2>&1 || {
    echo "download of ${pkgs[*]} failed:"; grep -E '^(E|W|Err):' "$apt/userland.log"; return 1; }
  for deb in "$apt"/userland/*.deb; do
    dpkg-deb -x "$deb" "$root"
  done
}

# fetch_kernel OUT VERSION: 0 with OUT/kernels/VERSION/kdir (and for the image's line, image,
# release and modules) written, else 1 with .../skip saying why.
fetch_kernel() {
  local out=$1 ver=$2 kd=$1/kernels/$2 apt=$1/apt-$2 codename mine u hdr common kbuild pkgver deb rel
  local pkgs=()
  if fetched "$kd" "$ver"; then return 0; fi
  rm -rf "$kd" "$apt"
  mkdir -p "$kd" "$apt/sources.list.d" "$apt/preferences.d" "$apt/state/lists/partial" \
           "$apt/cache/archives/partial"
  : >"$apt/state/status"
  codename=$(codename_of "$ver")
  machine_mirrors
  if [ ${#ARCHIVE[@]} -eq 0 ]; then
    mine=$(. /etc/os-release && echo "${VERSION_CODENAME:-unknown}")
    echo "the machine's apt sources name no Debian archive (no deb entry for its release $mine)" >"$kd/skip"
    return 1
  fi
  for u in "${ARCHIVE[@]}"; do
    echo "deb [arch=amd64,armhf signed-by=$keyring] $u $codename main"
  done >"$apt/sources.list"
  for u in "${SECURITY[@]}"; do
    echo "deb [arch=amd64,armhf signed-by=$keyring] $u $codename-security main"
  done >>"$apt/sources.list"
  apt_opts "$apt"
  echo "kbuild_cross.sh: $ver: apt-get update of $codename${SECURITY:+ and $codename-security} from the machine's mirrors"
  apt-get "${APT_OPTS[@]}" -q update >"$apt/update.log" 2>&1 || true
  # The release's suite must answer for both architectures; its -security suite (the newer
  # kernels of a line) is used where it answers, and where it does not, apt's reason is kept.
  if ! reached "$codename amd64" || ! reached "$codename armhf"; then
    { echo "apt-get update of $codename failed:"
      grep -E '^(E|W|Err):' "$apt/update.log" || tail -5 "$apt/update.log"; } >"$kd/skip"
    return 1
  fi
  if [ ${#SECURITY[@]} -gt 0 ] && { ! reached "$codename-security amd64" || ! reached "$codename-security armhf"; }; then
    # An optional suite: a note, not apt's error line (its log stays in the kernel's folder).
    echo "note: $codename-security is not on this machine's mirror; $codename's packages are used" >"$kd/notes"
    cp "$apt/update.log" "$kd/apt-update.log"
    sed 's/^/kbuild_cross.sh: '"$ver"': /' "$kd/notes"
  fi
  # The newest armmp headers of this kernel line.
  pkgver=$(apt-cache "${APT_OPTS[@]}" madison linux-headers-armmp:armhf 2>/dev/null |
           awk -F'|' -v v="$ver." '{ gsub(/ /, "", $2) } index($2, v) == 1 { print $2; exit }')
  if [ -z "$pkgver" ]; then
    echo "no linux-headers-armmp $ver.* in $codename${SECURITY:+ or $codename-security}" >"$kd/skip"
    return 1
  fi
  hdr=$(apt-cache "${APT_OPTS[@]}" show "linux-headers-armmp:armhf=$pkgver" |
        sed -n 's/^Depends: \(linux-headers-[^ ,]*-armmp\).*/\1/p' | head -1)
  [ -n "$hdr" ] || die "$ver: cannot tell which headers linux-headers-armmp $pkgver stands for"
  rel=${hdr#linux-headers-}
  common=${hdr%-armmp}-common
  kbuild=linux-kbuild-$ver
  pkgs=("$hdr:armhf=$pkgver" "$common:all=$pkgver" "$kbuild:amd64=$pkgver")
  # The image of exactly the headers' version: module versioning refuses any other.
  [ "$ver" != "$image_line" ] || pkgs+=("linux-image-$rel:armhf=$pkgver")
  echo "kbuild_cross.sh: $ver: downloading ${pkgs[*]}"
  if ! (cd "$apt/cache/archives" && apt-get "${APT_OPTS[@]}" -q download "${pkgs[@]}") >"$apt/download.log" 2>&1; then
    { echo "download of ${pkgs[*]} failed:"; grep -E '^(E|W|Err):' "$apt/download.log"; } >"$kd/skip"
    return 1
  fi
  for deb in "$apt"/cache/archives/*.deb; do
    dpkg-deb -x "$deb" "$kd/root"
  done
  [ -f "$kd/root/usr/src/$hdr/Makefile" ] || die "$ver: $hdr has no Makefile"
  # The flavour's Makefile includes the common tree by its installed path: point it here.
  sed -i "s|^include /usr/src/|include $kd/root/usr/src/|" "$kd/root/usr/src/$hdr/Makefile"
  if [ "$ver" = "$image_line" ]; then
    [ -f "$kd/root/boot/vmlinuz-$rel" ] || die "$ver: linux-image-$rel has no /boot/vmlinuz-$rel"
    # What the package's postinst would do: the module index modprobe reads.
    depmod -b "$kd/root" "$rel"
    echo "$rel" >"$kd/release"
    echo "$kd/root/lib/modules/$rel" >"$kd/modules"
    echo "$kd/root/boot/vmlinuz-$rel" >"$kd/image"
    fetch_userland "$apt" "$kd/userland-root" >"$kd/userland.log" ||
      { cp "$kd/userland.log" "$kd/skip"; return 1; }
    echo "$kd/userland-root" >"$kd/userland"
  fi
  echo "$kd/root/usr/src/$hdr" >"$kd/kdir"
  rm -rf "$apt"
}

cmd_fetch() {
  local out=$1 ver vers
  shift
  vers=("$@")
  [ ${#vers[@]} -gt 0 ] || vers=(6.1 5.10)
  mkdir -p "$out"
  command -v "${cross}gcc" >/dev/null || die "no ${cross}gcc (Debian's gcc-arm-linux-gnueabihf)"
  for ver in "${vers[@]}"; do
    if fetch_kernel "$out" "$ver"; then
      echo "kbuild_cross.sh: $ver: $(cat "$out/kernels/$ver/kdir")"
      [ ! -f "$out/kernels/$ver/image" ] || echo "kbuild_cross.sh: $ver: $(cat "$out/kernels/$ver/image")"
    else
      echo "kbuild_cross.sh: $ver: skipped: $(cat "$out/kernels/$ver/skip")"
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

# build_module KDIR DIR [make args...]: ARM Kbuild at W=1 through DIR's Makefile, as an image build
# calls it; any compiler or modpost warning fails.
build_module() {
  local kdir=$1 dir=$2 log rc=0
  shift 2
  log=$(make -C "$dir" KERNEL_SRC="$kdir" ARCH=arm CROSS_COMPILE=$cross CC="$(kernel_cc "$kdir")" W=1 \
        -j "$(nproc)" "$@" modules 2>&1) || rc=$?
  printf '%s\n' "$log"
  [ $rc -eq 0 ] || die "module build failed in $dir"
  if grep -qiE '(^|[^[:alnum:]_])warning:' <<<"$log"; then
    die "module build in $dir printed warnings"
  fi
}

# kernel_dir OUT VERSION: KDIR, the headers' tree; exits 77 (skipped) with the reason when
# the kernel could not be fetched.
kernel_dir() {
  local kd=$1/kernels/$2
  if [ -f "$kd/skip" ]; then
    echo "kbuild_cross.sh: Linux $2 for ARM not checked: $(cat "$kd/skip")"
    exit 77
  fi
  [ -f "$kd/kdir" ] || die "no headers for $2: run kbuild_cross.sh fetch $1 first"
  [ ! -f "$kd/notes" ] || sed 's/^/kbuild_cross.sh: /' "$kd/notes"
  KDIR=$(cat "$kd/kdir")
}

# build_modules KDIR SRC: copies kestrun/ to SRC (Kbuild writes next to the sources, and the
# source folders are not ours to write) and builds SRC/kestrun_hook.ko and SRC/kestrun.ko.
build_modules() {
  local kdir=$1 src=$2
  # A fresh copy each time: every object is compiled (and warns) again.
  rm -rf "$src"
  mkdir -p "$src"
  # Sources only: objects in the source folders come and go with builds made there.
  (cd "$top/kestrun" && find . -type f \( -name '*.[ch]' -o -name Kbuild -o -name Makefile \) ! -name '*.mod.c' \
       -exec cp --parents -t "$src" {} +)
  echo "kbuild_cross.sh: building for ARM with $(kernel_cc "$kdir") against $kdir"
  build_module "$kdir" "$src"
  [ -f "$src/kestrun_hook.ko" ] && [ -f "$src/kestrun.ko" ] || die "the build made no modules"
}

cmd_test() {
  local out=$1 ver=$2 check=$1/uapi_check-$2.c
  kernel_dir "$out" "$ver"
  # The shared header as an ARM voice application compiles it: its layout asserts hold there too.
  echo "#include \"$top/kestrun/include/uapi/kestrun.h\"" >"$check"
  "${cross}gcc" -std=gnu11 -Wall -Wextra -Werror -fsyntax-only "$check"
  "${cross}g++" -std=c++20 -Wall -Wextra -Werror -fsyntax-only -x c++ "$check"
  rm "$check"
  build_modules "$KDIR" "$out/src-$ver"
  echo "kbuild_cross.sh: Linux $ver ARM build of kestrun_hook.ko and kestrun.ko: no warnings"
}

cmd_modules() {
  local out=$1 ver=$2 dest=$3
  kernel_dir "$out" "$ver"
  build_modules "$KDIR" "$dest/src"
  cp "$dest/src/kestrun_hook.ko" "$dest/src/kestrun.ko" "$dest/"
}

# The kernel tree and the compiler that build modules for it, as "KDIR CC".
cmd_kdir() {
  kernel_dir "$1" "$2" >&2
  echo "$KDIR $(kernel_cc "$KDIR")"
}

case "${1:-}:${2:-}:${3:-}" in
  fetch:?*:*) d=$(realpath -m "$2"); shift 2; cmd_fetch "$d" "$@" ;;
  kdir:?*:?*) cmd_kdir "$(realpath -m "$2")" "$3" ;;
  test:?*:?*) cmd_test "$(realpath -m "$2")" "$3" ;;
  modules:?*:?*) [ -n "${4:-}" ] || exec "$0"; cmd_modules "$(realpath -m "$2")" "$3" "$(realpath -m "$4")" ;;
  *) echo "usage: kbuild_cross.sh fetch OUTDIR [6.1] [5.10] | test OUTDIR 6.1|5.10 | modules OUTDIR 6.1|5.10 DEST |" \
          "kdir OUTDIR 6.1|5.10" >&2
     exit 2 ;;
esac
