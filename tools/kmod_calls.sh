#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The calls between the kernel module's files, from the symbol tables of its built objects.
#   tools/kmod_calls.sh [--list] OBJECT.o... | DIR
#   tools/kmod_calls.sh --self-test   two objects that call each other fail it, a chain passes
# DIR: the objects of DIR's *.mod file (the list Kbuild links into the module), else DIR/*.o.
# A call is an undefined symbol of one object that another object defines as a function. The
# files' calls must form no circle: the script names the files of a circle and fails when they
# do. --list prints every cross-file call as "CALLER -> CALLEE: FUNCTION" first.
# ./run test runs it on the stock kernel's build of kestrun.ko (CTest kestrun.calls).
set -euo pipefail

die() { echo "kmod_calls: $*" >&2; exit 2; }

# Three files compiled here: a calls b and b calls a (a circle), c calls a (none).
self_test() {
  local t rc=0
  t=$(mktemp -d)
  trap 'rm -rf "$t"' EXIT
  printf 'void b(void);\nvoid a(void) { b(); }\n' >"$t/a.c"
  printf 'void a(void);\nvoid b(void) { a(); }\n' >"$t/b.c"
  printf 'void a(void);\nvoid c(void) { a(); }\n' >"$t/c.c"
  for f in a b c; do cc -c -o "$t/$f.o" "$t/$f.c"; done
  "$0" "$t/a.o" "$t/c.o" >/dev/null || { echo "kmod_calls: self-test: a chain of calls failed" >&2; exit 1; }
  "$0" "$t/a.o" "$t/b.o" "$t/c.o" 2>"$t/err" >/dev/null || rc=$?
  if [ $rc -ne 1 ] || ! grep -q '  a -> b: b' "$t/err" || ! grep -q '  b -> a: a' "$t/err"; then
    cat "$t/err" >&2
    echo "kmod_calls: self-test: a circle of two files was not reported (exit $rc)" >&2
    exit 1
  fi
  echo "kmod_calls: self-test passed"
  exit 0
}

[ "${1:-}" != --self-test ] || self_test
list=
if [ "${1:-}" = --list ]; then list=1; shift; fi
[ $# -gt 0 ] || die "usage: tools/kmod_calls.sh [--list] OBJECT.o... | DIR"
objs=("$@")
if [ $# -eq 1 ] && [ -d "$1" ]; then
  mods=("$1"/*.mod)
  if [ -f "${mods[0]}" ]; then
    # The .mod file lists the objects by their paths where they were built: the names count.
    mapfile -t objs < <(grep -o '[^[:space:]/]*\.o' "${mods[0]}" | sed "s|^|$1/|")
  else
    objs=("$1"/*.o)
  fi
fi
for o in "${objs[@]}"; do [ -f "$o" ] || die "no object $o"; done

# One line per call: caller file, callee file, function.
calls=$(
  for o in "${objs[@]}"; do
    nm "$o" | awk -v f="$(basename "$o" .o)" '$1 == "U" { print "U", f, $2 } $2 == "T" { print "T", f, $3 }'
  done | awk '
    BEGIN { n = 0 }
    $1 == "T" { def[$3] = $2; next }
    { caller[n] = $2; sym[n] = $3; n++ }
    END { for (i = 0; i < n; i++) if ((sym[i] in def) && def[sym[i]] != caller[i]) print caller[i], def[sym[i]], sym[i] }' |
    LC_ALL=C sort -u
)
if [ -n "$list" ]; then
  awk '{ print $1 " -> " $2 ": " $3 }' <<<"$calls"
fi

# tsort orders the files so that every caller comes before its callees; it cannot when the
# calls form a circle, and names the circle's files.
if ! out=$(awk 'NF { print $1, $2 }' <<<"$calls" | tsort 2>&1 >/dev/null) || [ -n "$out" ]; then
  # tsort names the files of each circle it meets, some more than once.
  members=$(sed -n 's/^tsort: \([^ ]*\)$/\1/p' <<<"$out" | awk '!seen[$0]++' | tr '\n' ' ')
  echo "kmod_calls: the module's files call each other in a circle: among $members" >&2
  echo "kmod_calls: the calls among them (tools/kmod_calls.sh --list shows all):" >&2
  awk -v m=" $members" 'index(m, " " $1 " ") && index(m, " " $2 " ") { print "  " $1 " -> " $2 ": " $3 }' \
    <<<"$calls" >&2
  exit 1
fi
echo "kmod_calls: ${#objs[@]} objects, $(awk 'NF { print $1, $2 }' <<<"$calls" | sort -u | wc -l) file-to-file calls, no circle"
