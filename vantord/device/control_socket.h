// SPDX-License-Identifier: MIT
// The daemon's control socket (/var/run/vantord_ctl), a Unix datagram socket: local programs'
// requests arrive on it, and the daemon's answers and its messages to the agents leave from it.
// The Parameter Service thread waits on it and handles what arrives (param/control_channel.h).
#pragma once

// The socket's descriptor: -1 until control_socket_open has bound it, and when that failed.
extern int g_ctl_socket;

// Binds the control socket into g_ctl_socket (start-up). The descriptor, or the negative
// result of bindUnixSocket (logged there; the daemon goes on without control messages).
int control_socket_open();
