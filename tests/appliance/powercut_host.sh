# SPDX-License-Identifier: MIT
# The power-cut campaign, the host's side (sourced by appliance.sh powercut, after the cloud and the
# appliance's root file system are ready; the guest's side is powercut.sh). Each cut:
#   1. a fresh disk image and a fresh cloud; the appliance boots (vt.mode=life) and lives;
#   2. the power is cut (qemu ended with SIGKILL) at the cut's moment: the n-th time the console
#      shows the moment's mark, plus 0-500 ms, or at a random time 2-30 s after power-on (the boot,
#      the disk's preparation, the activation, the upgrades); what the guest had not
#      written to its disk is lost;
#   3. on a copy of the image the journal is replayed as a mount would, e2fsck -n must find nothing
#      to repair, and the files the daemon keeps (read with debugfs) must parse and hold their
#      content from before the write in progress or the new one;
#   4. the appliance boots again from the same disk (vt.mode=check) until its steady state and
#      powers off cleanly; then e2fsck -n again, the files again, and now also: the version list
#      agrees with what is installed, the hosts file holds the pinned lines, no temporary files are
#      left, both upgrades are installed and reported "ok" to the cloud, and none was reported
#      "ok" before the disk held it.
# CUTS (default 10) cuts; cut k uses the seed SEED+k-1 (SEED default 1). A seed picks the moment's
# kind (seed % 5: install, version-list, settings, download, random), then, from bash's RANDOM
# seeded with it, the delay and the occurrence: a seed repeats its moment, counted from its mark;
# what the guest's threads have done by then varies a little from run to run (TCG, a busy host).
# Exit status 0 when every device came back whole.
# Every check reports its own failure: no stop at the first failing command.
set +e +o pipefail
sim_pid=
cuts=${7:-10} seed0=${8:-1}
[[ $cuts =~ ^[0-9]+$ && $seed0 =~ ^[0-9]+$ ]] || die "CUTS and SEED are numbers"
kinds=(install version-list settings download random)
faults=0 failed_devices=0 steady_times=() stats=''
results=$work/powercut.txt
: > "$results"
template=$work/sim-template
mkdir -p "$template"
cp "$work/sim/state.json" "$template/"

# The mark of each kind on the console: the installer's start (the test's packages print it), the
# daemon's log line just before it writes the version list, the web page's settings set sent, the
# download process started.
mark_of() {
  case $1 in
    install) echo '^installer: start' ;;
    version-list) echo '^log: .* upgrade result ' ;;
    settings) echo '^pc: set [0-9]+ [a-z]+:' ;;
    download) echo '^log: .*new process [0-9]+ download ' ;;
  esac
}

# The values of settings set N (as powercut.sh's set_values makes them).
sip_value() { [ "$1" -gt 0 ] && echo "sip$1.pin.invalid|10.0.3.$(($1 % 250 + 1))"; }
api_value() { [ "$1" -gt 0 ] && echo "api$1.pin.invalid|10.0.4.$(($1 % 250 + 1))"; }

boot() { # boot MODE CONSOLE: starts qemu in the background, its own pid in $qpid (the cut's target)
  : > "$2"
  "$qemu" "${qargs[@]}" -append "console=ttyAMA0 loglevel=4 vt.mode=$1" -serial "file:$2" </dev/null &
  qpid=$!
  pids+=($qpid)
}
wait_qemu() { # wait_qemu SECONDS: until qemu ends, killed after SECONDS
  local n=$(($1 * 10))
  while kill -0 "$qpid" 2>/dev/null && [ $n -gt 0 ]; do sleep 0.1; n=$((n - 1)); done
  kill -KILL "$qpid" 2>/dev/null
  wait "$qpid" 2>/dev/null
}

fault() { # fault TEXT: one fault of this cut
  echo "    FAULT: $*" | tee -a "$results"
  cut_faults=$((cut_faults + 1))
}

ini_value() { sed -n "s/^$2=//p" "$1" | head -n 1; }
key_digest() { sed -n 's/^device_key=//p' "$1" | md5sum | cut -c1-12; }
fake_version() { sed -n 's/^version=//p' "$1/run/$2.fake" 2>/dev/null; }
listed_version() { jq -r --arg n "$2" '.[] | select(.app_name == $n) | .version' "$1/config/cloud/cloud_plugin_version.json" 2>/dev/null; }

# check_files DIR WHEN: the kept files in DIR (a copy of /var) after the cut (WHEN=cut) or after
# the boot that followed (WHEN=after).
check_files() {
  local v=$1 when=$2 ini=$1/config/cloud/vantord.ini f p want got
  if [ ! -s "$ini" ]; then fault "$when: the settings file is missing or empty"; return; fi
  if grep -qvE '^(#.*|\[[A-Za-z]+\]|[A-Za-z_0-9]+=.*|)$' "$ini"; then
    fault "$when: the settings file does not parse: $(grep -vE '^(#.*|\[[A-Za-z]+\]|[A-Za-z_0-9]+=.*|)$' "$ini" | head -n 2)"
  fi
  for f in api_server cloudserver dns1 loglevel; do
    [ -n "$(ini_value "$ini" $f)" ] || fault "$when: the setting $f is lost"
  done
  grep -q '^checkcycle=' "$ini" || fault "$when: the setting checkcycle is lost"
  # The emulated flash holds no device id, so every boot activates the device again and gets a
  # new key: the key must survive the cut; after the next boot the daemon runs with its new one.
  if [ "$when" = cut ] && [ -n "$key_before" ]; then
    [ "$(key_digest "$ini")" = "$key_before" ] || fault "$when: the device key changed or is lost"
  fi
  if [ "$when" = after ] || [ -n "$key_before" ]; then
    [ "$(ini_value "$ini" active_state)" = true ] || fault "$when: the activation is lost"
    [[ $(ini_value "$ini" device_key) =~ ^[0-9a-f]{32}$ ]] || fault "$when: no device key"
  fi
  if [ "$when" = after ] && [ "$(key_digest "$ini")" != "$key_after" ]; then
    fault "after: the settings file holds another device key than the daemon's"
  fi
  for p in sip api; do
    got=$(ini_value "$ini" user_${p}server)
    done_n=$(sed -n "s/^pc: done \([0-9]*\) $p\$/\1/p" "$life.txt" | tail -n 1)
    started_n=$(sed -n "s/^pc: set \([0-9]*\) $p:.*/\1/p" "$life.txt" | tail -n 1)
    done_n=${done_n:-0} started_n=${started_n:-0}
    if [ "$got" != "$(${p}_value "$done_n")" ] && [ "$got" != "$(${p}_value "$started_n")" ]; then
      fault "$when: user_${p}server is \"$got\", neither set $done_n's nor set $started_n's value"
    fi
  done
  if ! grep -qx '127.0.0.1 localhost' "$v/etc/hosts" 2>/dev/null; then fault "$when: no \"127.0.0.1 localhost\" in the hosts file"; fi
  if grep -qvE '^[0-9.]+( [A-Za-z0-9.-]+)+$' "$v/etc/hosts" 2>/dev/null; then
    fault "$when: a malformed hosts line: $(grep -vE '^[0-9.]+( [A-Za-z0-9.-]+)+$' "$v/etc/hosts" | head -n 1)"
  fi
  if ! jq -e 'type == "array" and all(.[]; type == "object" and (.app_name | type) == "string")' \
       "$v/config/cloud/cloud_plugin_version.json" >/dev/null 2>&1; then
    fault "$when: the version list does not parse"
  fi
  [ "$when" = after ] || return 0
  for p in nimbard keldrin; do
    want=$(fake_version "$v" $p) got=$(listed_version "$v" $p)
    [ "$want" = "$got" ] || fault "after: the version list says $p $got, installed is $want"
  done
  [ "$(fake_version "$v" nimbard)" = 1.1.0 ] || fault "after: nimbard $(fake_version "$v" nimbard) installed, not 1.1.0"
  [ "$(fake_version "$v" keldrin)" = 2.0 ] || fault "after: keldrin $(fake_version "$v" keldrin) installed, not 2.0"
  for p in sip api; do
    got=$(ini_value "$ini" user_${p}server)
    [ -n "$got" ] || continue
    want="${got#*|} ${got%%|*} ${got%%|*}"
    [ "$(grep -cx "$want" "$v/etc/hosts")" = 1 ] || fault "after: the hosts file does not hold \"$want\" once"
  done
  local left
  left=$(cd "$v" && find config etc log/versions run -name '.*.??????' -o -name 'tmpconfig*' 2>/dev/null | head -n 3)
  [ -z "$left" ] || fault "after: temporary files left: $left"
}

# dump_var IMAGE DIR: /var of the image into DIR.
dump_var() {
  rm -rf "$2"
  mkdir -p "$2"
  debugfs -R "rdump /var $2" "$1" >/dev/null 2>&1
  [ -d "$2/var" ] || return 1
  mv "$2/var" "$2/v"
}

say "power-cut campaign: $cuts cuts from seed $seed0"
t_campaign=$SECONDS
for ((k = 1; k <= cuts; k++)); do
  s=$((seed0 + k - 1))
  RANDOM=$(((s * 2654435761 + 7) % 2147483647))  # spread: near seeds give far draws
  kind=${kinds[s % 5]}
  delay_ms=$((RANDOM % 501))
  nth=1
  [ "$kind" = settings ] && nth=$((1 + RANDOM % 8))
  random_ms=$((2000 + (RANDOM * 32768 + RANDOM) % 28000))
  cut_faults=0
  new_disk "$disk"
  kill "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null
  sim=$work/sim-$k
  mkdir -p "$sim"
  cp "$template/state.json" "$sim/"
  start_cloudsim "$sim"

  # 1, 2: the life and the cut.
  life=$work/life-$k.log
  boot life "$life"
  t0=$(date +%s%N)
  moment=''
  if [ "$kind" = random ]; then
    sleep "$(printf '%d.%03d' $((random_ms / 1000)) $((random_ms % 1000)))"
    moment="at $random_ms ms after power-on"
  else
    mark=$(mark_of "$kind")
    while kill -0 "$qpid" 2>/dev/null; do
      [ "$(tr -d '\r' < "$life" | grep -cE "$mark")" -ge "$nth" ] && break
      sleep 0.02
    done
    sleep "0.$(printf '%03d' "$delay_ms")"
    moment="$delay_ms ms after \"$(tr -d '\r' < "$life" | grep -E "$mark" | sed -n "${nth}p")\""
  fi
  kill -KILL "$qpid" 2>/dev/null
  wait "$qpid" 2>/dev/null
  tr -d '\r' < "$life" > "$life.txt"
  cp "$sim/state.json" "$sim/at-cut.json" 2>/dev/null
  last_pc=$(grep -E '^(pc|log|installer):' "$life.txt" | tail -n 1)
  echo "cut $k (seed $s, $kind): $moment; last before it: \"$last_pc\"" | tee -a "$results"
  grep -q '^pc: life starts' "$life.txt" || echo "    (cut while the appliance booted, before the daemon started)" | tee -a "$results"
  grep -q 'pc: life ended without a cut' "$life.txt" && fault "no cut: the moment never came"
  key_before=$(sed -n 's/^pc: activated at .*device_key \([0-9a-f]*\)$/\1/p' "$life.txt" | head -n 1)

  # 3: the disk as the cut left it.
  cp --sparse=always "$disk" "$work/cut.img"
  e2fsck -fy -E journal_only "$work/cut.img" >/dev/null 2>&1
  fsck_disk "$work/cut.img" || fault "cut: e2fsck -n finds something to repair"
  if dump_var "$work/cut.img" "$work/cut-$k"; then
    check_files "$work/cut-$k/v" cut
  elif grep -q 'persistent disk prepared' "$life.txt"; then
    fault "cut: no /var on the disk after it was prepared"
  fi
  # Reported "ok" at the cut, but not installed as it left the disk.
  for p in nimbard keldrin; do
    if jq -e --arg n $p '[.devices[]?.upgrades[]? | select(.app_name == $n and .upgrade_result == "ok")] | length > 0' \
         "$sim/at-cut.json" >/dev/null 2>&1; then
      want=$([ $p = nimbard ] && echo 1.1.0 || echo 2.0)
      [ "$(fake_version "$work/cut-$k/v" $p)" = "$want" ] || fault "cut: $p reported \"ok\" but not installed on the disk"
    fi
  done

  # 4: the boot after the cut.
  check=$work/check-$k.log
  boot check "$check"
  wait_qemu 900
  tr -d '\r' < "$check" > "$check.txt"
  if grep -q '^pc: FAIL' "$check.txt"; then fault "after: $(grep '^pc: FAIL' "$check.txt" | head -n 2 | paste -sd';')"; fi
  grep -q '^appliance: FAIL' "$check.txt" && fault "after: $(grep '^appliance: FAIL' "$check.txt" | head -n 1)"
  if grep -q '^pc: bound at ' "$life.txt" && grep -q '^pc: not bound at start' "$check.txt"; then
    fault "after: the binding is lost"
  fi
  steady=$(sed -n 's/^pc: steady at \([0-9.]*\):.*/\1/p' "$check.txt")
  if [ -z "$steady" ]; then
    fault "after: no steady state"
  else
    steady_times+=("$steady")
  fi
  key_after=$(sed -n "s/^pc: daemon's device_key \([0-9a-f]*\)$/\1/p" "$check.txt")
  fsck_disk "$disk" || fault "after: e2fsck -n finds something to repair"
  if dump_var "$disk" "$work/after-$k"; then check_files "$work/after-$k/v" after; else fault "after: no /var on the disk"; fi
  for p in nimbard keldrin; do
    want=$([ $p = nimbard ] && echo 1.1.0 || echo 2.0)
    jq -e --arg n $p --arg v $want \
      '[.devices[]?.upgrades[]? | select(.app_name == $n and .to_version == $v and .upgrade_result == "ok")] | length > 0' \
      "$sim/state.json" >/dev/null 2>&1 || fault "after: no \"ok\" report of $p $want in the cloud"
  done
  if [ $cut_faults = 0 ]; then
    echo "    outcome: whole (steady ${steady:-?} s after power-on)" | tee -a "$results"
  else
    faults=$((faults + cut_faults)) failed_devices=$((failed_devices + 1))
    echo "    outcome: $cut_faults faults" | tee -a "$results"
    if [ -n "${VT_APPLIANCE_KEEP:-}" ]; then
      echo "    console logs: $life.txt, $check.txt"
    else
      sed 's/^/    life  | /' "$life.txt" | tail -n 25
      sed 's/^/    check | /' "$check.txt" | tail -n 25
    fi
  fi
done
[ ${#steady_times[@]} -gt 0 ] && stats=$(printf '%s\n' "${steady_times[@]}" | sort -n | awk '{ a[NR] = $1 } END { if (NR) printf "min %.1f s, median %.1f s, max %.1f s", a[1], a[int((NR + 1) / 2)], a[NR] }')
say "power-cut campaign: $cuts cuts (seeds $seed0-$((seed0 + cuts - 1))), $faults faults found, $failed_devices devices not whole," \
    "power-on to steady state ${stats:-none}; $((SECONDS - t_campaign)) s in all"
[ $failed_devices = 0 ]
