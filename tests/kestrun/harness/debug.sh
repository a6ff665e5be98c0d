# SPDX-License-Identifier: MIT
# vm.sh --debug: the kestrun VM on the debug kernel (sourced by vm.sh; it replaces what differs).
#
# The kernel is built by tests/kestrun/debug/kernel.sh from Debian's linux-source-6.1 and cached
# below build/kdebug (vm.sh --debug build builds it when the cache lacks it). The kernel modules
# that the stock kernel's VM loads (veth, dummy, tun, 8021q, the IPsec ones) are built into it. The modules are built against its tree, instrumented like the
# kernel (KASAN, UBSAN), from a copy of kestrun/ in OUTDIR/src (Kbuild writes next to the
# sources: the stock kernel's objects in kestrun/ stay as they are). kr_fault.ko, the checkers'
# self-test module, is built beside them.
#
# A test run also fails on
#   - anything kmemleak still finds unreferenced after the modules are unloaded (what the
#     kernel left unreferenced while booting is set aside first), or a scan that did not run;
#   - lockdep switched off by the end (after its first report, or a KASAN report): whatever it
#     would have seen afterwards went unchecked.
#
#   vm.sh --debug faults OUTDIR   boots twice with kr_fault.ko and commits one fault per checker
#                                 (kr_fault.c); passes only when every fault's own report is
#                                 seen by the test run's checks, and the control step (no
#                                 fault) shows none.

kdebug_cache=$top/build/kdebug
VM_MEM=1G
# Two CPUs online out of six possible, as with the stock kernel's firmware tables (qemu's
# maxcpus=6): without ACPI the kernel learns it from the command line. kasan_multi_shot: every
# KASAN report, not only the first.
KERNEL_APPEND="possible_cpus=6 kasan_multi_shot kestrun.kmemleak=1"
TEST_TIMEOUT=1800

find_kernel() {
  local cmd=${1:-path}
  KDIR=$("$here/debug/kernel.sh" "$cmd" "$kdebug_cache") || die "no debug kernel"
  KVER=$(cat "$KDIR/include/config/kernel.release")
  KIMAGE=$KDIR/arch/x86/boot/bzImage
}

# Built into the debug kernel: nothing to add.
add_kernel_module() {
  grep -q "/$2\.ko\$" "$KDIR/modules.builtin" ||
    die "the debug kernel lacks $2: add it to tests/kestrun/debug/kernel.config"
}

build_modules() {
  local out=$1 src=$1/src
  rm -f "$out"/*.ko
  # The sources only, without what the stock kernel's build generates next to them (cpio -m
  # keeps their times, so make rebuilds what changed); the objects of the last build stay.
  mkdir -p "$src"
  (cd "$top" && find kestrun -name '*.mod.c' -prune -o \( -name '*.[ch]' -o -name Kbuild \) -print) |
    (cd "$top" && cpio -pdmu --quiet "$src")
  mkdir -p "$src/kr_fault"
  cp -p "$here/debug/faults/kr_fault.c" "$here/debug/faults/Kbuild" "$src/kr_fault/"
  build_module "$src/kestrun"
  cp "$src/kestrun/kestrun_hook.ko" "$src/kestrun/kestrun.ko" "$out/"
  build_floor "$out" "$src/kestrun"
  build_module "$src/kr_fault"
  cp "$src/kr_fault/kr_fault.ko" "$out/"
}

# kmemleak_report LOG: the report read after the final scan (between the init's marks).
kmemleak_report() {
  sed -n '/^KESTRUN-VM: kmemleak report begin$/,/^KESTRUN-VM: kmemleak report end$/{/^KESTRUN-VM: /d;p}' "$1"
}

check_flavour() {
  local log=$1 leaks
  grep -q '^KESTRUN-VM: kmemleak scanned$' "$log" || fail "kmemleak did not scan after the unload"
  leaks=$(kmemleak_report "$log")
  if grep -q 'unreferenced object' <<<"$leaks"; then
    printf '%s\n' "$leaks"
    fail "kmemleak found unreferenced objects"
  fi
  grep -q '^KESTRUN-VM: lockdep debug_locks: 1$' "$log" ||
    fail "lockdep was off by the end of the run (after a report, or a KASAN report)"
}

# The self-test: each boot commits its faults in order (lockdep reports once per boot, and a
# KASAN report switches lockdep off: lockdep and irqlock in boots of their own, kasan last),
# each fault with the report that the test run's checks must see in its part of the console.
fault_boots=("none,rcu,sleep,ubsan,list,objects,softlockup,stall,hung,leak,lockdep,kasan" "none,irqlock")
declare -A fault_report=(
  [kasan]='BUG: KASAN: use-after-free in fault_kasan'
  [ubsan]='UBSAN: shift-out-of-bounds'
  [lockdep]='WARNING: possible circular locking dependency detected'
  [irqlock]='WARNING: inconsistent lock state'
  [rcu]='WARNING: suspicious RCU usage'
  [sleep]='BUG: sleeping function called from invalid context'
  [list]='list_del corruption'
  [objects]='ODEBUG: free active'
  [softlockup]='BUG: soft lockup'
  [stall]='detected stall'
  [hung]='blocked for more than 1 seconds'
  [leak]='unreferenced object'
)

# fault_part LOG NAME: the kernel's lines between the fault's begin and end marks.
fault_part() {
  sed -n "/KESTRUN-FAULT: begin $2\$/,/KESTRUN-FAULT: end $2\$/p" "$1"
}

cmd_faults() {
  local out=$1 boot log rc f part seen append failed=0 n=0
  find_kernel
  [ -f "$out/initramfs.cpio.gz" ] || die "no $out/initramfs.cpio.gz: run vm.sh --debug build $out first"
  for boot in "${fault_boots[@]}"; do
    n=$((n + 1))
    log=$out/faults-$n.log
    # Short limits: a soft lockup is reported after 2 s instead of 20, an RCU stall after 3 s
    # (and 5 of lockdep's) instead of 21; the init sets the hung task timeout to 1 s. kmemleak's
    # scans take half a minute: only for the boot with the leak.
    append=$KERNEL_APPEND
    [[ ,$boot, == *,leak,* ]] || KERNEL_APPEND=${KERNEL_APPEND//kestrun.kmemleak=1/}
    qemu_args "$out" "kestrun.faults=$boot watchdog_thresh=1 rcupdate.rcu_cpu_stall_timeout=3"
    KERNEL_APPEND=$append
    echo "vm.sh: boot $n: faults $boot"
    rc=0
    SECONDS=0
    timeout -k 10 "${VM_TIMEOUT:-600}" "${QEMU[@]}" </dev/null 2>&1 | tr -d '\r' >"$log" || rc=$?
    echo "vm.sh: qemu ended with status $rc after ${SECONDS}s (console in $log)"
    grep -q '^KESTRUN-VM: powering off' "$log" || { echo "vm.sh: FAIL: boot $n did not reach its end"; failed=1; }
    for f in $(tr , ' ' <<<"$boot"); do
      part=$(fault_part "$log" "$f")
      # What the test run's checks see: kernel reports in the fault's part, or kmemleak's.
      if [ "$f" = leak ]; then
        seen=$(kmemleak_report "$log")
      else
        seen=$(kernel_faults <(printf '%s\n' "$part"))
      fi
      if ! grep -q "KESTRUN-FAULT: end $f" <<<"$part"; then
        echo "vm.sh: FAIL: $f: no complete part in the console"; failed=1
      elif [ "$f" = none ]; then
        if [ -n "$seen" ]; then
          printf '%s\n' "$seen"; echo "vm.sh: FAIL: none: a report without a fault"; failed=1
        else
          echo "vm.sh: ok: none: no report"
        fi
      elif ! grep -qF "${fault_report[$f]}" <<<"$seen"; then
        printf '%s\n' "$part"
        echo "vm.sh: FAIL: $f: the checks did not see \"${fault_report[$f]}\""; failed=1
      else
        echo "vm.sh: ok: $f: $(grep -F -m1 "${fault_report[$f]}" <<<"$seen" | sed 's/^ *\[[ 0-9.]*\] *//')"
      fi
    done
  done
  [ $failed -eq 0 ] || exit 1
  echo "vm.sh: PASS: every checker's report was seen"
}
