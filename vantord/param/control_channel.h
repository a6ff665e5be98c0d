// SPDX-License-Identifier: MIT
// The messages of the daemon's control socket (device/control_socket.h): requests of local
// programs and their answers. The Parameter Service thread waits on the socket and hands each
// datagram here.
#pragma once
#include <cstddef>

// Receive buffer of one control message, and the most that is received into it (the byte after
// the datagram always stays free for the text's terminator).
constexpr size_t kControlBufferSize = 256;
constexpr size_t kControlRecvMax = kControlBufferSize - 1;

// Receives one datagram from the control socket and handles it. Called by the Parameter Service
// loop when the control socket is readable.
void control_socket_service();

// Handles one received message. `buf` holds kControlBufferSize bytes: the `len` received bytes
// (at most kControlRecvMax), zero beyond them. Datagrams shorter than the header are ignored.
// Answers reuse `buf` and go to `sender` over the control socket; an empty sender gets none.
void handle_control_message(unsigned char* buf, size_t len, const char* sender);
