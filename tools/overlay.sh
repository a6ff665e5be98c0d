#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# ./run package: the armhf firmware overlay, one archive laid out as the appliance's file system.
#
#   tools/overlay.sh ARM_BUILD KCROSS OUTDIR
#   tools/overlay.sh --manifest ROOT          the manifest of a staged root, on standard output
#   tools/overlay.sh --pack ROOT ARCHIVE      ROOT packed as the overlay is
#
# ARM_BUILD is the armhf build tree (vantord and vantorctl built), KCROSS the kernels' directory
# of kbuild_cross.sh (fetched). The script installs the build's install rules (stripped) into
# OUTDIR/root as an image build does, builds kestrun_hook.ko and kestrun.ko for the 5.10 armmp
# kernel into lib/modules/RELEASE/extra, writes MANIFEST (every directory and file with its mode,
# owner and SHA-256), and packs OUTDIR/vantord-overlay-VERSION-armhf.tar.gz (owner root, sorted,
# times of the last commit) with MANIFEST beside it and inside it as
# usr/share/doc/vantord/MANIFEST. Two runs on one commit give the same archive.
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
die() { echo "overlay.sh: $*" >&2; exit 1; }

# The times and dates of everything built or packed: the last commit's.
stamp=$(git -C "$top" log -1 --format=%ct 2>/dev/null || echo 0)
export SOURCE_DATE_EPOCH=$stamp

# manifest ROOT: "TYPE MODE OWNER SHA-256 PATH" for every directory (d, digest -) and file (f)
# under ROOT, sorted; the manifest does not list itself.
manifest() {
  (cd "$1" && find . -mindepth 1 ! -path ./usr/share/doc/vantord/MANIFEST | LC_ALL=C sort | while read -r f; do
     if [ -d "$f" ]; then
       printf 'd %s root:root - %s\n' "$(stat -c %04a "$f")" "${f#.}"
     else
       printf 'f %s root:root %s %s\n' "$(stat -c %04a "$f")" "$(sha256sum <"$f" | cut -d' ' -f1)" "${f#.}"
     fi
   done)
}

# pack ROOT ARCHIVE: the top-level entries only (a "./" member would set the mode of the
# appliance's root), owner root, sorted, fixed times, no time in the gzip header.
pack() {
  (cd "$1" && LC_ALL=C tar --sort=name --owner=0 --group=0 --numeric-owner --mtime="@$stamp" -cf - $(ls -A)) |
    gzip -n -9 >"$2"
}

case "${1:-}" in
  --manifest) [ $# -eq 2 ] || die "usage: overlay.sh --manifest ROOT"; manifest "$2"; exit 0 ;;
  --pack) [ $# -eq 3 ] || die "usage: overlay.sh --pack ROOT ARCHIVE"; pack "$2" "$3"; exit 0 ;;
esac
[ $# -eq 3 ] || die "usage: overlay.sh ARM_BUILD KCROSS OUTDIR"
arm=$(realpath "$1") kcross=$(realpath -m "$2") out=$(realpath -m "$3")
ver=5.10 kd=$kcross/kernels/5.10

[ -x "$arm/vantord/vantord" ] || die "$arm/vantord/vantord is missing (build the armhf tree first)"
[ ! -f "$kd/skip" ] || die "the 5.10 armmp kernel could not be fetched: $(cat "$kd/skip")"
[ -f "$kd/release" ] || die "no 5.10 kernel in $kcross (kbuild_cross.sh fetch $kcross)"
release=$(cat "$kd/release")

root=$out/root
rm -rf "$root"
mkdir -p "$root"
chmod 755 "$root"
# The install rules as an image build runs them: the tools under the prefix, the paths the
# system fixes (the daemon in /var/run, its settings) absolute under DESTDIR.
DESTDIR="$root" cmake --install "$arm" --prefix /usr --strip >/dev/null

# The modules of the appliance's kernel line, from the same build as the ARM compile check.
"$top/tests/kestrun/kbuild_cross.sh" test "$kcross" "$ver" >"$out/modules.log" 2>&1 ||
  { cat "$out/modules.log" >&2; die "the modules did not build"; }
mods=$root/lib/modules/$release/extra
mkdir -p "$mods"
install -m 644 "$kcross/src-$ver/kestrun_hook.ko" "$kcross/src-$ver/kestrun.ko" "$mods/"
"${CROSS_COMPILE:-arm-linux-gnueabihf-}strip" --strip-debug "$mods"/*.ko

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$arm/CMakeCache.txt")
[ -n "$version" ] || die "no project version in $arm/CMakeCache.txt"
manifest_file=$root/usr/share/doc/vantord/MANIFEST
mkdir -p "$(dirname "$manifest_file")"
{
  echo "# vantord overlay $version for armhf, modules for kernel $release"
  manifest "$root"
} >"$manifest_file"
chmod 644 "$manifest_file"
rm -f "$out"/MANIFEST "$out"/vantord-overlay-*armhf.tar.gz
cp "$manifest_file" "$out/MANIFEST"

archive=$out/vantord-overlay-$version-armhf.tar.gz
pack "$root" "$archive"
echo "overlay.sh: $archive ($(stat -c %s "$archive") bytes, $(grep -c '^f ' "$out/MANIFEST") files, kernel $release)"
