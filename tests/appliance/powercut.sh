#!/bin/sh
# SPDX-License-Identifier: MIT
# The power-cut campaign's boots inside the emulated appliance (BusyBox sh, run by /init; the host's
# side is powercut_host.sh). Lines on the console: "pc: ..." for the host, "log: ..." the daemon's
# log lines that mark the moments where a cut is aimed.
#   life:  the daemon's life from the first boot: device id and activation, the binding, the
#          forced upgrades the cloud offers, and the web pages' settings sets (with the pinned
#          servers' hosts lines) in a loop, until the host cuts the power.
#   check: the boot after a cut: starts the daemon and waits for its steady state (activated,
#          bound, every offered upgrade installed or up to date), then powers off cleanly.
mode=$1
log=/var/log/plugin_debug.log
ini=/var/config/cloud/vantord.ini
say() { echo "pc: $*"; }
ctl() { vantorctl --plain --timeout 5 --gap 10 "$@" 2>/dev/null; }
now() { cut -d' ' -f1 /proc/uptime; }
wait_for() { # wait_for SECONDS COMMAND...: polls every half second
  n=$(($1 * 2)); shift
  while [ $n -gt 0 ]; do "$@" && return 0; sleep 0.5; n=$((n - 1)); done
  return 1
}
answers() { ctl get 80037 >/dev/null; }
activated() { grep -q '^active_state=true' $ini 2>/dev/null; }
bound() { ctl get 80002 | grep -q '"id80002": *"true"'; }
status_of() {
  ctl get 80005 | grep -o "{\"pluginName\":\"$1\"[^}]*}" | sed -n 's/.*"status":\([0-9]*\).*/\1/p'
}
settled() { # every plug-in upgraded (7) or up to date (9)
  for p in nimbard keldrin; do
    case $(status_of $p) in 7 | 9) ;; *) return 1 ;; esac
  done
}
# The value of web page setting $2 in settings set number $1: the two pinned servers (each a
# settings write and two hosts edits) and the hosted PBX service.
set_value() {
  a=$(($1 % 250 + 1))
  case $2 in
    sip) echo "id80037=sip$1.pin.invalid|10.0.3.$a" ;;
    api) echo "id80038=api$1.pin.invalid|10.0.4.$a" ;;
    pbx) echo "id80035=off" ;;
  esac
}

# The moments, as the daemon logs them, go to the console as they happen.
touch $log
tail -n 0 -F $log 2>/dev/null |
  awk '/ set |new process .* download|download_run .* st_size|upgrade result|write version list|start plugin|get device_id|user_(sip|api)server/ {
         print "log: " $0; fflush() }' &
say "$mode starts at $(now)"
/var/run/vantord </dev/null >/dev/null 2>&1 &
wait_for 180 answers || say "FAIL the daemon does not answer"
say "answers at $(now)"

if [ "$mode" = check ]; then
  if bound; then say "bound at start"; else say "not bound at start"; fi
fi
wait_for 120 activated || say "FAIL not activated"
say "activated at $(now): device_key $(sed -n 's/^device_key=//p' $ini | md5sum | cut -c1-12)"
if ! bound; then
  say "binding"
  ctl set id80003=demo id80004=demo-password id80002=true >/dev/null
  wait_for 30 bound || say "FAIL not bound"
fi
say "bound at $(now)"

if [ "$mode" = check ]; then
  # One check cycle: the check at the upgrade thread's start, then the forced upgrades.
  wait_for 300 settled || say "FAIL upgrades not settled: nimbard $(status_of nimbard), keldrin $(status_of keldrin)"
  say "steady at $(now): nimbard $(status_of nimbard), keldrin $(status_of keldrin)"
  # The hosts lines of the pinned servers are written at start; give the daemon's duties a moment.
  sleep 1
  say "daemon's device_key $(sed -n 's/^device_key=//p' $ini | md5sum | cut -c1-12)"
  exit 0
fi

i=0
while [ $i -lt 400 ]; do
  i=$((i + 1))
  # One setting a request: the daemon answers each setting of a request as it is stored.
  for what in sip api pbx; do
    say "set $i $what: $(set_value $i $what)"
    ctl set "$(set_value $i $what)" >/dev/null
    say "done $i $what"
  done
  [ $((i % 10)) = 0 ] && say "upgrades at $(now): nimbard $(status_of nimbard), keldrin $(status_of keldrin)"
done
say "life ended without a cut"
