#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The daemon's folders in the order of its layers: a file of vantord/FOLDER/ includes headers of
# its own folder and of the folders under it, never of one above or beside it.
#   tools/layer_order.sh [ROOT]       checks the tree at ROOT (default: this checkout)
#   tools/layer_order.sh --self-test  an include against the order fails it, one along it passes
# The build checks the same by library (cmake/layers.cmake); this check holds the folders to it,
# so that a file cannot sit in one layer's folder and build into another's. It also fails on a
# "../" in an include or in a source line of vantord's build files (a file reaching around its
# folder), on a folder the order does not name, and on a layer whose LINKS name a folder that the
# order does not put under it. ./run test runs it (CTest layers.order).
set -euo pipefail

die() { echo "layer_order: $*" >&2; exit 2; }

# Each folder and the folders under it, app (start-up and main, vantord_lib) at the top.
declare -A under=(
  [app]="param upgrade cloud http device core digest"
  [param]="upgrade cloud http device core digest"
  [upgrade]="cloud http device core digest"
  [cloud]="http device core digest"
  [http]="core digest"
  [device]="core digest"
  [core]="digest"
  [digest]=""
)

allowed() { # allowed FROM TO: whether FROM's files may include TO's headers
  [ "$1" = "$2" ] && return 0
  case " ${under[$1]} " in *" $2 "*) return 0 ;; esac
  return 1
}

self_test() {
  local t rc=0
  t=$(mktemp -d)
  trap 'rm -rf "$t"' EXIT
  mkdir -p "$t/vantord/device" "$t/vantord/cloud"
  printf '#include "vantord/device/identity.h"\n#include "vantord/core/paths.h"\n' >"$t/vantord/cloud/lifecycle.cc"
  printf '#include "vantord/device/identity.h"\n' >"$t/vantord/device/identity.cc"
  "$0" "$t" >/dev/null || { echo "layer_order: self-test: includes along the order failed" >&2; exit 1; }
  printf '#include "vantord/cloud/lifecycle.h"\n#include <vantord/cloud/login.h>\n' >>"$t/vantord/device/identity.cc"
  "$0" "$t" 2>"$t/err" >/dev/null || rc=$?
  if [ $rc -ne 1 ] || ! grep -q 'vantord/device/identity.cc:2: includes vantord/cloud/lifecycle.h' "$t/err" ||
     ! grep -q 'vantord/device/identity.cc:3: includes vantord/cloud/login.h' "$t/err"; then
    cat "$t/err" >&2
    echo "layer_order: self-test: an include of a folder above was not reported (exit $rc)" >&2
    exit 1
  fi
  echo "layer_order: self-test passed"
  exit 0
}

[ "${1:-}" != --self-test ] || self_test
root=${1:-$(dirname "${BASH_SOURCE[0]}")/..}
[ -d "$root/vantord" ] || die "no vantord/ under $root"
cd "$root"

bad=0
fail() { echo "$*" >&2; bad=1; }

for dir in vantord/*/; do
  folder=$(basename "$dir")
  [ "$folder" = etc ] && continue
  [ -n "${under[$folder]+set}" ] || fail "vantord/$folder/: a folder the layer order does not name (tools/layer_order.sh)"
done

# Every include, as FILE:LINE:TEXT; of the header named "like this" or <like this>.
include_re='include[[:space:]]*["<]([^">]*)[">]'
while IFS=: read -r file line text; do
  folder=${file#vantord/}
  folder=${folder%%/*}
  [ -n "${under[$folder]+set}" ] || continue
  [[ $text =~ $include_re ]] || continue
  target=${BASH_REMATCH[1]}
  case "$target" in
    ../* | */../*) fail "$file:$line: includes $target, reaching around its folder" ;;
    vantord/*/*)
      to=${target#vantord/}
      to=${to%%/*}
      allowed "$folder" "$to" || fail "$file:$line: includes $target, a folder above or beside vantord/$folder/"
      ;;
  esac
done < <(grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*["<]' --include='*.cc' --include='*.h' vantord || true)

# The build files: no source reached through "../"; each layer links only layers under it.
for cml in vantord/*/CMakeLists.txt; do
  [ -f "$cml" ] || continue
  folder=$(basename "$(dirname "$cml")")
  [ -n "${under[$folder]+set}" ] || continue
  if reach=$(grep -nE '^[^#]*\.\./' "$cml"); then
    fail "$cml: a file reached through ../ ($(head -1 <<<"$reach" | tr -s ' '))"
  fi
  for lib in $(grep -oE 'LINKS[^)]*' "$cml" | tr ' ' '\n' | grep -E '^(vt_[a-z]+|vantord_lib)$' || true); do
    to=${lib#vt_}
    [ "$lib" = vantord_lib ] && to=app
    allowed "$folder" "$to" || fail "$cml: links $lib, a layer the order does not put under $folder"
  done
done

if [ $bad -ne 0 ]; then
  echo "layer_order: the lines above go against the daemon's layer order (README, The daemon's layers)" >&2
  exit 1
fi
