#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Makes a test CA and a server certificate for each host name given, with the openssl command.
# Usage: make_certs.sh DIR HOST...
# Writes DIR/ca.pem (trust it with SSL_CERT_FILE=DIR/ca.pem), DIR/ca.key and, for each HOST,
# DIR/HOST.pem and DIR/HOST.key; prints the matching cloudsim options, one "--cert" a line.
# Test material only: valid for 3 days, never for a real host.
set -euo pipefail
[ $# -ge 2 ] || { echo "usage: $0 DIR HOST..." >&2; exit 2; }
dir=$1; shift
mkdir -p "$dir"
chmod 700 "$dir"
ec=(-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes)
openssl req -x509 "${ec[@]}" -keyout "$dir/ca.key" -out "$dir/ca.pem" -days 3 -subj "/CN=cloudsim test CA" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
serial=1000
for host in "$@"; do
  case $host in
    *[!A-Za-z0-9.-]*|'') echo "$0: not a host name: $host" >&2; exit 2 ;;
  esac
  serial=$((serial + 1))
  printf 'subjectAltName=DNS:%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' "$host" > "$dir/$host.ext"
  openssl req -new "${ec[@]}" -keyout "$dir/$host.key" -out "$dir/$host.csr" -subj "/CN=$host" 2>/dev/null
  openssl x509 -req -in "$dir/$host.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" -set_serial "$serial" -days 3 \
    -out "$dir/$host.pem" -extfile "$dir/$host.ext" 2>/dev/null
  rm -f "$dir/$host.csr" "$dir/$host.ext"
  echo "--cert $host=$dir/$host.pem,$dir/$host.key"
done
