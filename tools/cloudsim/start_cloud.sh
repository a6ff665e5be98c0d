#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Starts the cloud for a demo on this machine's loopback (run it inside a network namespace of
# its own, as the demo does): a test CA and certificates, dnsmasq on 127.0.0.1:53 answering the
# three cloud host names with 127.0.0.1, and cloudsim on 127.0.0.1:443 with a demo account.
# Usage: start_cloud.sh CLOUDSIM_BINARY DIR [API_HOST ACCOUNTS_HOST PBX_HOST]
# Prints "SSL_CERT_FILE=..." (what the daemon must trust) and "pids ..." (what to stop later).
set -euo pipefail
[ $# -ge 2 ] || { echo "usage: $0 CLOUDSIM_BINARY DIR [API_HOST ACCOUNTS_HOST PBX_HOST]" >&2; exit 2; }
sim=$1 dir=$2
api=${3:-api.cloud.invalid} accounts=${4:-accounts.cloud.invalid} pbx=${5:-pbx.cloud.invalid}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
keys=$here/../../vantord/etc/vantord_keys.ini
mkdir -p "$dir/state"
mapfile -t certs < <("$here/make_certs.sh" "$dir/pki" "$api" "$accounts" "$pbx")
dnsmasq -k --conf-file=/dev/null --no-resolv --no-hosts --bind-interfaces --listen-address=127.0.0.1 --port=53 \
  --user=root --pid-file="$dir/dnsmasq.pid" --log-facility="$dir/dnsmasq.log" \
  --host-record="$api,127.0.0.1" --host-record="$accounts,127.0.0.1" --host-record="$pbx,127.0.0.1" &
dns=$!
# shellcheck disable=SC2086
"$sim" --state "$dir/state" --listen 127.0.0.1 --keys "$keys" ${certs[*]} \
  --api-host "$api" --accounts-host "$accounts" --pbx-host "$pbx" \
  --account demo=demo-password --activation-token DEMO-ACTIVATION=demo --pbx-vcode 123456 \
  > "$dir/cloudsim.out" 2> "$dir/cloudsim.err" &
cs=$!
for _ in $(seq 100); do grep -q '^cloudsim listening' "$dir/cloudsim.out" 2>/dev/null && break; sleep 0.05; done
grep -q '^cloudsim listening' "$dir/cloudsim.out" || { cat "$dir/cloudsim.err" >&2; kill $dns $cs; exit 1; }
echo "SSL_CERT_FILE=$dir/pki/ca.pem"
echo "pids $dns $cs"
