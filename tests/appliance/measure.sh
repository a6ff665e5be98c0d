#!/bin/sh
# SPDX-License-Identifier: MIT
# The appliance's figures for ./run bench, run by /init with vt.mode=bench: the idle daemon's CPU
# time over 60 s and its memory, then the same RTP load carried by kestrun and by ordinary UDP
# sockets, with the CPU time of the whole appliance for each. Prints "bench: KEY VALUE..." lines
# that appliance.sh turns into a table.
log=/var/log/plugin_debug.log
say() { echo "bench: $*"; }
ctl() { vantorctl --plain --timeout 5 --gap 10 "$@" 2>/dev/null; }
# Busy clock ticks of all CPUs (user, nice, system, irq, softirq, steal).
busy() { head -n 1 /proc/stat | awk '{print $2 + $3 + $4 + $7 + $8 + $9}'; }

/var/run/vantord </dev/null >/dev/null 2>&1 &
d=$!
n=0
until ctl get 80037 >/dev/null && grep -q 'this device need active' $log 2>/dev/null; do
  n=$((n + 1)); [ $n -lt 120 ] || { say "error vantord did not start"; exit 1; }; sleep 1
done
sleep 10
t1=$(awk '{print $14 + $15}' /proc/$d/stat)
sleep 60
t2=$(awk '{print $14 + $15}' /proc/$d/stat)
say "idle_cpu_ticks $((t2 - t1)) seconds 60 hz 100"
for k in Rss Pss Private_Clean Private_Dirty; do
  say "mem $k $(awk -v k="$k:" '$1 == k {print $2}' /proc/$d/smaps_rollup)"
done
kill -TERM $d; wait $d

load=$(sed -n 's/.*vt\.rtp=\([0-9,]*\).*/\1/p' /proc/cmdline | tr , ' ')
ping -c 1 -W 5 10.0.2.1 >/dev/null 2>&1
for role in voice sockets; do
  b1=$(busy)
  # shellcheck disable=SC2086
  out=$(rtp_stand_in $role $load | tee /dev/console | grep "^rtp $role: channels")
  b2=$(busy)
  say "rtp $role busy_ticks $((b2 - b1)) $out"
  [ "$role" = voice ] && { rmmod kestrun || say "error kestrun stays loaded"; }
done
