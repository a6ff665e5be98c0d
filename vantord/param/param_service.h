// SPDX-License-Identifier: MIT
// The Parameter Service thread: the web server's requests on 127.0.0.1:6907, the agents'
// keep-alive texts, the control socket, and the idle duties.
#pragma once
#include <netinet/in.h>

#include <cstddef>
#include <string_view>

#include "vantord/param/param_datagram.h"

// One received datagram: at most kParamDatagramMax bytes and always a terminator behind them,
// so the request text ends at its first zero byte or after byte 255.
struct ParamRequest {
  alignas(ParamRequestHeader) unsigned char buf[kParamDatagramMax + 1];
  size_t len;
  struct sockaddr_in from;
  const ParamRequestHeader& header() const { return *reinterpret_cast<const ParamRequestHeader*>(buf); }
  const char* text() const { return reinterpret_cast<const char*>(buf) + kParamHeaderSize; }
};

// Thread entry; the argument is the daemon's stop flag, which it does not read. Ends only when
// its socket cannot be set up.
void* param_id(void* stop_flag);

// Acts on one received datagram: a bare text of the agents, else a web-server request.
void param_handle_datagram(const ParamRequest& req);

// Sends `json` behind the reply header to the sender of `req`, over the service's socket, and
// writes it to the message log without secrets. A text longer than kParamReplyTextMax is never
// cut: the error reply of CLOUD_NO_CODE goes in its place.
void sendParamReply(const ParamRequest& req, std::string_view json);

// The service's UDP socket (-1 before the thread has set it up); the fuzz target sets its own.
void param_set_socket(int fd);
