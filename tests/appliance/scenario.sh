#!/bin/sh
# SPDX-License-Identifier: MIT
# The appliance scenario, run by /init inside the emulated appliance (BusyBox sh): vantord's life
# against the cloud on the host's side of eth0, checked step by step. Each check prints
# "appliance: ok WHAT" or "appliance: FAIL WHAT: detail"; the last line tells the outcome, which
# the host's appliance.sh reads from the console.
log=/var/log/plugin_debug.log
failed=0
say() { echo "appliance: $*"; }
ok() { say "ok $*"; }
fail() { say "FAIL $*"; failed=$((failed + 1)); }
check() { # check WHAT COMMAND...: ok when the command succeeds
  what=$1; shift
  if "$@"; then ok "$what"; else fail "$what"; fi
}
# wait_for SECONDS COMMAND...: polls every half second
wait_for() {
  n=$(($1 * 2)); shift
  while [ $n -gt 0 ]; do "$@" && return 0; sleep 0.5; n=$((n - 1)); done
  return 1
}
ctl() { vantorctl --plain --timeout 5 --gap 10 "$@" 2>/dev/null; }
has() { grep -q -- "$2" "$1" 2>/dev/null; }
# The status word of a plug-in in the status list (id 80005).
status_of() {
  ctl get 80005 | grep -o "{\"pluginName\":\"$1\"[^}]*}" | sed -n 's/.*"status":\([0-9]*\).*/\1/p'
}
# upgrade NAME: asks for the upgrade until the daemon takes the request (it refuses while
# another plug-in's request is still set) and waits for the upgrade's end; prints the status.
upgrade() {
  n0=$(grep -c "start plugin $1 upgrade" $log)
  tries=0
  while [ "$(grep -c "start plugin $1 upgrade" $log)" -le "$n0" ] && [ $tries -lt 30 ]; do
    ctl --expect 1 action pluginName="$1" pluginAction=update >/dev/null
    sleep 1; tries=$((tries + 1))
  done
  t=0 st=''
  while [ $t -lt 600 ]; do
    st=$(status_of "$1")
    case $st in 3 | 6 | 7 | 10 | 11 | 12 | 13) break ;; esac
    sleep 0.5; t=$((t + 1))
  done
  echo "$st"
}
# fresh_offer NAME: a check now (the status list 80025) until NAME shows its offer again (status 0)
is_status() { [ "$(status_of "$1")" = "$2" ]; }
fresh_offer() {
  ctl get 80025 >/dev/null
  wait_for 60 is_status "$1" 0
}
answers() { ctl get 80037 >/dev/null; }

say "scenario starts: $(busybox | head -n 1)"
check "/var on the persistent disk" grep -q '^/dev/vda /var ext4 rw,.*data=ordered' /proc/mounts
/var/run/vantord </dev/null >/dev/null 2>&1 &
daemon=$!
t0=$(cut -d. -f1 /proc/uptime)
check "the Parameter Service answers on UDP 127.0.0.1:6907" wait_for 180 answers
say "daemon pid $daemon answered after $(($(cut -d. -f1 /proc/uptime) - t0)) s"

# 1. Identity and activation.
check "device id from the cloud" wait_for 60 has $log 'from api server'
id=$(vantorctl device 2>/dev/null | sed -n 's/.*text "\([^ ]*\) .*/\1/p')
check "device id in the control channel ($id)" test -n "$id" -a "$id" != devid
check "activated" wait_for 60 has $log 'this device need active'
check "run mode on" sh -c "vantorctl --plain get 80000 | grep -q '\"id80000\": *\"on\"'"

# 2. Binding through the account login.
ctl set id80003=demo id80004=demo-password id80002=true >/dev/null
check "bound through the account login" sh -c "vantorctl --plain get 80002 | grep -q '\"id80002\": *\"true\"'"

# 3. The offers.
list=$(ctl get 80025)
check "offer nimbard 1.1.0" sh -c "echo '$list' | grep -q '\"pluginName\":\"nimbard\",\"pluginVersion\":\"1.0.25\",\"pluginNewVersion\":\"1.1.0\"'"
check "offer keldrin 2.0" sh -c "echo '$list' | grep -q '\"pluginName\":\"keldrin\",\"pluginVersion\":\"1.0\",\"pluginNewVersion\":\"2.0\"'"

# 4. nimbard through the internal download, installed under BusyBox sh and tar, restarted.
st=$(upgrade nimbard)
check "nimbard upgraded (status $st)" test "$st" = 7
check "nimbard came through the internal download" has $log 'download /tmp/dl_cloud/nimbard-1.1.0.tgz using internal function'
check "nimbard 1.1.0 installed" sh -c '/var/run/nimbard --version | grep -qx "nimbard version 1.1.0"'
check "nimbard restarted" wait_for 20 sh -c '[ "$(wc -l < /var/run/nimbard.starts)" -ge 2 ]'

# 5. keldrin: the internal download fails (its link redirects to another server, which only a
# client that follows redirects across servers reaches), so the next attempt uses wget.
st=$(upgrade keldrin)
check "keldrin's first attempt failed (status $st)" test "$st" = 3
check "keldrin's first attempt was the internal download" has $log 'download /tmp/dl_cloud/keldrin-2.0.tgz using internal function'
check "keldrin offered again after a check" fresh_offer keldrin
st=$(upgrade keldrin)
check "keldrin upgraded on the second attempt (status $st)" test "$st" = 7
check "keldrin's second attempt was BusyBox wget" has $log 'download /tmp/dl_cloud/keldrin-2.0.tgz using wget'
check "keldrin 2.0 installed" sh -c '/var/run/keldrin --version | grep -qx "keldrin version 2.0"'
check "keldrin restarted" wait_for 20 sh -c '[ -s /var/run/keldrin.starts ]'
check "version list" sh -c 'grep -q "\"app_name\":\"keldrin\",\"version_name\":\"keldrin-2.0.tgz\",\"version\":\"2.0\"" /var/config/cloud/cloud_plugin_version.json'

# 6. RTP through kestrun and the virtio NIC, both ways: the voice application's stand-in here,
# its far end on the host (started by appliance.sh when the channels are open).
load=$(sed -n 's/.*vt\.rtp=\([0-9,]*\).*/\1/p' /proc/cmdline | tr , ' ')
if [ -n "$load" ]; then
  ping -c 1 -W 5 10.0.2.1 >/dev/null 2>&1 || fail "ping 10.0.2.1"
  # shellcheck disable=SC2086
  rtp_stand_in voice $load
  say "kestrun totals: $(tail -n 1 /proc/kestrun/summary)"
fi

# 7. SIGTERM ends the daemon with status 0.
kill -TERM $daemon
wait $daemon
rc=$?
check "SIGTERM ends vantord with status 0 (status $rc)" test $rc = 0
check "the signal is logged" has $log 'get a signal - 15. exit!!!'

# 8. The firmware's init script, as the device's init system runs it: devtmpfs made the device
# node at its module load (no mknod), start, status, the tool's overview, stop.
check "/dev/kestrun made by devtmpfs" test -c /dev/kestrun
/etc/init.d/S60vantord start >/dev/null
check "the init script starts the daemon" wait_for 60 answers
check "the init script's status: running" sh -c '/etc/init.d/S60vantord status | grep -q "vantord: running (pid"'
check "vantorctl status: activated and bound" sh -c \
  'vantorctl status >/tmp/st && grep -q "^activation   activated, device" /tmp/st && grep -q "^binding      bound" /tmp/st'
check "vantorctl --json status" sh -c 'vantorctl --json status | grep -q "\"run_mode\":\"on\""'
check "an unknown query is refused at once (exit 1)" sh -c 'vantorctl get 99999 2>/dev/null; test $? = 1'
/etc/init.d/S60vantord stop >/dev/null
check "the init script's stop ends the daemon" sh -c '! /etc/init.d/S60vantord status >/dev/null'
check "the init script's stop unloads the modules" sh -c '! grep -q "^kestrun " /proc/modules'

if [ $failed = 0 ]; then say "scenario passed"; else say "scenario failed: $failed checks"; fi
say "debug log tail:"
tail -n 15 $log | sed 's/^/appliance:   /'
