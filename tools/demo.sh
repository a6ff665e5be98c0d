#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# ./run demo: the whole life of vantord on this machine. In a network namespace of its own it
# starts the cloud on loopback (dnsmasq for the cloud host names, cloudsim for the cloud services,
# nginx serving a signed plug-in package), prepares ./demo-root, starts the daemon there and walks
# it with vantorctl through activation, binding, the version check and a plug-in upgrade. Then it
# leaves everything running for the user and stops it all on exit, Ctrl-C or SIGTERM.
# Usage: tools/demo.sh BUILD_DIR
set -euo pipefail
self=$(realpath "${BASH_SOURCE[0]}")
top=$(cd "$(dirname "$self")/.." && pwd)
build=$(realpath "${1:-$top/build/main}")
root=$top/demo-root

# --- A network namespace of its own: nothing can leave the machine, the ports are free --------
# As root a network namespace; as another user a user namespace with it, where that user may
# bind ports 53 and 443.
if [ -z "${VT_DEMO_NETNS:-}" ]; then
  if [ "$(id -u)" -eq 0 ]; then
    if unshare -n true 2>/dev/null; then
      exec env VT_DEMO_NETNS=1 unshare -n "$self" "$@"
    fi
    echo "demo: no network namespace here; using this machine's loopback (ports 53, 443, 6907, 8080 and 8443 must be free)"
    VT_DEMO_NETNS=0
  elif unshare -rn true 2>/dev/null; then
    exec env VT_DEMO_NETNS=user unshare -rn "$self" "$@"
  else
    echo "demo: run it as root: it binds ports 53 and 443 in a network namespace of its own" >&2
    exit 1
  fi
fi
[ "$VT_DEMO_NETNS" != 0 ] && ip link set lo up

daemon_bin=$build/vantord/vantord
ctl_dir=$build/tools/vantorctl
sim_bin=$build/tools/cloudsim/cloudsim
pkg_bin=$build/tools/cloudsim/make_package
agent_dir=$build/tests/agents/bin
keys=$top/vantord/etc/vantord_keys.ini
for f in "$daemon_bin" "$ctl_dir/vantorctl" "$sim_bin" "$pkg_bin" "$agent_dir/nimbard" "$agent_dir/keldrin"; do
  [ -x "$f" ] || { echo "demo: $f is missing (./run build makes it)" >&2; exit 1; }
done
for p in dnsmasq nginx openssl tar; do
  command -v "$p" >/dev/null || { echo "demo: $p is not installed (./run demo installs it)" >&2; exit 1; }
done

# The cloud's names (they exist only in the demo's dnsmasq) and the demo's plug-in.
api=api.cloud.invalid accounts=accounts.cloud.invalid pbx=pbx.cloud.invalid dl=dl.cloud.invalid
account_user=demo account_pass=demo-password
plugin=nimbard old_version=1.0.25 new_version=1.1.0
own_version=$(sed -n 's/^project(vantord VERSION \([0-9.]*\).*/\1/p' "$top/CMakeLists.txt")

if [ -t 1 ]; then b=$'\e[1m' d=$'\e[2m' n=$'\e[0m'; else b='' d='' n=''; fi
heading() { printf '\n%s== %s%s\n' "$b" "$*" "$n"; }
say() { printf '   %s\n' "$*"; }
indent() { sed 's/^/     /'; }
# Runs vantorctl as the user would and shows the command and its replies.
ctl() {
  printf '%s   $ vantorctl %s%s\n' "$d" "$*" "$n"
  vantorctl "$@" 2>&1 | indent || true
}
# Waits up to $1 seconds (in tenths) for the command after it to succeed.
wait_for() {
  local tenths=$(($1 * 10)); shift
  for ((i = 0; i < tenths; i++)); do "$@" && return 0; sleep 0.1; done
  return 1
}
# A TCP port or UDP port of 127.0.0.1 is open (the kernel's tables of this namespace).
tcp_listening() { grep -qi "0100007F:$(printf '%04X' "$1") 00000000:0000 0A" /proc/net/tcp; }
udp_bound() { grep -qi "0100007F:$(printf '%04X' "$1") " /proc/net/udp; }
alive() { # alive PID: running and not a zombie
  local s
  s=$(sed 's/.*) //' "/proc/$1/stat" 2>/dev/null) || return 1
  [ "${s%% *}" != Z ]
}
# Processes of the demo's root: the daemon (copied into it), the stand-in agents and a daemon
# waiting to restart, found by their executable.
root_procs() {
  local p exe
  for p in /proc/[0-9]*; do
    exe=$(readlink "$p/exe" 2>/dev/null) || continue
    case $exe in "$root/var/run/$1" | "$root/var/run/$1 (deleted)") echo "${p#/proc/}" ;; esac
  done
}
stop_pids() { # stop_pids SECONDS PID...: SIGTERM, then SIGKILL for what is still there
  local t=$1 p left; shift
  [ $# -gt 0 ] || return 0
  kill -TERM "$@" 2>/dev/null || true
  for ((i = 0; i < t * 10; i++)); do
    left=0
    for p in "$@"; do alive "$p" && left=1; done
    [ $left = 0 ] && break
    sleep 0.1
  done
  for p in "$@"; do alive "$p" && kill -KILL "$p" 2>/dev/null; done
  for p in "$@"; do wait "$p" 2>/dev/null || true; done
}

# --- Stopping -------------------------------------------------------------------------------
work='' sleeper='' cloud_pids=() cloud_names=()
stopping=0
stop_all() {
  [ $stopping = 1 ] && return
  stopping=1
  trap '' INT TERM HUP
  set +e
  heading "stopping"
  [ -n "$sleeper" ] && kill "$sleeper" 2>/dev/null
  local daemons
  daemons=$(root_procs vantord)
  if [ -n "$daemons" ]; then
    say "vantord (SIGTERM)"
    # shellcheck disable=SC2086
    stop_pids 15 $daemons
  fi
  local agents
  agents=$(root_procs nimbard; root_procs keldrin)
  if [ -n "$agents" ]; then
    say "the stand-in agents"
    # shellcheck disable=SC2086
    stop_pids 5 $agents
  fi
  for ((k = ${#cloud_pids[@]} - 1; k >= 0; k--)); do
    say "${cloud_names[k]}"
    stop_pids 5 "${cloud_pids[k]}"
  done
  rm -f "$root/.demo-pids"
  [ -n "$work" ] && rm -rf "$work"
  say "everything stopped; the daemon's files stay in $root"
}
on_signal() { stop_all; exit 0; }

# One demo at a time in this root. A run that was killed outright leaves its programs behind:
# stop them (known by their pids and the work directory on their command line) and remove its
# work directory before the root is prepared again.
if [ -f "$root/.demo-pids" ]; then
  read -r old_script old_work old_pids < "$root/.demo-pids" || true
  if [ -n "${old_script:-}" ] && [ "$old_script" != $$ ] &&
     tr '\0' ' ' < "/proc/$old_script/cmdline" 2>/dev/null | grep -q 'demo\.sh'; then
    echo "demo: another demo runs in $root (pid $old_script): stop it first (Ctrl-C there, or kill -TERM $old_script)" >&2
    exit 1
  fi
  case ${old_work:-} in
    /tmp/vt-demo.??????)
      for p in ${old_pids:-}; do
        tr '\0' ' ' < "/proc/$p/cmdline" 2>/dev/null | grep -qF "$old_work" && kill -TERM "$p" 2>/dev/null
      done
      rm -rf "$old_work" ;;
  esac
fi
for p in $(root_procs vantord; root_procs nimbard; root_procs keldrin); do kill -KILL "$p" 2>/dev/null || true; done
trap stop_all EXIT
trap on_signal INT TERM HUP

# --- The device's root ------------------------------------------------------------------------
heading "preparing $root"
rm -rf "$root"
mkdir -p "$root"/{var/run,var/log/versions,var/config/cloud,var/tmp,var/lib,var/bin,etc,dev,proc,tmp/web}
work=$(mktemp -d /tmp/vt-demo.XXXXXX)
echo "$$ $work" > "$root/.demo-pids"
sed -e "s/^api_server=.*/api_server=$api/" -e "s/^accounts_server=.*/accounts_server=$accounts/" \
    -e "s/^brisvane_server=.*/brisvane_server=$pbx/" "$top/vantord/etc/vantord.ini" > "$root/var/config/cloud/vantord.ini"
chmod 600 "$root/var/config/cloud/vantord.ini"
install -m 0600 "$keys" "$root/var/config/cloud/vantord_keys.ini"
say "settings   var/config/cloud/vantord.ini (run mode on, cloud $api, DNS 127.0.0.1) and the demo key file"
# The flash environment partition: a MAC address at offset 0 and no device id at offset 1024.
mac=02:00:5e:10:00:01
head -c 2048 /dev/zero > "$root/dev/rkflash0p4"
printf 'ethaddr=%s' "$mac" | dd of="$root/dev/rkflash0p4" conv=notrunc status=none
say "flash      dev/rkflash0p4: ethaddr=$mac, no device_id yet"
printf 'HW_REVISION=HW: V1.0 KX520\nSW_REVISION=SW: 3.4.1\n' > "$root/var/log/version"
say "firmware   var/log/version: product KX520, software 3.4.1"
printf '127.0.0.1 localhost\n' > "$root/etc/hosts"
ln -s /proc/uptime "$root/proc/uptime"
ln -s /proc/meminfo "$root/proc/meminfo"
# The daemon is copied, not linked, so that its processes are known by their executable; it
# restarts itself from var/run/vantord.
install -m 0755 "$daemon_bin" "$root/var/run/vantord"
# The stand-in agents read their version and keep-alive interval from var/run/NAME.fake.
for a in nimbard keldrin; do
  install -m 0755 "$agent_dir/$a" "$root/var/run/$a"
  printf 'keepalive_ms=20000\n' > "$root/var/run/$a.fake"
done
printf 'version=%s\n' "$old_version" >> "$root/var/run/nimbard.fake"
say "agents     var/run/nimbard (stand-in, version $old_version) and var/run/keldrin"
printf '[{"app_name":"vantord","version":"%s"},{"app_name":"%s","version_name":"%s-%s.tgz","version":"%s","rel_info":"first release"}]' \
  "$own_version" "$plugin" "$plugin" "$old_version" "$old_version" > "$root/var/config/cloud/cloud_plugin_version.json"
say "plug-ins   var/config/cloud/cloud_plugin_version.json: vantord $own_version, $plugin $old_version installed"

# --- The cloud --------------------------------------------------------------------------------
heading "starting the cloud on 127.0.0.1 (work files in $work)"
mkdir -p "$work"/{sim,dns,www,nginx/tmp}
mapfile -t cert_args < <("$top/tools/cloudsim/make_certs.sh" "$work/pki" "$api" "$accounts" "$pbx" "$dl")
say "test CA    $work/pki/ca.pem, certificates for $api, $accounts, $pbx, $dl"

# The newer plug-in: a signed package whose installer "installs" the new version by telling the
# stand-in agent its new version text; the offer names its link, size and signature.
cat > "$work/install.sh" <<EOF
#!/bin/sh
# Runs in ROOT/tmp/up_cloud; leaves the outcome there: an up_stat of 10 bytes is success.
# It takes a moment, as a real one does.
sleep 2
root=\$(pwd); root=\${root%/tmp/up_cloud}
sed -i 's/^version=.*/version=$new_version/' "\$root/var/run/$plugin.fake" || { echo "cannot install" > up_msg; printf 'xx' > up_stat; exit 0; }
printf 'installed\\n' > up_stat
echo ok > up_msg
EOF
pkg=$plugin-$new_version.tgz
offer=$("$pkg_bin" --out "$work/www/$pkg" --keys "$keys" --version "$new_version" \
        --link "https://$dl:8443/$pkg" --installer "$work/install.sh" --filler 393216)
pkg_size=$(stat -c %s "$work/www/$pkg")
offer="{\"rel_info\":\"keep-alive every 20 s, faster reconnects\",${offer#\{}"
printf '{"offers":{"%s":%s,"vantord":{"to_version":"%s","version_name":"vantord-%s.tgz","rel_info":"current release"}}}\n' \
  "$plugin" "$offer" "$own_version" "$own_version" > "$work/sim/state.json"
sig=$(printf '%s' "$offer" | sed -n 's/.*"signature":"\([0-9a-f]*\)".*/\1/p')
say "offer      $plugin $new_version at https://$dl:8443/$pkg, signature $sig"

started() { cloud_names+=("$1"); cloud_pids+=("$2"); echo "$$ $work ${cloud_pids[*]}" > "$root/.demo-pids"; }
# Each peer runs in a session of its own: a Ctrl-C at the terminal reaches only this script, which
# then stops everything in order.
# In a user namespace the group cannot be changed: "--group=" keeps it.
dns_group=(); [ "$VT_DEMO_NETNS" = user ] && dns_group=(--group=)
setsid dnsmasq -k --conf-file=/dev/null --no-resolv --no-hosts --no-poll --bind-interfaces \
  --listen-address=127.0.0.1 --port=53 --user=root "${dns_group[@]}" --pid-file="$work/dns/dnsmasq.pid" \
  --log-facility="$work/dns/dnsmasq.log" --host-record="$api,127.0.0.1" --host-record="$accounts,127.0.0.1" \
  --host-record="$pbx,127.0.0.1" --host-record="$dl,127.0.0.1" </dev/null &
started dnsmasq $!
wait_for 10 udp_bound 53 || { echo "demo: dnsmasq did not start" >&2; exit 1; }
say "dnsmasq    127.0.0.1:53 answers the four names with 127.0.0.1; nothing else"

# shellcheck source=cloudsim/nginx_conf.sh
. "$top/tools/cloudsim/nginx_conf.sh"
nginx_conf "$work/nginx" "$(cat <<EOF
  server {
    listen 127.0.0.1:8080;
    listen 127.0.0.1:8443 ssl;
    server_name $dl;
    ssl_certificate $work/pki/$dl.pem;
    ssl_certificate_key $work/pki/$dl.key;
    root $work/www;
    # A slow link, so that the download can be watched.
    limit_rate 96k;
  }
EOF
)"
setsid nginx -p "$work/nginx/" -c "$work/nginx/nginx.conf" -e "$work/nginx/error.log" </dev/null &
started nginx $!
wait_for 10 tcp_listening 8443 || { cat "$work/nginx/error.log" >&2; exit 1; }
say "nginx      http://$dl:8080/ and https://$dl:8443/ serve $pkg ($pkg_size bytes) at 96 KiB/s"

# shellcheck disable=SC2068
setsid "$sim_bin" --state "$work/sim" --listen 127.0.0.1 --keys "$keys" ${cert_args[@]} \
  --api-host "$api" --accounts-host "$accounts" --pbx-host "$pbx" \
  --account "$account_user=$account_pass" --pbx-vcode 123456 </dev/null > "$work/sim/cloudsim.out" 2> "$work/sim/cloudsim.err" &
started cloudsim $!
wait_for 10 grep -q '^cloudsim listening' "$work/sim/cloudsim.out" || { cat "$work/sim/cloudsim.err" >&2; exit 1; }
say "cloudsim   https://$api, https://$accounts, https://$pbx on 127.0.0.1:443; account $account_user / $account_pass"

# What cloudsim has received since the last look: one route name per request.
seen=0
cloud_saw() {
  local lines
  lines=$(wc -l < "$work/sim/requests.jsonl" 2>/dev/null || echo 0)
  if [ "$lines" -gt "$seen" ]; then
    say "cloudsim received: $(tail -n +$((seen + 1)) "$work/sim/requests.jsonl" | grep -o '"route":"[^"]*"' | cut -d'"' -f4 | paste -sd' ')"
    seen=$lines
  fi
}
logline() { # the daemon's debug log lines that hold a text
  grep -h -- "$1" "$root/var/log/plugin_debug.log" 2>/dev/null | sed 's/^/     log: /' | tail -n "${2:-3}" || true
}

# --- The daemon ---------------------------------------------------------------------------------
heading "starting vantord (VANTORD_ROOT=$root)"
export VANTORD_ROOT=$root SSL_CERT_FILE=$work/pki/ca.pem PATH=$ctl_dir:$PATH
(cd "$root" && exec setsid env -u VT_DEMO_NETNS "$root/var/run/vantord" </dev/null >/dev/null 2>&1) &
# Start-up runs the activation check before the Parameter Service answers.
if ! wait_for 60 vantorctl --timeout 1 --gap 10 --plain get 80037 >/dev/null 2>&1; then
  echo "demo: vantord does not answer; its log:" >&2
  tail -n 30 "$root/var/log/plugin_debug.log" >&2
  exit 1
fi
say "running, pid $(tr -d '\0' < "$root/var/run/vantord.pid"); it answers on 127.0.0.1:6907"

heading "1. the device gets its id and is activated"
logline "vantord get devid\|this device need active\|from api server"
cloud_saw
say "the device id and key (control socket, as the cloud agent asks):"
ctl device
say "cloud service state (run mode, cloud agent status):"
ctl get 80000

heading "2. binding with an account login"
ctl get 80002
cloud_saw
say "the web page sends the account and asks to bind:"
ctl set id80003=$account_user id80004=$account_pass id80002=true
cloud_saw
say "the message log masks the password:"
grep -h 'id80004=' "$root/var/log/plugin_msg.log" | tail -n 1 | sed 's/^/     msg: /' || true
ctl get 80002

heading "3. the plug-in status list with the offer (check now)"
ctl get 80025
cloud_saw

heading "4. the upgrade requested"
ctl --expect 1 action pluginName=$plugin pluginAction=update
logline "start plugin" 1

heading "5. its progress"
declare -A status_name=([0]="new version" [2]="downloading" [3]="download failed" [4]="downloaded" [5]="installing"
  [6]="install failed" [7]="upgraded" [8]="installed, restart pending" [9]="up to date" [10]="no update info"
  [11]="install other" [12]="no signature" [13]="bad signature")
say "(the status list, id 80005, asked every 0.2 s)"
last='' t0=$SECONDS st='' shown=-1
while [ $((SECONDS - t0)) -lt 120 ]; do
  list=$(vantorctl --plain --timeout 2 --gap 10 get 80005 2>/dev/null || true)
  st=$(printf '%s' "$list" | grep -o "{\"pluginName\":\"$plugin\"[^}]*}" | sed -n 's/.*"status":\([0-9]*\).*/\1/p')
  el=$((SECONDS - t0))
  if [ -n "$st" ] && { [ "$st" != "$last" ] || { [ "$st" = 2 ] && [ $el != $shown ]; }; }; then
    more=''
    [ "$st" = 2 ] && more="  $(stat -c %s "$root/tmp/dl_cloud/$pkg" 2>/dev/null || echo 0) of $pkg_size bytes"
    say "$(printf '%3ds' $el)  status $st  ${status_name[$st]:-}$more"
    last=$st shown=$el
  fi
  case $st in 7 | 3 | 6 | 10 | 11 | 12 | 13) break ;; esac
  [ -n "$(root_procs vantord)" ] || { say "vantord is not running any more"; break; }
  sleep 0.2
done
logline "download_run $plugin st_size\|$plugin upgrade result\|write version list"
cloud_saw
[ "$st" = 7 ] || say "the upgrade did not reach status 7 (see $root/var/log/plugin_debug.log)"

heading "6. status 7 and the new version"
ctl get 80005
say "the version list file:"
sed 's/^/     /' "$root/var/config/cloud/cloud_plugin_version.json"; echo
say "the restarted agent:"
wait_for 10 test "$(wc -l < "$root/var/run/$plugin.starts" 2>/dev/null || echo 0)" -ge 2 || true
printf '%s   $ %s --version%s\n' "$d" "$root/var/run/$plugin" "$n"
"$root/var/run/$plugin" --version | indent
say "the upgrade report the cloud got:"
tr -d '\n' < "$work/sim/state.json" | grep -o '"upgrades":[^]]*]' | tr -s ' ' | sed 's/^/     /' || true

# --- Over to the user -------------------------------------------------------------------------
pid=$(tr -d '\0' < "$root/var/run/vantord.pid")
heading "everything is running"
say "vantord pid $pid in $root; the cloud's files (requests.jsonl, state.json) in $work/sim"
say "try:  vantorctl status    vantorctl get authcode    vantorctl action authcode=create"
say "      vantorctl set bind=false    vantorctl get check    vantorctl --json status    vantorctl --help"
say "      tail -F \$VANTORD_ROOT/var/log/plugin_debug.log"
if [ -t 0 ] && [ -t 1 ]; then
  say "      cat \$DEMO_CLOUD/requests.jsonl     (what cloudsim received)"
  say "a shell in the demo's namespace follows, with VANTORD_ROOT set and vantorctl on PATH;"
  say "exit or Ctrl-C stops everything"
  cat > "$work/bashrc" <<EOF
PS1='(vantord demo) \w\$ '
HISTFILE=$work/bash_history
trap 'echo; exit 0' INT
export DEMO_CLOUD=$work/sim
EOF
  env -u VT_DEMO_NETNS bash --rcfile "$work/bashrc" -i || true
else
  enter="env VANTORD_ROOT=$root PATH=$ctl_dir:\$PATH bash"
  if [ "$VT_DEMO_NETNS" = 1 ]; then
    say "to enter the demo's namespace from another terminal:"
    say "  sudo nsenter -t $$ -n $enter"
  elif [ "$VT_DEMO_NETNS" = user ]; then
    say "to enter the demo's namespace from another terminal:"
    say "  nsenter -t $$ -U -n --preserve-credentials $enter"
  fi
  say "Ctrl-C (or SIGTERM to $$) stops everything"
  sleep infinity &
  sleeper=$!
  wait "$sleeper" || true
fi
