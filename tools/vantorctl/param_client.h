// SPDX-License-Identifier: MIT
// The client side of the daemon's local interfaces, as the device's web server uses them: the
// Parameter Service datagrams on 127.0.0.1 and the control socket. vantorctl, the tests and the
// benchmark share it.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "vantord/param/param_datagram.h"

struct ParamReply {
  ParamRequestHeader header;
  std::string text;  // the JSON text behind the header
};

struct ParamCallOptions {
  uint16_t port = kParamPort;
  int timeout_ms = 30000;       // for the first reply
  int gap_ms = 1500;            // after a reply, how long to wait for another one
  size_t expect = 0;            // stop as soon as this many replies came (0: by the gap)
  ParamRequestHeader header{};  // cookie 0 asks for a random one
};

// A client socket on 127.0.0.1 connected to the service, kept for several requests.
class ParamClient {
 public:
  explicit ParamClient(uint16_t port = kParamPort);
  ~ParamClient();
  ParamClient(const ParamClient&) = delete;
  ParamClient& operator=(const ParamClient&) = delete;
  bool ok() const { return fd_ >= 0; }

  // Sends `text` behind the header and collects the replies that carry the request's cookie
  // (others are dropped). 0 with at least one reply; 1 no reply in time; -1 socket error
  // (`error` says which).
  int call(const std::string& text, const ParamCallOptions& opt, std::vector<ParamReply>* replies, std::string* error);
  // Sends a datagram as it stands (a bare text such as "keepnimbard"); 0 or -1.
  int send_raw(const std::string& datagram);

 private:
  int fd_ = -1;
};

// One request on a fresh client.
int param_call(const std::string& text, const ParamCallOptions& opt, std::vector<ParamReply>* replies,
               std::string* error);

// A readable form of a reply text: indented JSON, or the text itself when it is not JSON.
std::string param_pretty(const std::string& json);

// Control socket messages (AgentControlMessage) to ROOT/var/run/vantord_ctl from a socket of
// the caller's own under ROOT/tmp. Answered types wait at most timeout_ms for the answer.
struct ControlAnswer {
  uint32_t type = 0;
  std::string text;
  size_t length = 0;  // datagram length
};
// 0 with `answer` filled (when `answer` is given), 1 no answer in time, -1 error.
int control_call(const std::string& root, uint32_t type, const std::string& text, ControlAnswer* answer, int timeout_ms,
                 std::string* error);
