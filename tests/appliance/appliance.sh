#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The emulated appliance: Debian 11's 5.10 armmp kernel under qemu-system-arm -M virt (TCG,
# 2 CPUs) with a BusyBox root file system (armhf busybox-static, its applets the shell tools), the
# armhf libraries the daemon needs (those the cross build installs), the firmware overlay of
# ./run package and the stand-in agents built for armhf. Its virtio NIC is a tap device in a
# network namespace of this machine, where dnsmasq, cloudsim and nginx (native builds) serve the
# cloud at 10.0.2.1; the appliance is 10.0.2.15 and reaches the cloud by its names, trusting the
# test CA made for this run. Its persistent storage is a virtio disk, a raw image with ext4 (see
# the init): OUTDIR/disk.PID.img, made afresh for each run and removed at its end, or the image
# VT_APPLIANCE_DISK names, made when missing and kept (a later boot finds what the last one left).
#
#   appliance.sh fetch OUTDIR                 armhf busybox-static (apt-get download) into OUTDIR
#   appliance.sh test|shell OUTDIR NATIVE ARM KCROSS PACKAGE
#       NATIVE, ARM: the native and armhf build trees; KCROSS: kbuild_cross.sh's directory (the
#       5.10 kernel image and modules); PACKAGE: ./run package's directory (the overlay).
#       test: boots with vt.mode=test, runs the scenario inside (tests/appliance/scenario.sh) and
#       checks its outcome, the cloud's records, the kernel log and the disk's file system (e2fsck
#       -n after the clean power-off); exit 0 when all passed. Its
#       RTP step runs rtp_stand_in as the voice application inside and as the far end here, for
#       the load VT_APPLIANCE_RTP="CHANNELS RATE SECONDS" (default 200 50 5), and compares the
#       counts of both sides.
#       shell: boots and gives the appliance's console (a shell, vantorctl on PATH); Ctrl-C (or
#       the shell's exit) stops everything.
#       powercut [CUTS [SEED]]: the power-cut campaign (tests/appliance/powercut_host.sh).
#       bench: boots with vt.mode=bench (tests/appliance/measure.sh) and prints the appliance's
#       figures as Markdown: the idle daemon, the stripped daemon's size, and the same RTP load
#       (VT_APPLIANCE_RTP, default 200 50 10) through kestrun and through UDP sockets.
set -euo pipefail
self=$(realpath "${BASH_SOURCE[0]}")
here=$(dirname "$self")
top=$(cd "$here/../.." && pwd)
die() { echo "appliance.sh: $*" >&2; exit 1; }
say() { echo "appliance.sh: $*"; }

cmd=${1:-}
case $cmd in
  fetch)
    [ $# -eq 2 ] || die "usage: appliance.sh fetch OUTDIR"
    out=$(realpath -m "$2")
    mkdir -p "$out/debs"
    if ! ls "$out"/debs/busybox-static_*_armhf.deb >/dev/null 2>&1; then
      (cd "$out/debs" && apt-get -q download busybox-static:armhf) >"$out/fetch.log" 2>&1 ||
        { cat "$out/fetch.log" >&2; die "cannot download busybox-static:armhf"; }
    fi
    rm -rf "$out/busybox"
    dpkg-deb -x "$out"/debs/busybox-static_*_armhf.deb "$out/busybox"
    exit 0 ;;
  test | shell | bench) [ $# -eq 6 ] || die "usage: appliance.sh test|shell|bench OUTDIR NATIVE ARM KCROSS PACKAGE" ;;
  powercut) [ $# -ge 6 ] && [ $# -le 8 ] || die "usage: appliance.sh powercut OUTDIR NATIVE ARM KCROSS PACKAGE [CUTS [SEED]]" ;;
  *) die "usage: appliance.sh fetch OUTDIR | test|shell|bench|powercut OUTDIR NATIVE ARM KCROSS PACKAGE" ;;
esac
out=$(realpath -m "$2") native=$(realpath "$3") arm=$(realpath "$4") kcross=$(realpath "$5") pkgdir=$(realpath "$6")

# A network namespace of its own: the tap device, the cloud's ports and every packet stay in it.
if [ -z "${VT_APPLIANCE_NETNS:-}" ]; then
  [ "$(id -u)" -eq 0 ] || { echo "appliance.sh: skipped: needs root (a network namespace and a tap device)"; exit 77; }
  exec env VT_APPLIANCE_NETNS=1 unshare -n "$self" "$@"
fi
# bench: the progress goes to standard error, the tables alone to standard output.
[ "$cmd" = bench ] && exec 3>&1 1>&2

kd=$kcross/kernels/5.10
[ ! -f "$kd/skip" ] || { echo "appliance.sh: skipped: no 5.10 armmp kernel: $(cat "$kd/skip")"; exit 77; }
image=$(cat "$kd/image") modules=$(cat "$kd/modules") release=$(cat "$kd/release")
overlay=$(ls "$pkgdir"/vantord-overlay-*-armhf.tar.gz 2>/dev/null | head -1)
busybox=$out/busybox/bin/busybox
for f in "$image" "$overlay" "$busybox" "$arm/tests/agents/bin/nimbard" "$arm/tests/agents/bin/keldrin" \
         "$arm/tests/appliance/rtp_stand_in" "$native/tests/appliance/rtp_stand_in" \
         "$native/tools/cloudsim/cloudsim" "$native/tools/cloudsim/make_package"; do
  [ -e "$f" ] || die "$f is missing"
done
qemu=$(command -v qemu-system-arm) || die "qemu-system-arm is not installed"

api=api.cloud.invalid accounts=accounts.cloud.invalid pbx=pbx.cloud.invalid
dl=dl.cloud.invalid dl2=dl2.cloud.invalid host_ip=10.0.2.1 dev_ip=10.0.2.15
keys=$top/vantord/etc/vantord_keys.ini

work=$(mktemp -d /tmp/vt-app.XXXXXX)
pids=()
cleanup() {
  set +e
  for ((k = ${#pids[@]} - 1; k >= 0; k--)); do kill -TERM "${pids[k]}" 2>/dev/null; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null; done
  [ -n "${VT_APPLIANCE_KEEP:-}" ] && { say "work files kept in $work${disk_own:+ and $disk_own}"; return; }
  rm -rf "$work"
  [ -z "${disk_own:-}" ] || rm -f "$disk_own"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

# --- The cloud: test CA, packages, dnsmasq, nginx, cloudsim on the tap device ---------------------
mkdir -p "$work"/{sim,www/pkg,nginx,root}
mapfile -t cert_args < <("$top/tools/cloudsim/make_certs.sh" "$work/pki" "$api" "$accounts" "$pbx" "$dl")

# Two plug-ins, the two stand-in agents. An installer gives its agent the new version text; it
# runs in /tmp/up_cloud under the appliance's BusyBox sh, and shows its start on the console (where
# the power-cut campaign aims its install cuts).
installer() { # installer NAME VERSION
  cat > "$work/install-$1.sh" <<EOF
#!/bin/sh
echo "installer: start $1" > /dev/console
sed -i 's/^version=.*/version=$2/' /var/run/$1.fake || { echo "cannot install" > up_msg; printf 'xx' > up_stat; exit 0; }
printf 'installed\\n' > up_stat
echo ok > up_msg
EOF
}
installer nimbard 1.1.0
installer keldrin 2.0
# nimbard's link is the package itself; keldrin's redirects to another server, which the internal
# download does not follow (it asks the first server again) and wget does. The power-cut
# campaign's offers are forced (the daemon upgrades at its first check) and both links direct.
if [ "$cmd" = powercut ]; then
  force=(--force) link_k=http://$dl2:8081/pkg/keldrin-2.0.tgz
else
  force=() link_k=http://$dl:8080/moved/keldrin-2.0.tgz
fi
offer_n=$("$native/tools/cloudsim/make_package" --out "$work/www/pkg/nimbard-1.1.0.tgz" --keys "$keys" --version 1.1.0 \
          --link "http://$dl:8080/pkg/nimbard-1.1.0.tgz" --installer "$work/install-nimbard.sh" --filler 262144 "${force[@]}")
offer_k=$("$native/tools/cloudsim/make_package" --out "$work/www/pkg/keldrin-2.0.tgz" --keys "$keys" --version 2.0 \
          --link "$link_k" --installer "$work/install-keldrin.sh" --filler 65536 "${force[@]}")
own_version=$(sed -n 's/^project(vantord VERSION \([0-9.]*\).*/\1/p' "$top/CMakeLists.txt")
printf '{"offers":{"nimbard":{"rel_info":"nimbard 1.1.0",%s,"keldrin":{"rel_info":"keldrin 2.0",%s,"vantord":{"to_version":"%s","version_name":"vantord-%s.tgz","rel_info":"current"}}}\n' \
  "${offer_n#\{}" "${offer_k#\{}" "$own_version" "$own_version" > "$work/sim/state.json"

ip link set lo up
ip tuntap add dev vt0 mode tap
ip addr add "$host_ip/24" dev vt0
# A long queue towards the appliance: its virtual CPUs pause now and then on a loaded host.
ip link set vt0 txqueuelen 20000
ip link set vt0 up

dnsmasq -k --conf-file=/dev/null --no-resolv --no-hosts --no-poll --bind-interfaces --listen-address="$host_ip" \
  --port=53 --user=root --pid-file="$work/dnsmasq.pid" --log-facility="$work/dnsmasq.log" \
  --host-record="$api,$host_ip" --host-record="$accounts,$host_ip" --host-record="$pbx,$host_ip" \
  --host-record="$dl,$host_ip" --host-record="$dl2,$host_ip" </dev/null &
pids+=($!)

# shellcheck source=../../tools/cloudsim/nginx_conf.sh
. "$top/tools/cloudsim/nginx_conf.sh"
nginx_conf "$work/nginx" "$(cat <<EOF
  server {
    listen $host_ip:8080;
    server_name $dl;
    root $work/www;
    location /moved/ { return 302 http://$dl2:8081/pkg/keldrin-2.0.tgz; }
    location = /pkg/keldrin-2.0.tgz { return 404; }
  }
  server {
    listen $host_ip:8081;
    server_name $dl2;
    root $work/www;
  }
EOF
)"
nginx -p "$work/nginx/" -c "$work/nginx/nginx.conf" -e "$work/nginx/error.log" </dev/null &
pids+=($!)

start_cloudsim() { # start_cloudsim STATEDIR: cloudsim on its state there; its pid in $sim_pid
  # shellcheck disable=SC2068
  "$native/tools/cloudsim/cloudsim" --state "$1" --listen "$host_ip" --keys "$keys" ${cert_args[@]} \
    --api-host "$api" --accounts-host "$accounts" --pbx-host "$pbx" --account demo=demo-password --pbx-vcode 123456 \
    </dev/null >"$1/cloudsim.out" 2>"$1/cloudsim.err" &
  sim_pid=$!
  pids+=($sim_pid)
  for _ in $(seq 100); do grep -q '^cloudsim listening' "$1/cloudsim.out" 2>/dev/null && break; sleep 0.05; done
  grep -q '^cloudsim listening' "$1/cloudsim.out" || { cat "$1/cloudsim.err" >&2; die "cloudsim did not start"; }
}
[ "$cmd" = powercut ] || start_cloudsim "$work/sim"

# --- The appliance's root file system ---------------------------------------------------------
r=$work/root
mkdir -p "$r"/{bin,sbin,usr/bin,usr/sbin,proc,sys,dev,tmp,etc/ssl,etc/vt,appliance,var/run,var/tmp,var/lib,var/bin} \
         "$r"/var/log/versions "$r"/var/config/cloud
install -m 755 "$busybox" "$r/bin/busybox"
for applet in $(qemu-arm-static "$r/bin/busybox" --list-full); do
  [ -e "$r/$applet" ] || ln -s /bin/busybox "$r/$applet"
done
tar -xzf "$overlay" -C "$r"
install -m 755 "$arm/tests/agents/bin/nimbard" "$arm/tests/agents/bin/keldrin" "$r/var/run/"
install -m 755 "$arm/tests/appliance/rtp_stand_in" "$r/usr/bin/"

# The shared libraries of every armhf program, as the cross build's packages installed them.
libdir=/usr/lib/arm-linux-gnueabihf
copy_libs() { # copy_libs ELF...: their NEEDED libraries, recursively
  local f lib
  for f in "$@"; do
    for lib in $(arm-linux-gnueabihf-readelf -d "$f" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
      [ -e "$r$libdir/$lib" ] && continue
      [ -e "$libdir/$lib" ] || die "armhf library $lib (needed by $f) is not installed"
      mkdir -p "$r$libdir"
      cp -L "$libdir/$lib" "$r$libdir/$lib"
      copy_libs "$libdir/$lib"
    done
  done
}
copy_libs "$r/var/run/vantord" "$r/usr/bin/vantorctl" "$r/var/run/nimbard" "$r/var/run/keldrin" "$r/usr/bin/rtp_stand_in"
mkdir -p "$r/lib"
cp -L /lib/ld-linux-armhf.so.3 "$r/lib/ld-linux-armhf.so.3"

# The drivers of the emulated board (virtio network, random source and disk) and of ext4.
for m in kernel/net/core/failover.ko kernel/drivers/net/net_failover.ko kernel/drivers/virtio/virtio_mmio.ko \
         kernel/drivers/net/virtio_net.ko kernel/drivers/char/hw_random/rng-core.ko \
         kernel/drivers/char/hw_random/virtio-rng.ko kernel/drivers/block/virtio_blk.ko kernel/lib/crc16.ko \
         kernel/crypto/crc32c_generic.ko kernel/fs/mbcache.ko kernel/fs/jbd2/jbd2.ko kernel/fs/ext4/ext4.ko; do
  mkdir -p "$(dirname "$r/lib/modules/$release/$m")"
  cp "$modules/$m" "$r/lib/modules/$release/$m"
done

# The device: settings naming the cloud and its DNS server, the demo keys, identity and versions.
sed -e "s/^api_server=.*/api_server=$api/" -e "s/^accounts_server=.*/accounts_server=$accounts/" \
    -e "s/^brisvane_server=.*/brisvane_server=$pbx/" -e "s/^dns\([123]\)=.*/dns\1=$host_ip/" \
    "$r/var/config/cloud/vantord.ini" > "$r/var/config/cloud/vantord.ini.new"
mv "$r/var/config/cloud/vantord.ini.new" "$r/var/config/cloud/vantord.ini"
chmod 600 "$r/var/config/cloud/vantord.ini"
install -m 600 "$keys" "$r/var/config/cloud/vantord_keys.ini"
head -c 2048 /dev/zero > "$r/etc/vt/rkflash0p4"
printf 'ethaddr=02:00:5e:10:00:2a' | dd of="$r/etc/vt/rkflash0p4" conv=notrunc status=none
printf 'HW_REVISION=HW: V1.0 KX520\nSW_REVISION=SW: 3.4.1\n' > "$r/var/log/version"
# The hosts file the daemon edits lives on the persistent disk, as a link into /var.
mkdir -p "$r/var/etc"
printf '127.0.0.1 localhost\n' > "$r/var/etc/hosts"
ln -s /var/etc/hosts "$r/etc/hosts"
printf 'nameserver %s\n' "$host_ip" > "$r/etc/resolv.conf"
printf 'root:x:0:0:root:/:/bin/sh\n' > "$r/etc/passwd"
printf 'root:x:0:\n' > "$r/etc/group"
printf 'export PATH=/usr/bin:/bin:/usr/sbin:/sbin:/var/run SSL_CERT_FILE=/etc/ssl/cloud-ca.pem\nPS1="appliance:\\w# "\n' \
  > "$r/etc/profile"
cp "$work/pki/ca.pem" "$r/etc/ssl/cloud-ca.pem"
for a in nimbard keldrin; do printf 'keepalive_ms=20000\n' > "$r/var/run/$a.fake"; done
printf 'version=1.0.25\n' >> "$r/var/run/nimbard.fake"
printf 'version=1.0\n' >> "$r/var/run/keldrin.fake"
printf '[{"app_name":"vantord","version":"%s"},{"app_name":"nimbard","version_name":"nimbard-1.0.25.tgz","version":"1.0.25"},{"app_name":"keldrin","version_name":"keldrin-1.0.tgz","version":"1.0"}]' \
  "$own_version" > "$r/var/config/cloud/cloud_plugin_version.json"
# The armhf unit tests that skip under qemu-arm (they start the stand-in agents), with the
# filter of those tests, and what they find at the paths the cross build compiled in; and the
# install script's tests, which find the appliance's BusyBox there.
if [ "$cmd" = test ]; then
  mkdir -p "$r/appliance/unit" "$r$arm/tests/agents/bin" "$r$arm/tools/vantorctl" "$r$top/vantord/etc" \
           "$r$top/tests/vantord"
  install -m 755 "$arm/tests/agents/bin/nimbard" "$arm/tests/agents/bin/keldrin" "$r$arm/tests/agents/bin/"
  install -m 755 "$r/usr/bin/vantorctl" "$r$arm/tools/vantorctl/vantorctl"
  install -m 644 "$keys" "$r$top/vantord/etc/vantord_keys.ini"
  cp -r "$top/tests/vantord/fixtures" "$r$top/tests/vantord/"
  for src in $(grep -l 'VT_REQUIRE_FAKE_AGENTS()' "$top"/tests/vantord/unit/*_test.cc); do
    name=$(basename "$src" .cc)
    [ -x "$arm/tests/$name" ] || die "$arm/tests/$name is missing (build the armhf tree)"
    arm-linux-gnueabihf-strip -o "$r/appliance/unit/$name" "$arm/tests/$name"
    awk -f "$here/agent_tests.awk" "$src" | sort -u | paste -sd: > "$r/appliance/unit/$name.filter"
    [ -s "$r/appliance/unit/$name.filter" ] || die "no agent tests found in $src"
    copy_libs "$r/appliance/unit/$name"
  done
  # The install script with good and hostile packages, and packages too big for a small /tmp,
  # under the appliance's own BusyBox and kernel as well (the web pages' case makes its bzip2
  # fixture with a compressor the appliance does not have).
  arm-linux-gnueabihf-strip -o "$r/appliance/unit/upgrade_install_tools_test" "$arm/tests/upgrade_install_tools_test"
  echo 'InstallTools.Good*:InstallTools.Hostile*:InstallTools.PackageThatCannot*' \
    > "$r/appliance/unit/upgrade_install_tools_test.filter"
  copy_libs "$r/appliance/unit/upgrade_install_tools_test"
fi
install -m 755 "$here/init" "$r/init"
install -m 755 "$here/scenario.sh" "$here/measure.sh" "$here/agent_tests.sh" "$here/powercut.sh" "$r/appliance/"
(cd "$r" && find . | LC_ALL=C sort | cpio -o -H newc --quiet | gzip -1) > "$work/initrd.gz"
say "root file system: $(du -sh "$r" | cut -f1) ($(stat -c %s "$work/initrd.gz") bytes packed); kernel $release"

# --- The persistent disk ------------------------------------------------------------------------
# A raw image with an empty ext4 file system, which the appliance prepares from its overlay on
# first use. qemu writes it with O_DIRECT (cache=none): the guest sees a disk with a write cache
# and sends its flushes, and nothing of it waits in this machine's page cache.
new_disk() { # new_disk FILE
  rm -f "$1"
  truncate -s 128M "$1"
  mkfs.ext4 -q -F -b 4096 -L vtdata "$1" || die "mkfs.ext4 $1 failed"
}
# Named by this run's process, so that runs side by side never share one; removed at the end.
if [ -n "${VT_APPLIANCE_DISK:-}" ] && [ "$cmd" != powercut ]; then
  disk=$VT_APPLIANCE_DISK
  [ -f "$disk" ] || new_disk "$disk"
else
  disk=$out/$([ "$cmd" = powercut ] && echo powercut || echo disk).$$.img disk_own=$disk
  new_disk "$disk"
fi
# fsck_disk FILE: the file system checker finds nothing to repair (read-only, from this side).
fsck_disk() { e2fsck -fn "$1" > "$work/fsck.out" 2>&1 || { sed 's/^/  | /' "$work/fsck.out"; return 1; }; }

# --- The boot ---------------------------------------------------------------------------------
qargs=(-M virt -cpu cortex-a15 -smp 2 -m 512M -no-reboot -display none -kernel "$image" -initrd "$work/initrd.gz"
       -netdev tap,id=n0,ifname=vt0,script=no,downscript=no -device virtio-net-device,netdev=n0,mac=02:00:5e:10:00:2a,rx_queue_size=1024
       -device virtio-rng-device
       -drive "file=$disk,format=raw,if=none,id=d0,cache=none,aio=threads" -device virtio-blk-device,drive=d0)
if [ "$cmd" = powercut ]; then
  # shellcheck source=powercut_host.sh
  . "$here/powercut_host.sh"
  exit $?
fi
if [ "$cmd" = shell ]; then
  say "booting; the console follows (Ctrl-C stops everything)"
  "$qemu" "${qargs[@]}" -append "console=ttyAMA0 quiet vt.mode=shell" -chardev stdio,id=con,signal=on -serial chardev:con || true
  exit 0
fi

say "booting: vt.mode=$cmd"
t0=$SECONDS
console=$work/console.log
# The RTP load (channels, packets per second each, seconds): VT_APPLIANCE_RTP="C R S".
if [ "$cmd" = test ]; then default_load="200 50 5"; else default_load="200 50 10"; fi
read -r rtp_ch rtp_rate rtp_s <<<"${VT_APPLIANCE_RTP:-$default_load}"
timeout 600 "$qemu" "${qargs[@]}" -append "console=ttyAMA0 loglevel=4 vt.mode=$cmd vt.rtp=$rtp_ch,$rtp_rate,$rtp_s" \
  -serial "file:$console" </dev/null &
qpid=$!
pids+=($qpid)
# The host's far end starts each time the appliance's side has opened its channels.
shown=0 peers=0 peer=''
while kill -0 $qpid 2>/dev/null; do
  sleep 0.5
  n=$(wc -l < "$console")
  if [ "$n" -gt "$shown" ]; then sed -n "$((shown + 1)),${n}p" "$console" | grep -E '^(appliance|rtp|bench)' || true; shown=$n; fi
  if [ "$(grep -c '^rtp [a-z]*: .* channels open' "$console")" -gt $peers ]; then
    [ -n "$peer" ] && wait "$peer"
    peers=$((peers + 1))
    "$native/tests/appliance/rtp_stand_in" peer "$rtp_ch" "$rtp_rate" "$rtp_s" >"$work/peer$peers.out" 2>&1 &
    peer=$!
    pids+=($peer)
  fi
done
wait $qpid || true
n=$(wc -l < "$console")
[ "$n" -gt "$shown" ] && sed -n "$((shown + 1)),${n}p" "$console" | grep -E '^(appliance|rtp|bench)' || true
say "boot to power-off: $((SECONDS - t0)) s"
[ -n "$peer" ] && { wait "$peer" || true; }

if [ "$cmd" = bench ]; then
  tr -d '\r' < "$console" > "$work/console.txt"
  val() { sed -n "s/^bench: $1 \([0-9]*\).*/\1/p" "$work/console.txt" | head -n 1; }
  mem() { val "mem $1"; }
  ticks=$(val idle_cpu_ticks)
  [ -n "$ticks" ] || { sed 's/^/  | /' "$console" | tail -n 40; die "no figures from the appliance"; }
  exec 1>&3
  printf '| figure (vantord idle on the appliance: armhf, Linux %s, qemu TCG, 2 CPUs) | value |\n|---|---:|\n' "$release"
  printf '| CPU time over 60 s | %s s (%s %% of one CPU) |\n' "$(awk -v t="$ticks" 'BEGIN{printf "%.2f", t/100}')" \
    "$(awk -v t="$ticks" 'BEGIN{printf "%.3f", t/100/60*100}')"
  printf '| RSS | %s KiB |\n| PSS | %s KiB |\n| private (clean + dirty) | %s KiB |\n' "$(mem Rss)" "$(mem Pss)" \
    "$(( $(mem Private_Clean) + $(mem Private_Dirty) ))"
  printf '| stripped armhf binary (overlay var/run/vantord) | %s bytes |\n' "$(tar -xzOf "$overlay" var/run/vantord | wc -c)"
  echo
  # The resident memory by mapping, largest first, beside the pages touched with fault-around off.
  printf '| the idle daemon'"'"'s memory by mapping (KiB) | RSS | PSS | mapped | RSS, fault-around off |\n|---|---:|---:|---:|---:|\n'
  awk '
    function name(first,   i, n) { n = $first; for (i = first + 1; i <= NF - 5; i++) n = n " " $i; return n }
    $2 == "map" { n = name(3); rss[n] = $(NF - 4); pss[n] = $(NF - 3); size[n] = $(NF - 1) }
    $2 == "touched" && $3 == "Rss" { total = $4 }
    $2 == "touched" && $3 != "Rss" && $3 != "fault_around_was" { touched[name(3)] = $(NF - 4) }
    END {
      for (n in rss) printf "%d\t| %s | %d | %d | %d | %s |\n", rss[n], n, rss[n], pss[n], size[n], (n in touched) ? touched[n] : "-"
      if (total != "") printf "0\t| all (smaps_rollup) | | | | %d |\n", total
    }' "$work/console.txt" | sort -t "$(printf '\t')" -k1,1nr | cut -f2-
  echo
  printf '| RTP in the appliance: %s channels x %s packets/s for %s s each way | kestrun | UDP sockets | kestrun / sockets |\n|---|---:|---:|---:|\n' \
    "$rtp_ch" "$rtp_rate" "$rtp_s"
  kv() { sed -n "s/^bench: rtp $1 busy_ticks \([0-9]*\) .* $2 \([0-9]*\).*/\\2/p" "$work/console.txt" | head -n 1; }
  bt() { sed -n "s/^bench: rtp $1 busy_ticks \([0-9]*\).*/\\1/p" "$work/console.txt" | head -n 1; }
  ratio() { awk -v a="$1" -v b="$2" 'BEGIN{ if (b > 0) printf "%.2f", a / b; else print "-" }'; }
  kb=$(bt voice) sb=$(bt sockets)
  printf '| CPU time of the appliance (all CPUs) | %s s | %s s | %s |\n' "$(ratio "$kb" 100)" "$(ratio "$sb" 100)" "$(ratio "$kb" "$sb")"
  for f in received sent; do
    printf '| frames %s by the appliance | %s | %s | %s |\n' "$f" "$(kv voice $f)" "$(kv sockets $f)" "$(ratio "$(kv voice $f)" "$(kv sockets $f)")"
  done
  printf '| ticks of 20 ms that started late (of %s) | %s | %s | |\n' "$((rtp_rate * rtp_s))" "$(kv voice late)" "$(kv sockets late)"
  cat <<EOF

qemu-system-arm -M virt, TCG, 2 CPUs, 512 MiB: emulated code runs far slower than native, so the
CPU figures are the emulator's, to be compared with each other (the ratio column), not with native
ones. Idle: run mode on, activated, both stand-in agents running (keep-alives every 20 s), 60 s from
10 s after start-up, from /proc/PID/stat and smaps_rollup; by mapping from /proc/PID/smaps (a
thread's stack is the mapping that holds its stack pointer; the root file system is in RAM, so
every page of a library is cached and the kernel's fault-around maps up to 64 KiB of them at each
fault). The last column is a second start of the daemon with fault-around off (4 KiB), 40 s after
it answered: the pages it touched itself. RTP: the same load each way, the host's
far end one UDP socket per channel; on the appliance first \`rtp_stand_in voice\` (kestrun: send
slots and one flush ioctl a tick, RTP_IOC_COLLECT), then, with kestrun unloaded, \`rtp_stand_in
sockets\` (one connected socket per channel, epoll, recvmmsg, one send a frame); CPU time is the
busy time of both CPUs over each run.
EOF
  exit 0
fi

bad=0
grep -q '^appliance: scenario passed' "$console" || { say "the scenario did not pass"; bad=1; }
grep -q '^appliance: persistent disk prepared' "$console" || { say "the persistent disk was not prepared"; bad=1; }
fsck_disk "$disk" || { say "the persistent disk's file system is not clean"; bad=1; }
grep -q '^appliance: unit tests passed' "$console" || { say "the unit tests inside did not pass"; bad=1; }
if grep -E 'BUG|WARNING:|Oops|general protection|Kernel panic' "$console"; then say "kernel trouble (above)"; bad=1; fi
# The cloud's records: both upgrades reported "ok".
for p in nimbard keldrin; do
  tr -d ' \n' < "$work/sim/state.json" | grep -q "\"app_name\":\"$p\",[^}]*\"upgrade_result\":\"ok\"" ||
    { say "cloudsim has no \"ok\" report for $p"; bad=1; }
done
# RTP: what each side sent, the other received, all of it.
[ -f "$work/peer1.out" ] && sed 's/^/appliance.sh: /' "$work/peer1.out"
voice_line=$(sed -n 's/\r$//; /^rtp voice: channels /p' "$console")
peer_line=$(grep '^rtp peer: channels' "$work/peer1.out" 2>/dev/null || true)
field() { sed -n "s/.* $2 \([0-9]*\).*/\1/p" <<<"$1"; }
want=$((rtp_ch * rtp_rate * rtp_s))
if [ -z "$voice_line" ] || [ -z "$peer_line" ]; then
  say "RTP: no result from $([ -z "$voice_line" ] && echo "the voice application" || echo "the host's peer")"; bad=1
else
  for pair in "voice:sent peer:received" "peer:sent voice:received"; do
    set -- ${pair/:/ } ; a_role=$1 a_field=$2
    b=${pair#* }; b_role=${b%%:*} b_field=${b#*:}
    a_line=${a_role}_line b_line=${b_role}_line
    a=$(field "${!a_line}" "$a_field") b=$(field "${!b_line}" "$b_field")
    if [ "$a" != "$want" ] || [ "$b" != "$want" ]; then
      say "RTP: $a_role $a_field $a, $b_role $b_field $b, want $want"; bad=1
    fi
  done
  for l in "$voice_line" "$peer_line"; do [ "$(field "$l" bad)" = 0 ] || { say "RTP: bad frames: $l"; bad=1; }; done
  [ $bad != 0 ] || say "RTP: $rtp_ch channels x $rtp_rate packets/s for $rtp_s s, $want frames each way, all arrived"
fi
grep -q "GET /pkg/nimbard-1.1.0.tgz" "$work/nginx/access.log" || { say "nginx served no nimbard package"; bad=1; }
grep -q '"GET /pkg/keldrin-2.0.tgz HTTP/1.1" 200' "$work/nginx/access.log" || { say "nginx did not serve keldrin's package"; bad=1; }
if [ $bad != 0 ]; then
  say "console log:"
  sed 's/^/  | /' "$console" | tail -n 80
  exit 1
fi
say "appliance scenario passed"
