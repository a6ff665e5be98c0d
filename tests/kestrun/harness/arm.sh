# SPDX-License-Identifier: MIT
# Sourced by vm.sh --arm: the kestrun VM on the appliance's kernel line, Debian 11's 32-bit ARM
# 5.10 armmp kernel, under qemu-system-arm (virt, Cortex-A15, TCG).
#
# kbuild_cross.sh fetch (into KCROSS_DIR, default build/kcross) brings the kernel image of
# exactly its headers' version, its modules, and armhf BusyBox and iproute2; the two modules
# are built the way the ARM compile check builds them; the test program is built static with
# the armhf GoogleTest. A kernel that could not be fetched makes every command exit 77
# (skipped) with apt's reason.

arm_line=5.10
arm_cross=arm-linux-gnueabihf-
KCROSS_DIR=${KCROSS_DIR:-$top/build/kcross}
STRIP=${arm_cross}strip
TESTS_CXX=${arm_cross}g++

find_kernel() {
  local kd=$KCROSS_DIR/kernels/$arm_line
  if [ -f "$kd/skip" ]; then
    echo "vm.sh: the ARM $arm_line kernel is not here: $(cat "$kd/skip")"
    exit 77
  fi
  [ -f "$kd/image" ] || die "no ARM $arm_line kernel in $kd: run kbuild_cross.sh fetch $KCROSS_DIR first"
  KVER=$(cat "$kd/release")
  KIMAGE=$(cat "$kd/image")
  KDIR=$(cat "$kd/kdir")
  MODROOT=$(cat "$kd/modules")
  MODROOT=${MODROOT%/lib/modules/"$KVER"}
  USERLAND=$(cat "$kd/userland")
  BUSYBOX=$USERLAND/bin/busybox
}

busybox_applets() { qemu-arm-static "$BUSYBOX" --list-full; }

build_modules() {
  local cc
  "$here/kbuild_cross.sh" modules "$KCROSS_DIR" "$arm_line" "$1"
  # The benchmark's floors with the compiler the kestrun build took (kbuild_cross.sh kdir).
  cc=$("$here/kbuild_cross.sh" kdir "$KCROSS_DIR" "$arm_line" 2>/dev/null | awk '{ print $2 }')
  [ -n "$cc" ] || die "no ARM compiler for the $arm_line kernel"
  build_floor "$1" "$1/src" ARCH=arm CROSS_COMPILE="$arm_cross" CC="$cc"
}

# add_elf ROOT PATH: USERLAND/PATH into ROOT/PATH, with its program interpreter and the
# libraries its NEEDED entries name, found where the armhf packages put them.
add_elf() {
  local root=$1 path=$2 lib dir found
  [ ! -e "$root$path" ] || return 0
  install -D -m 755 "$(readlink -f "$USERLAND$path")" "$root$path"
  lib=$("${arm_cross}readelf" -l "$USERLAND$path" | sed -n 's/.*Requesting program interpreter: \(.*\)]$/\1/p')
  [ -z "$lib" ] || add_elf "$root" "$lib"
  for lib in $("${arm_cross}readelf" -d "$USERLAND$path" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p'); do
    found=
    for dir in /lib/arm-linux-gnueabihf /usr/lib/arm-linux-gnueabihf /lib /usr/lib; do
      if [ -e "$USERLAND$dir/$lib" ]; then add_elf "$root" "$dir/$lib"; found=1; break; fi
    done
    [ -n "$found" ] || die "$path needs $lib, which the armhf packages do not hold"
  done
}

add_ip() {
  add_elf "$1" /bin/ip
  ln -s /bin/ip "$1/sbin/ip"
}

# The virt machine's device tree describes only the CPUs qemu runs: it is dumped and given the
# other possible CPUs, up to six, which the kernel does not bring up (maxcpus). So CPUS are
# online of six possible, as on x86, without qemu emulating idle CPUs.
qemu_machine() {
  local cpus=$2 dtb=$1/virt-$2.dtb cpu
  QEMU=(qemu-system-arm -M virt -cpu cortex-a15 -accel tcg,thread=multi -smp "$cpus" -m 512M)
  "${QEMU[@]}" -machine dumpdtb="$dtb.base" -nographic -nic none >/dev/null 2>&1
  { dtc -q -I dtb -O dts "$dtb.base"
    printf '/ {\n\tcpus {\n'
    for ((cpu = cpus; cpu < 6; cpu++)); do
      printf '\t\tcpu@%d {\n\t\t\tdevice_type = "cpu";\n\t\t\tcompatible = "arm,cortex-a15";\n' "$cpu"
      printf '\t\t\treg = <%d>;\n\t\t\tenable-method = "psci";\n\t\t};\n' "$cpu"
    done
    printf '\t};\n};\n'
  } | dtc -q -I dts -O dtb -o "$dtb"
  rm "$dtb.base"
  QEMU+=(-dtb "$dtb")
  CMDLINE="console=ttyAMA0 maxcpus=$cpus"
}
