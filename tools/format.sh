#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The layout of the C++ sources (.clang-format: Google style, 120 columns).
#   tools/format.sh          reformats them in place
#   tools/format.sh --check  names every file that differs and fails (./run test runs this)
# Covered: vantord/, tools/ and tests/ (the module's in-VM test programs included). The kernel
# module (kestrun/) keeps the kernel's style.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
mapfile -d '' files < <(find vantord tools tests -type f \( -name '*.cc' -o -name '*.h' \) -print0 | sort -z)
case "${1:-}" in
  --check)
    if ! clang-format --dry-run -Werror "${files[@]}"; then
      echo "format: the files above are not in the layout of .clang-format; tools/format.sh reformats them" >&2
      exit 1
    fi ;;
  "")
    clang-format -i "${files[@]}" ;;
  *)
    echo "usage: tools/format.sh [--check]" >&2; exit 2 ;;
esac
