#!/usr/bin/env bash
# ./run demo: runs vantord in ./demo-root with the example settings and a fake flash partition,
# shows its log as it starts, and stops it cleanly on Ctrl-C.
# Usage: tools/demo.sh BUILD_DIR
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(realpath "${1:-$top/build/main}")
root=$top/demo-root

# Run inside a network namespace of its own where we can: nothing can leave the machine.
if [ -z "${VT_DEMO_NETNS:-}" ] && [ "$(id -u)" -eq 0 ] && unshare -n true 2>/dev/null; then
  exec env VT_DEMO_NETNS=1 unshare -n "$0" "$@"
fi
[ -n "${VT_DEMO_NETNS:-}" ] && ip link set lo up

echo "== preparing $root"
rm -rf "$root"
mkdir -p "$root"/{var/run,var/log/versions,var/config/cloud,var/tmp,var/lib,etc,dev,proc,tmp/web}
install -m 0600 "$top/vantord/etc/vantord.ini" "$root/var/config/cloud/vantord.ini"
install -m 0600 "$top/vantord/etc/vantord_keys.ini" "$root/var/config/cloud/vantord_keys.ini"
# Fake flash environment partition: a MAC address at offset 0 and no device id yet.
head -c 4096 /dev/zero > "$root/dev/rkflash0p4"
printf 'ethaddr=02:00:5e:10:00:01' | dd of="$root/dev/rkflash0p4" conv=notrunc status=none
printf 'HW_REVISION=HW: KX520A1\nSW_REVISION=SW: 3.4.1\n' > "$root/var/log/version"
cp /etc/hosts "$root/etc/hosts"
ln -s "$build/vantord/vantord" "$root/var/run/vantord"

echo "== starting vantord (VANTORD_ROOT=$root); Ctrl-C stops it"
VANTORD_ROOT=$root "$root/var/run/vantord" &
daemon=$!
tailer=
stop() {
  echo; echo "== stopping vantord"
  kill -TERM "$daemon" 2>/dev/null || true
  wait "$daemon" 2>/dev/null || true
  kill "$tailer" 2>/dev/null || true
  echo "== vantord stopped; its files are in $root"
  exit 0
}
trap stop INT TERM
for _ in $(seq 50); do [ -f "$root/var/log/plugin_debug.log" ] && break; sleep 0.1; done
tail -n +1 -F "$root/var/log/plugin_debug.log" 2>/dev/null &
tailer=$!
wait "$daemon" || true
kill "$tailer" 2>/dev/null || true
