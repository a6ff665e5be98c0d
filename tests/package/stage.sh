#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The firmware staged as an image build makes it, compared with the overlay of ./run package.
#
#   tests/package/stage.sh PACKAGE_DIR KCROSS WORKDIR
#
# In an empty WORKDIR: the daemon and the tool configured for armhf with BUILD_TESTING=OFF (no
# GoogleTest, no tests, no cloud simulator), built, installed with DESTDIR and prefix /usr; both
# modules built and installed in one Kbuild run as image build systems call it (KERNEL_SRC, ARCH,
# CROSS_COMPILE, modules modules_install, INSTALL_MOD_PATH). The staged tree must equal the
# overlay's MANIFEST entry by entry (modes and digests), and packed as the overlay is it must
# give the same archive, byte for byte: builds in other places on the same commit are the same.
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
fail() { echo "stage.sh: FAIL: $*" >&2; exit 1; }
[ $# -eq 3 ] || { echo "usage: stage.sh PACKAGE_DIR KCROSS WORKDIR" >&2; exit 2; }
pkg=$(realpath "$1") kcross=$(realpath "$2") work=$(realpath -m "$3")
[ -f "$pkg/MANIFEST" ] || fail "no $pkg/MANIFEST (./run package first)"
# The 5.10 headers and their compiler (77, skipped, when ./run test could not fetch them).
kk=$("$top/tests/kestrun/kbuild_cross.sh" kdir "$kcross" 5.10) || exit $?
read -r kdir kcc <<<"$kk"
export SOURCE_DATE_EPOCH
SOURCE_DATE_EPOCH=$(git -C "$top" log -1 --format=%ct 2>/dev/null || echo 0)

rm -rf "$work"
mkdir -p "$work/stage"
chmod 755 "$work/stage"
cmake -S "$top" -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF \
      -DCMAKE_TOOLCHAIN_FILE="$top/cmake/armhf.cmake" >"$work/configure.log"
! grep -q '^GTest_DIR' "$work/build/CMakeCache.txt" || fail "BUILD_TESTING=OFF still looked for GoogleTest"
cmake --build "$work/build" -j "$(nproc)" >"$work/build.log" || { tail -20 "$work/build.log"; fail "build"; }
! grep -q 'cloudsim\|_test' "$work/build/build.ninja" || fail "BUILD_TESTING=OFF still builds tests or cloudsim"
DESTDIR="$work/stage" cmake --install "$work/build" --prefix /usr --strip >/dev/null

# The module sources in a folder of their own (Kbuild writes beside them).
mkdir -p "$work/kestrun"
(cd "$top/kestrun" && find . -type f \( -name '*.[ch]' -o -name Kbuild -o -name Makefile \) ! -name '*.mod.c' \
   -exec cp --parents -t "$work/kestrun" {} +)
make -C "$work/kestrun" -j "$(nproc)" KERNEL_SRC="$kdir" ARCH=arm CROSS_COMPILE=arm-linux-gnueabihf- CC="$kcc" \
     INSTALL_MOD_PATH="$work/stage" INSTALL_MOD_STRIP=1 modules modules_install >"$work/modules.log" 2>&1 ||
  { tail -20 "$work/modules.log"; fail "the modules' build"; }

diff -u <(grep -v '^#' "$pkg/MANIFEST") <("$top/tools/overlay.sh" --manifest "$work/stage") >"$work/manifest.diff" ||
  { cat "$work/manifest.diff"; fail "the staged image differs from the overlay's manifest"; }
echo "stage.sh: the staged image equals the overlay: $(grep -c '^f ' "$pkg/MANIFEST") files," \
     "$(grep -c '^d ' "$pkg/MANIFEST") directories"

install -m 644 "$pkg/MANIFEST" "$work/stage/usr/share/doc/vantord/MANIFEST"
overlay=$(ls "$pkg"/vantord-overlay-*-armhf.tar.gz)
"$top/tools/overlay.sh" --pack "$work/stage" "$work/again.tar.gz"
cmp "$overlay" "$work/again.tar.gz" || fail "the staged image packs to another archive than $(basename "$overlay")"
echo "stage.sh: packed again, the same archive: $(basename "$overlay") $(sha256sum <"$overlay" | cut -c1-16)"
