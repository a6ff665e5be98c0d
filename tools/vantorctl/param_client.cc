// SPDX-License-Identifier: MIT
#include "param_client.h"

#include <arpa/inet.h>
#include <json-c/json.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <random>

#include "vantord/device/agent_message.h"

namespace {

using Clock = std::chrono::steady_clock;

uint32_t random_cookie() {
  static std::mt19937 gen(std::random_device{}());
  uint32_t c;
  // 0 is left out because call() reads cookie 0 as a request to pick one.
  do c = static_cast<uint32_t>(gen());
  while (c == 0);
  return c;
}

int remaining_ms(Clock::time_point end) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
  // The result is never negative, since poll() takes a negative timeout as waiting without end.
  return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

ParamClient::ParamClient(uint16_t port) {
  fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  struct sockaddr_in addr {};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);  // the service listens on loopback only
  // On a connected UDP socket the kernel passes on only datagrams from this address and reports a
  // closed port as ECONNREFUSED, which call() can return as an error instead of waiting for the
  // timeout.
  if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd_);
    fd_ = -1;
  }
}

ParamClient::~ParamClient() {
  if (fd_ >= 0) close(fd_);
}

int ParamClient::send_raw(const std::string& datagram) {
  return fd_ >= 0 && send(fd_, datagram.data(), datagram.size(), 0) == static_cast<ssize_t>(datagram.size()) ? 0 : -1;
}

// opt.port is not looked at here; the constructor has already fixed the socket's port.
int ParamClient::call(const std::string& text, const ParamCallOptions& opt, std::vector<ParamReply>* replies,
                      std::string* error) {
  replies->clear();
  if (fd_ < 0) {
    if (error) *error = "no socket";
    return -1;
  }
  ParamRequestHeader h = opt.header;
  if (h.cookie == 0) h.cookie = random_cookie();
  // Replies left over from an earlier request that timed out are dropped first.
  char drain[8192];
  while (recv(fd_, drain, sizeof drain, MSG_DONTWAIT) > 0) {
  }
  if (send_raw(param_datagram(h, text)) != 0) {
    if (error) *error = std::string("send: ") + std::strerror(errno);
    return -1;
  }
  // The deadline is a point in time, so datagrams dropped below for their size or cookie do not
  // lengthen the wait.
  Clock::time_point end = Clock::now() + std::chrono::milliseconds(opt.timeout_ms);
  for (;;) {
    pollfd p{fd_, POLLIN, 0};
    int ready = poll(&p, 1, remaining_ms(end));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    char buf[kParamHeaderSize + kParamReplyTextMax + 64];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // ECONNREFUSED: nothing listens on the port.
      if (error) *error = std::string("receive: ") + std::strerror(errno);
      // After at least one reply a socket error only ends the collecting: the result is 0, even
      // though *error has been filled.
      return replies->empty() ? -1 : 0;
    }
    if (static_cast<size_t>(n) < kParamHeaderSize) continue;
    ParamReply r;
    std::memcpy(&r.header, buf, kParamHeaderSize);
    if (r.header.cookie != h.cookie) continue;
    r.text.assign(buf + kParamHeaderSize, static_cast<size_t>(n) - kParamHeaderSize);
    replies->push_back(std::move(r));
    if (opt.expect && replies->size() >= opt.expect) break;
    // Each accepted reply restarts the wait with the gap: at 1500 ms, replies after 2.0 s and 3.0
    // s end the call at 4.5 s.
    end = Clock::now() + std::chrono::milliseconds(opt.gap_ms);
  }
  if (replies->empty()) {
    if (error) *error = "no reply within " + std::to_string(opt.timeout_ms) + " ms";
    return 1;
  }
  return 0;
}

int param_call(const std::string& text, const ParamCallOptions& opt, std::vector<ParamReply>* replies,
               std::string* error) {
  ParamClient c(opt.port);
  return c.call(text, opt, replies, error);
}

std::string param_pretty(const std::string& json) {
  json_tokener* tok = json_tokener_new();
  json_object* o = json_tokener_parse_ex(tok, json.c_str(), static_cast<int>(json.size()));
  // The parse has to end at the last character: {"a":1} x begins as JSON but is returned
  // unchanged. The error and the end position are read before the tokener is freed.
  bool whole = o && json_tokener_get_error(tok) == json_tokener_success &&
               static_cast<size_t>(json_tokener_get_parse_end(tok)) == json.size();
  json_tokener_free(tok);
  std::string out = json;
  if (whole)
    out = json_object_to_json_string_ext(
        o, JSON_C_TO_STRING_PRETTY | JSON_C_TO_STRING_SPACED | JSON_C_TO_STRING_NOSLASHESCAPE);
  json_object_put(o);
  return out;
}

int control_call(const std::string& root, uint32_t type, const std::string& text, ControlAnswer* answer, int timeout_ms,
                 std::string* error) {
  const std::string target = root + "/var/run/vantord_ctl";
  const std::string own =
      root + "/tmp/vantorctl." + std::to_string(getpid()) + "." + std::to_string(random_cookie() % 100000);
  sockaddr_un to{}, me{};
  // sun_path has to hold the terminating NUL as well, hence >= and not >.
  if (target.size() >= sizeof to.sun_path || own.size() >= sizeof me.sun_path) {
    if (error) *error = "socket path too long";
    return -1;
  }
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    if (error) *error = std::string("socket: ") + std::strerror(errno);
    return -1;
  }
  me.sun_family = AF_UNIX;
  std::memcpy(me.sun_path, own.c_str(), own.size() + 1);
  to.sun_family = AF_UNIX;
  std::memcpy(to.sun_path, target.c_str(), target.size() + 1);
  int rc = -1;
  unsigned char msg[256] = {};
  // Text beyond 255 - kAgentHeaderSize bytes is cut off, and no terminating NUL is counted in the
  // datagram.
  size_t len = kAgentHeaderSize + std::min(text.size(), sizeof msg - kAgentHeaderSize - 1);
  byte_order::store_le32(msg, type);
  std::memcpy(msg + kAgentHeaderSize, text.data(), len - kAgentHeaderSize);
  // bind() fails on a name that already exists, so a leftover socket file is removed first.
  unlink(own.c_str());
  if (bind(fd, reinterpret_cast<sockaddr*>(&me), sizeof me) != 0) {
    if (error) *error = "bind " + own + ": " + std::strerror(errno);
  } else if (sendto(fd, msg, len, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) != static_cast<ssize_t>(len)) {
    if (error) *error = "send to " + target + ": " + std::strerror(errno);
  } else if (!answer) {
    rc = 0;
  } else {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) {
      if (error) *error = "no answer within " + std::to_string(timeout_ms) + " ms";
      rc = 1;
    } else {
      unsigned char buf[512] = {};
      ssize_t n = recv(fd, buf, sizeof buf - 1, 0);
      if (n >= static_cast<ssize_t>(kAgentHeaderSize)) {
        answer->type = byte_order::load_le32(buf);
        answer->length = static_cast<size_t>(n);
        answer->text.assign(reinterpret_cast<char*>(buf) + kAgentHeaderSize, static_cast<size_t>(n) - kAgentHeaderSize);
        rc = 0;
      } else if (error) {
        *error = "short answer";
      }
    }
  }
  close(fd);
  // Closing a bound Unix socket leaves its file behind; every path with an open socket comes
  // through here, whatever rc is.
  unlink(own.c_str());
  return rc;
}
