#!/bin/sh
# SPDX-License-Identifier: MIT
# The appliance's figures for ./run bench, run by /init with vt.mode=bench: the idle daemon's CPU
# time over 60 s and its memory by mapping, then the same RTP load carried by kestrun and by
# ordinary UDP sockets, with the CPU time of the whole appliance for each. Prints "bench: KEY
# VALUE..." lines that appliance.sh turns into tables.
log=/var/log/plugin_debug.log
say() { echo "bench: $*"; }
ctl() { vantorctl --plain --timeout 5 --gap 10 "$@" 2>/dev/null; }
# Busy clock ticks of all CPUs (user, nice, system, irq, softirq, steal).
busy() { head -n 1 /proc/stat | awk '{print $2 + $3 + $4 + $7 + $8 + $9}'; }

# mappings PID: "bench: map NAME KIB_RSS KIB_PSS KIB_PRIVATE KIB_SIZE COUNT" for each part of the
# process's memory, from /proc/PID/smaps: the binary and each library (all their mappings), the
# heap, each thread's stack (the anonymous mapping that holds the thread's stack pointer, from
# /proc/PID/task/TID/syscall), and the other anonymous mappings (malloc's thread arenas, the
# guard pages, the libraries' zero-filled data) together.
mappings() {
  for t in /proc/$1/task/*; do
    printf '%s %s\n' "$(awk '{print $(NF - 1)}' "$t/syscall" 2>/dev/null)" "$(cat "$t/comm")"
  done > /tmp/sps
  awk '
    function hex(s,   i, v) { v = 0; s = tolower(s); sub(/^0x/, "", s)
      for (i = 1; i <= length(s); i++) v = v * 16 + index("0123456789abcdef", substr(s, i, 1)) - 1
      return v }
    FILENAME == "/tmp/sps" { if ($1 ~ /^0x/) { sp[++nsp] = hex($1); spname[nsp] = $2 }; next }
    /^[0-9a-f]+-[0-9a-f]+ / {
      split($1, r, "-"); lo = hex(r[1]); hi = hex(r[2])
      name = $6
      if (name == "") {
        name = "anonymous (thread arenas, guard pages, zero-filled data)"
        for (i = 1; i <= nsp; i++) if (sp[i] >= lo && sp[i] < hi) name = "stack of thread " spname[i]
      } else if (name == "[stack]") name = "stack of thread vantord (main)"
      size[name] += (hi - lo) / 1024; count[name]++; next }
    $1 == "Rss:" { rss[name] += $2 }
    $1 == "Pss:" { pss[name] += $2 }
    $1 == "Private_Clean:" || $1 == "Private_Dirty:" { priv[name] += $2 }
    END { for (n in rss) printf "bench: map %s %d %d %d %d %d\n", n, rss[n], pss[n], priv[n], size[n], count[n] }
  ' /tmp/sps "/proc/$1/smaps"
}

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
mappings $d
kill -TERM $d; wait $d

# The same daemon once more with the kernel's fault-around off (debugfs): a page fault on a file
# then maps that one page, not the cached pages around it as well, so the resident memory shows
# the pages the daemon itself touched. 10 s after it answers, 30 s idle.
if mount -t debugfs none /sys/kernel/debug 2>/dev/null && [ -w /sys/kernel/debug/fault_around_bytes ]; then
  around=$(cat /sys/kernel/debug/fault_around_bytes)
  echo 4096 > /sys/kernel/debug/fault_around_bytes
  /var/run/vantord </dev/null >/dev/null 2>&1 &
  d=$!
  n=0
  until ctl get 80037 >/dev/null; do
    n=$((n + 1)); [ $n -lt 120 ] || { say "error vantord did not start again"; exit 1; }; sleep 1
  done
  sleep 40
  say "touched fault_around_was $around"
  say "touched Rss $(awk '$1 == "Rss:" {print $2}' /proc/$d/smaps_rollup)"
  mappings $d | sed 's/^bench: map /bench: touched /'
  kill -TERM $d; wait $d
  echo "$around" > /sys/kernel/debug/fault_around_bytes
  umount /sys/kernel/debug
fi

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
