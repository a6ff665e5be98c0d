#!/usr/bin/env bash
# ./run package: the armhf firmware overlay, one archive laid out as the appliance's file system.
#
#   tools/overlay.sh ARM_BUILD KCROSS OUTDIR
#
# ARM_BUILD is the armhf build tree (vantord and vantorctl built), KCROSS the kernels' directory
# of kbuild_cross.sh (fetched). The script installs the build's install rules (stripped) into
# OUTDIR/root, builds kestrun_hook.ko and kestrun.ko for the 5.10 armmp kernel and puts them
# under lib/modules/RELEASE/extra, writes MANIFEST (mode, SHA-256 and path of every file), and
# packs OUTDIR/vantord-overlay-armhf.tar.gz (owner root, sorted, fixed times) with MANIFEST
# beside it and inside it as usr/share/doc/vantord/MANIFEST.
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
die() { echo "overlay.sh: $*" >&2; exit 1; }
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
install -m 644 "$kcross/src-$ver/hook/kestrun_hook.ko" "$kcross/src-$ver/kestrun.ko" "$mods/"
"${CROSS_COMPILE:-arm-linux-gnueabihf-}strip" --strip-debug "$mods"/*.ko

# Every file with its mode and its digest; the manifest does not list itself.
manifest=$root/usr/share/doc/vantord/MANIFEST
mkdir -p "$(dirname "$manifest")"
(cd "$root" && find . -type f ! -path ./usr/share/doc/vantord/MANIFEST | LC_ALL=C sort | while read -r f; do
   printf '%s %s %s\n' "$(stat -c %04a "$f")" "$(sha256sum <"$f" | cut -d' ' -f1)" "${f#.}"
 done) >"$manifest"
chmod 644 "$manifest"
cp "$manifest" "$out/MANIFEST"

# The top-level entries only: a "./" member would set the mode of the appliance's root.
archive=$out/vantord-overlay-armhf.tar.gz
stamp=$(git -C "$top" log -1 --format=%ct 2>/dev/null || echo 0)
(cd "$root" && LC_ALL=C tar --sort=name --owner=0 --group=0 --numeric-owner --mtime="@$stamp" \
   -czf "$archive" $(ls -A))
echo "overlay.sh: $archive ($(stat -c %s "$archive") bytes, $(wc -l <"$out/MANIFEST") files, kernel $release)"
