#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The benchmarks of ./run bench: tests/bench/bench.sh BUILD_DIR VM_DIR [VM_ARM_DIR]
# Each benchmark is one `section` line below; its figures are printed and appended to
# bench/results.md, which starts with the machine and the date.
set -uo pipefail
if [ $# -lt 1 ]; then
  echo "usage: $0 BUILD_DIR [VM_DIR [VM_ARM_DIR]]" >&2
  exit 2
fi
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=$(cd "$1" && pwd)
vm=${2:-}
vm_arm=${3:-}
out=$top/bench/results.md
mkdir -p "$top/bench"
status=0

{
  echo "# Benchmark results"
  echo
  echo "- date: $(date -u '+%Y-%m-%d %H:%M UTC')"
  echo "- machine: $(lscpu | sed -n 's/^Model name: *//p' | head -1), $(nproc) cores ($(uname -m), Linux $(uname -r))"
  echo "- build: $(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build/CMakeCache.txt"), $(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$build/CMakeCache.txt" | xargs basename) $(c++ -dumpfullversion 2>/dev/null)"
  echo "- MB/s are 10^6 bytes per second; each figure is the median, with the lowest and highest in brackets, of at least five runs in which the two sides compared take turns."
} >"$out"
cat "$out"

# section TITLE PROGRAM [ARGS...]: runs one benchmark program, which prints Markdown; with
# BENCH_WRAP set, under that command (words split at blanks: taskset, an emulator).
section() {
  local title=$1 wrap=()
  read -r -a wrap <<<"${BENCH_WRAP:-}"
  shift
  printf '\n## %s\n\n' "$title" | tee -a "$out"
  if [ ! -x "$1" ]; then
    echo "(not built: $1)" | tee -a "$out"
    status=1
    return
  fi
  "${wrap[@]}" "$@" | tee -a "$out"
  case ${PIPESTATUS[0]} in
    0) ;;
    77) echo "(skipped)" | tee -a "$out" ;;
    *) echo "(failed: $*)" | tee -a "$out"
       status=1 ;;
  esac
}

# The digests pinned to one CPU (the last this script may use), natively and as the armhf build
# under qemu-arm.
digest_cpu=$(taskset -pc $$ | sed 's/.*: *//; s/.*[,-]//')
BENCH_WRAP="taskset -c $digest_cpu" section "Digests: vantord against OpenSSL" "$build/tests/bench/digest_bench"
BENCH_WRAP="taskset -c $digest_cpu qemu-arm-static" section \
  "Digests on 32-bit ARM, emulated: the armhf build against armhf OpenSSL under qemu-arm" \
  "$top/build/arm/tests/bench/digest_bench" --emulator qemu-arm-static
section "HTTP client: internal download against wget; API exchange on a kept-open against a fresh connection" \
  "$build/tests/bench/http_bench" 5
section "Plug-in upgrade: \"update\" to status 8 for a 16 MiB package; signature check against openssl dgst; the Parameter Service meanwhile" \
  "$build/tests/bench/upgrade_bench" 5
section "Parameter Service: local queries beside a UDP echo through the same client code; the idle daemon" "$build/tests/bench/param_bench" 60 "$top/build/arm/vantord/vantord"
section "kestrun in the VM: receive and transmit against UDP sockets (epoll, recvmmsg/sendmmsg)" \
  "$top/tests/kestrun/vm.sh" bench "$vm"
VM_CPUS=6 KESTRUN_BENCH_ENV="KR_ONLY=scale" section \
  "kestrun in the VM: receive on 1, 2 and 4 CPUs (RPS) beside UDP sockets and the floor; the channel lock's holds and waits" \
  "$top/tests/kestrun/vm.sh" bench "$vm"
section "The emulated appliance: the idle daemon on 32-bit ARM Linux 5.10, its memory by mapping; kestrun against UDP sockets there" \
  "$top/tests/appliance/appliance.sh" bench "$top/build/appliance" "$build" "$top/build/arm" "$top/build/kcross" \
  "$top/build/package"
# The same on the appliance's kernel. Its kernel cannot time the lock holds (no hist triggers,
# no data symbols in /proc/kallsyms).
if [ -n "$vm_arm" ]; then
  KESTRUN_BENCH_ENV="KR_ONLY=rx,tx,iprule" section \
    "kestrun in the ARM VM (Debian 11's armmp 5.10, qemu-system-arm): receive and transmit against UDP sockets; only the ratios within this run mean anything (TCG emulates ARM on x86)" \
    "$top/tests/kestrun/vm.sh" --arm bench "$vm_arm"
fi

: "${vm:=}"  # the VM build directory, for the kernel module's benchmarks
echo
echo "results: $out"
exit $status
