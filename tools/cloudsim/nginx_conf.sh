# SPDX-License-Identifier: MIT
# Sourced by the demo and the emulated appliance: nginx_conf DIR SERVERS writes DIR/nginx.conf for
# an nginx in the foreground, one process, its pid, logs and temporary files all below DIR, with
# the server blocks SERVERS (text) inside its http block.
nginx_conf() {
  mkdir -p "$1/tmp"
  cat > "$1/nginx.conf" <<EOF
daemon off;
master_process off;
worker_processes 1;
user root root;
pid $1/nginx.pid;
error_log $1/error.log;
events { worker_connections 64; }
http {
  access_log $1/access.log;
  client_body_temp_path $1/tmp/body;
  proxy_temp_path $1/tmp/proxy;
  fastcgi_temp_path $1/tmp/fcgi;
  uwsgi_temp_path $1/tmp/uwsgi;
  scgi_temp_path $1/tmp/scgi;
  default_type application/octet-stream;
$2
}
EOF
}
