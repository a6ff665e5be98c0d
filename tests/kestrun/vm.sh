#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The kestrun VM harness: the modules and their tests in a real kernel under qemu.
#
#   vm.sh build OUTDIR           kestrun_hook.ko, kestrun.ko (when kestrun/Kbuild exists), the
#                                static test program and the initramfs, all into OUTDIR
#   vm.sh test OUTDIR [FILTER]   boots it, runs the tests (FILTER: a GoogleTest filter, also
#                                taken from $KESTRUN_FILTER), prints the console (also kept in
#                                OUTDIR/console.log) and exits 0 only when all went well
#   vm.sh shell OUTDIR           boots it with the modules loaded and an interactive shell
#                                (Ctrl-A x leaves qemu)
#   vm.sh soak OUTDIR SECONDS [SEED]
#                                boots it and runs the hostile application (tests/kestrun/hostile/)
#                                for SECONDS with SEED (default: random) instead of the tests;
#                                passes on the same verdict as test (console in
#                                OUTDIR/soak-SEED.log), printing the seed and the time taken;
#                                KESTRUN_HOSTILE_WITHOUT=A,B,... leaves actions out (the names
#                                the program prints with its counts)
#   vm.sh bench OUTDIR           boots it and runs the benchmark program (tests/kestrun/bench/)
#                                instead of the tests; prints its Markdown (KESTRUN_BENCH_ENV:
#                                NAME=VALUE words for the program's environment, see there;
#                                VM_CPUS: the VM's CPUs, default 4, at most 6)
#
# The test program is every .cc directly in tests/kestrun/ (the *_test.cc files and their
# helpers, vm_support.cc among them), linked statically with GoogleTest; files below
# tests/kestrun/harness/ are not compiled into it.
#
# In the VM (see init): veth, dummy, tun, 8021q, the IPsec modules, kestrun_hook.ko and kestrun.ko are loaded before the tests run;
# the tests may unload and load kestrun themselves from /modules/kestrun.ko; whatever is loaded
# at the end is unloaded, and that must succeed. /dev/kestrun is char 241:0.
#
# --arm: the same on Debian 11's 32-bit ARM 5.10 armmp kernel under qemu-system-arm (see
# harness/arm.sh); every command takes it.
#
# --debug: the same on the debug kernel that tests/kestrun/debug/kernel.sh builds from Debian's
# 6.1 source with KASAN, UBSAN, lockdep, kmemleak and the other checkers (see harness/debug.sh,
# which also adds "vm.sh --debug faults OUTDIR", the self-test of the checkers' reports); every
# command takes it.
#
# Environment: KVER (kernel version; default: the newest installed cloud-amd64 headers with a
# matching image), ACCEL=kvm (use KVM; the default is TCG), VM_TIMEOUT (seconds, default 900;
# 1800 with --debug; 3600 for bench, whose whole run on the ARM kernel took 1292 s here).
set -euo pipefail

top=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
here=$top/tests/kestrun

die() { echo "vm.sh: $*" >&2; exit 1; }

# What a kernel of another architecture sets differently (harness/arm.sh): the module tree
# modprobe reads (-d), the tools for the initramfs and the test program's compiler.
MODROOT=
STRIP=strip
BUSYBOX=$(command -v busybox || true)
busybox_applets() { "$BUSYBOX" --list-full; }
TESTS_CXX=g++

# What another kernel flavour sets differently (harness/debug.sh): the VM's memory, the
# kernel command line's additions, the default time limit of a test boot.
VM_MEM=512M
KERNEL_APPEND=
TEST_TIMEOUT=900

# The kernel the modules are built for and booted with: taken from the installed headers,
# since the image must match them exactly (module versioning).
find_kernel() {
  if [ -z "${KVER:-}" ]; then
    local d v
    for d in $(ls -d /usr/src/linux-headers-*-cloud-amd64 2>/dev/null | sort -V -r); do
      v=${d#/usr/src/linux-headers-}
      if [ -f "/boot/vmlinuz-$v" ]; then KVER=$v; break; fi
    done
    [ -n "${KVER:-}" ] || die "no linux-headers-*-cloud-amd64 with a matching /boot/vmlinuz installed"
  fi
  KDIR=/usr/src/linux-headers-$KVER
  [ -d "$KDIR" ] || KDIR=/lib/modules/$KVER/build
  [ -d "$KDIR" ] || die "no kernel headers for $KVER"
  KIMAGE=/boot/vmlinuz-$KVER
  [ -f "$KIMAGE" ] || die "no kernel image $KIMAGE"
}

# build_module DIR [make args...]: Kbuild at W=1; any compiler or modpost warning fails.
build_module() {
  local dir=$1 log rc=0
  shift
  log=$(make -C "$KDIR" M="$dir" W=1 -j "$(nproc)" "$@" modules 2>&1) || rc=$?
  printf '%s\n' "$log"
  if [ $rc -ne 0 ]; then
    die "module build failed in $dir"
  fi
  if grep -qiE '(^|[^[:alnum:]_])warning:' <<<"$log"; then
    # Clean, so that the next build compiles (and warns) again instead of passing.
    make -C "$KDIR" M="$dir" clean >/dev/null 2>&1 || true
    die "module build in $dir printed warnings"
  fi
}

# The real ip (the busybox applet has no netns) with its shared libraries.
add_ip() {
  local root=$1 ip lib
  ip=$(command -v ip) || die "iproute2's ip is not installed"
  install -D -m 755 "$ip" "$root/sbin/ip"
  for lib in $(ldd "$ip" | awk '$2 == "=>" && $3 ~ /^\// { print $3 } $1 ~ /^\// { print $1 }'); do
    install -D -m 755 "$(readlink -f "$lib")" "$root$lib"
  done
}

# add_kernel_module ROOT NAME: the module and its dependencies from /lib/modules/$KVER,
# decompressed, appended in load order to ROOT/modules/boot.list.
add_kernel_module() {
  local root=$1 name=$2 path base
  while read -r _ path _; do
    base=$(basename "$path")
    case "$base" in
      *.ko.xz) xz -dc "$path" >"$root/modules/${base%.xz}"; base=${base%.xz} ;;
      *.ko.zst) zstd -qdc "$path" >"$root/modules/${base%.zst}"; base=${base%.zst} ;;
      *.ko.gz) gzip -dc "$path" >"$root/modules/${base%.gz}"; base=${base%.gz} ;;
      *) cp "$path" "$root/modules/$base" ;;
    esac
    grep -qx "$base" "$root/modules/boot.list" 2>/dev/null || echo "$base" >>"$root/modules/boot.list"
  done < <(modprobe ${MODROOT:+-d "$MODROOT"} --show-depends -S "$KVER" "$name" | grep '^insmod ')
  grep -q . "$root/modules/boot.list" || die "kernel module $name not found for $KVER"
}

build_initramfs() {
  local out=$1 root=$1/initramfs applet ko
  rm -rf "$root"
  mkdir -p "$root"/{bin,sbin,usr/bin,usr/sbin,proc,sys,dev,run,tmp,root,etc,modules}
  install -m 755 "$BUSYBOX" "$root/bin/busybox"
  for applet in $(busybox_applets); do
    case "$applet" in */ip) continue ;; esac
    [ -e "$root/$applet" ] || ln -s /bin/busybox "$root/$applet"
  done
  add_ip "$root"
  : >"$root/modules/boot.list"
  add_kernel_module "$root" veth
  # The benchmark's transmit sink: a device that takes every packet and receives nothing.
  add_kernel_module "$root" dummy
  # The hand-back tests: a TAP device as the NIC, with an 802.1Q device on it.
  add_kernel_module "$root" tun
  add_kernel_module "$root" 8021q
  # IPsec in transport mode with null algorithms: decrypted packets meet the hook again.
  add_kernel_module "$root" xfrm_user
  add_kernel_module "$root" esp4
  add_kernel_module "$root" authenc
  # Without debug information: the kernel's own symbol table names the functions in traces.
  for ko in "$out"/*.ko; do
    "$STRIP" --strip-debug -o "$root/modules/${ko##*/}" "$ko"
  done
  install -m 755 "$out/kestrun_tests" "$root/kestrun_tests"
  [ ! -f "$out/kestrun_bench" ] || install -m 755 "$out/kestrun_bench" "$root/kestrun_bench"
  [ ! -f "$out/kestrun_hostile" ] || install -m 755 "$out/kestrun_hostile" "$root/kestrun_hostile"
  install -m 755 "$here/init" "$root/init"
  install -m 644 "$here/harness/profile" "$root/etc/profile"
  (cd "$root" && find . -print0 | LC_ALL=C sort -z |
     cpio --null -o -H newc --owner=0:0 --quiet) | gzip -1 >"$out/initramfs.cpio.gz.tmp"
  mv "$out/initramfs.cpio.gz.tmp" "$out/initramfs.cpio.gz"
}

build_tests() {
  local out=$1 list
  mkdir -p "$out/obj"
  list=$(cd "$here" && ls -1 -- *.cc 2>/dev/null | LC_ALL=C sort) || true
  [ -n "$list" ] || die "no test sources in $here"
  if [ "$(cat "$out/obj/sources.list" 2>/dev/null)" != "$list" ]; then
    printf '%s\n' "$list" >"$out/obj/sources.list"
  fi
  make -s -f "$here/harness/tests.mk" -j "$(nproc)" TOP="$top" OUT="$out" CXX="$TESTS_CXX" "$out/kestrun_tests" \
    $(ls "$here"/bench/*.cc >/dev/null 2>&1 && echo "$out/kestrun_bench") \
    $(ls "$here"/hostile/*.cc >/dev/null 2>&1 && echo "$out/kestrun_hostile")
}

# build_floor OUTDIR KESTRUN_SRC [make args...]: the benchmark's floors into OUTDIR: kr_floor.ko,
# the receive floor (tests/kestrun/bench/floor/), and kr_txfloor.ko, the transmit floor and the
# standstill probe (tests/kestrun/bench/txfloor/), each built in OUTDIR/NAME against the kestrun
# sources (and their Module.symvers) in KESTRUN_SRC, already built for the same kernel. Only the
# VM's initramfs carries them.
build_floor() {
  local out=$1 ksrc=$2 name
  shift 2
  for name in floor txfloor; do
    mkdir -p "$out/$name"
    cp -p "$here/bench/$name"/*.c "$here/bench/$name/Kbuild" "$out/$name/"
    build_module "$out/$name" KESTRUN_SRC="$ksrc" KBUILD_EXTRA_SYMBOLS="$ksrc/Module.symvers" "$@"
    cp "$out/$name"/*.ko "$out/"
  done
}

# build_modules OUTDIR: kestrun_hook.ko, kestrun.ko and the floors into OUTDIR.
build_modules() {
  local out=$1
  rm -f "$out/kestrun.ko" "$out/kr_floor.ko" "$out/kr_txfloor.ko"
  (
    # Kbuild writes into the source folders: one build at a time.
    flock 9
    # One Kbuild run builds both: the hook's symbols are resolved within it.
    build_module "$top/kestrun"
    cp "$top/kestrun/kestrun_hook.ko" "$top/kestrun/kestrun.ko" "$out/"
    # The module's objects, for the check of the calls between its files (tools/kmod_calls.sh).
    rm -rf "$out/objects"
    mkdir -p "$out/objects"
    cp "$top/kestrun/kestrun.mod" $(grep -o '[^[:space:]]*\.o' "$top/kestrun/kestrun.mod") "$out/objects/"
    build_floor "$out" "$top/kestrun"
  ) 9>"$top/build/.kbuild.lock"
}

cmd_build() {
  local out=$1
  find_kernel build
  mkdir -p "$out" "$top/build"
  echo "vm.sh: building for kernel $KVER"
  build_modules "$out"
  build_tests "$out"
  build_initramfs "$out"
  echo "vm.sh: built $out/initramfs.cpio.gz"
}

# qemu_machine OUTDIR CPUS: QEMU, the emulator with its machine, accelerator, CPU and memory
# options, and CMDLINE, the kernel's console and what else the machine needs. CPUS are online,
# of six possible.
qemu_machine() {
  local accel=(-accel tcg,thread=multi)
  if [ "${ACCEL:-}" = kvm ]; then accel=(-accel kvm -cpu host); fi
  # One CPU per socket: the firmware's MP table (all a kernel without ACPI reads) lists only
  # the first CPU of each socket.
  QEMU=(qemu-system-x86_64 "${accel[@]}" -smp "$2",sockets=6,cores=1,threads=1,maxcpus=6 -m "$VM_MEM")
  CMDLINE="console=ttyS0"
}

qemu_args() { # qemu_args OUTDIR EXTRA_CMDLINE
  qemu_machine "$1" "${VM_CPUS:-2}"
  QEMU+=(-kernel "$KIMAGE" -initrd "$1/initramfs.cpio.gz" -nographic -no-reboot -nic none
         -append "$CMDLINE loglevel=7 printk.time=1 panic=-1 $KERNEL_APPEND $2")
}

# Kernel lines (they carry the printk time stamp, wherever they land in the console) that
# mean the kernel found a fault: the reports of KASAN, UBSAN, lockdep (its reports are
# WARNINGs: possible circular locking, inconsistent lock state, suspicious RCU usage), the
# atomic-sleep check, SLUB, the list and object checks, kmemleak, the lockup, hung-task and
# RCU stall detectors, oopses and panics. A stack dump begins "Call Trace" on x86,
# "Backtrace:" on ARM.
kernel_faults() {
  grep -E '\[ *[0-9]+\.[0-9]{6}\]' "$1" |
    grep -E '\bBUG\b|\bWARNING\b|\bOops\b|general protection|list_(add|del) corruption|scheduling while atomic|KASAN|UBSAN|refcount_t|Kernel panic|soft lockup|hard LOCKUP|detected( expedited)? stall|blocked for more than|Call Trace|Backtrace:|possible circular locking|inconsistent lock state|suspicious RCU usage|sleeping function called from invalid context|ODEBUG|suspected memory leak|leak detector disabled' || true
}

# check_flavour LOG: what a kernel flavour checks beyond the common verdict (harness/debug.sh);
# calls fail for each finding.
check_flavour() { :; }

# boot_vm OUTDIR LOG EXTRA_CMDLINE TIMEOUT: boots, shows the console as it comes and keeps it
# in LOG; QEMU_RC is qemu's status, QEMU_SECONDS the time it ran.
boot_vm() {
  local out=$1 log=$2 raw=$2.raw
  qemu_args "$out" "$3"
  echo "vm.sh: ${QEMU[*]}"
  SECONDS=0
  QEMU_RC=0
  : >"$raw"
  timeout -k 10 "$4" "${QEMU[@]}" </dev/null >"$raw" 2>&1 &
  local qpid=$!
  tail -n +1 --pid=$qpid -f "$raw" 2>/dev/null | tr -d '\r' || true
  wait $qpid || QEMU_RC=$?
  QEMU_SECONDS=$SECONDS
  tr -d '\r' <"$raw" >"$log"
  rm -f "$raw"
  echo "vm.sh: qemu ended with status $QEMU_RC after ${QEMU_SECONDS}s"
}

fail() { echo "vm.sh: FAIL: $*"; failed=1; }

# check_run LOG TIMEOUT PROGRAM_MARK: the verdict every run shares: qemu in time, the modules
# loaded, the program's mark ("tests exited with status 0", ...), the modules unloaded, the end
# reached, no kernel report, and what the kernel flavour checks; calls fail for each finding.
check_run() {
  local log=$1 faults
  [ "$QEMU_RC" -ne 124 ] && [ "$QEMU_RC" -ne 137 ] || fail "timed out after ${2}s"
  grep -q '^KESTRUN-VM: modules load ok' "$log" || fail "the modules did not load"
  grep -q "^KESTRUN-VM: $3\$" "$log" || fail "no \"$3\" in the console"
  grep -q '^KESTRUN-VM: unload ok' "$log" || fail "the modules did not unload"
  grep -q '^KESTRUN-VM: powering off' "$log" || fail "the VM did not reach its end"
  faults=$(kernel_faults "$log")
  if [ -n "$faults" ]; then
    printf '%s\n' "$faults"
    fail "the kernel reported faults"
  fi
  check_flavour "$log"
}

cmd_test() {
  local out=$1 filter=${2:-${KESTRUN_FILTER:-}} log=$1/console.log extra= failed=0
  local limit=${VM_TIMEOUT:-$TEST_TIMEOUT}
  find_kernel
  [ -f "$out/initramfs.cpio.gz" ] || die "no $out/initramfs.cpio.gz: run vm.sh build $out first"
  case "$filter" in *[[:space:]\"]*) die "the filter must not contain blanks or quotes" ;; esac
  [ -z "$filter" ] || extra="kestrun.filter=$filter"
  boot_vm "$out" "$log" "$extra" "$limit"
  grep -q '^\[  PASSED  \]' "$log" || fail "no passing GoogleTest summary"
  ! grep -q '^\[  FAILED  \]' "$log" || fail "failed tests"
  check_run "$log" "$limit" "tests exited with status 0"
  [ $failed -eq 0 ] || exit 1
  echo "vm.sh: PASS (console in $log)"
}

# The hostile application (tests/kestrun/hostile/) for SECONDS with SEED (default: a random
# one), instead of the tests; the console is kept in OUTDIR/soak-SEED.log. The seed and the
# elapsed time are printed, so that a failure can be replayed.
cmd_soak() {
  local out=$1 secs=$2 seed=${3:-} log failed=0 limit
  find_kernel
  [ -f "$out/initramfs.cpio.gz" ] || die "no $out/initramfs.cpio.gz: run vm.sh build $out first"
  [[ $secs =~ ^[0-9]+$ ]] && [ "$secs" -gt 0 ] || die "SECONDS must be a positive number"
  [ -n "$seed" ] || seed=$(od -An -N4 -tu4 /dev/urandom | tr -d ' ')
  [[ $seed =~ ^[0-9]+$ ]] || die "SEED must be a number"
  case "${KESTRUN_HOSTILE_WITHOUT:-}" in *[!a-z_,]*) die "KESTRUN_HOSTILE_WITHOUT: action names and commas only" ;; esac
  log=$out/soak-$seed.log
  limit=$((secs + ${VM_TIMEOUT:-$TEST_TIMEOUT}))
  echo "vm.sh: hostile application for ${secs}s, seed $seed"
  boot_vm "$out" "$log" "kestrun.hostile=$secs,$seed${KESTRUN_HOSTILE_WITHOUT:+,$KESTRUN_HOSTILE_WITHOUT}" "$limit"
  check_run "$log" "$limit" "hostile exited with status 0"
  if [ $failed -ne 0 ]; then
    echo "vm.sh: FAIL: seed $seed, ${secs}s asked, qemu ran ${QEMU_SECONDS}s (console in $log)"
    exit 1
  fi
  echo "vm.sh: PASS: seed $seed, ${secs}s asked, qemu ran ${QEMU_SECONDS}s (console in $log)"
}

cmd_shell() {
  local out=$1
  find_kernel
  [ -f "$out/initramfs.cpio.gz" ] || die "no $out/initramfs.cpio.gz: run vm.sh build $out first"
  qemu_args "$out" "kestrun.shell=1"
  exec "${QEMU[@]}"
}

# Boots with kestrun.bench=1: the benchmark program runs instead of the tests; its Markdown
# output is printed, the console kept in OUTDIR/bench.log.
cmd_bench() {
  local out=$1 log=$1/bench.log
  find_kernel
  [ -f "$out/initramfs.cpio.gz" ] || die "no $out/initramfs.cpio.gz: run vm.sh build $out first"
  # Four CPUs unless VM_CPUS says otherwise: two for the traffic generator, the others for the
  # side measured.
  VM_CPUS=${VM_CPUS:-4} qemu_args "$out" "kestrun.bench=1 ${KESTRUN_BENCH_ENV:-}"
  timeout -k 10 "${VM_TIMEOUT:-3600}" "${QEMU[@]}" </dev/null >"$log.raw" 2>&1 || true
  tr -d '\r' <"$log.raw" >"$log"
  rm -f "$log.raw"
  sed -n '/^KESTRUN-BENCH: begin$/,/^KESTRUN-BENCH: end/{/^KESTRUN-BENCH: /d;p}' "$log"
  grep -q '^KESTRUN-BENCH: end status 0$' "$log" || die "the benchmark failed (console in $log)"
}

case "${1:-}" in
  --arm) shift; . "$here/harness/arm.sh" ;;
  --debug) shift; . "$here/harness/debug.sh" ;;
esac

case "${1:-}:${2:-}" in
  build:?*) cmd_build "$(realpath -m "$2")" ;;
  test:?*) cmd_test "$(realpath -m "$2")" "${3:-}" ;;
  shell:?*) cmd_shell "$(realpath -m "$2")" ;;
  bench:?*) cmd_bench "$(realpath -m "$2")" ;;
  soak:?*) [ -n "${3:-}" ] || die "usage: vm.sh [--arm|--debug] soak OUTDIR SECONDS [SEED]"
           cmd_soak "$(realpath -m "$2")" "$3" "${4:-}" ;;
  faults:?*) declare -F cmd_faults >/dev/null || die "faults: only with --debug"
             cmd_faults "$(realpath -m "$2")" ;;
  *) echo "usage: vm.sh [--arm|--debug] build|test|shell|bench|faults OUTDIR [FILTER] | soak OUTDIR SECONDS [SEED]" >&2
     exit 2 ;;
esac
