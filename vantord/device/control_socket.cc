// SPDX-License-Identifier: MIT
#include "vantord/device/control_socket.h"

#include "vantord/core/paths.h"
#include "vantord/device/unix_socket.h"

int g_ctl_socket = -1;

int control_socket_open() {
  int fd = bindUnixSocket(paths().ctl_socket.c_str());
  g_ctl_socket = fd >= 0 ? fd : -1;
  return fd;
}
