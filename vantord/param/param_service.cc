// SPDX-License-Identifier: MIT
#include "vantord/param/param_service.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "vantord/core/clock.h"
#include "vantord/core/daemon.h"
#include "vantord/core/zd_log/zd_log.h"
#include "vantord/device/control_socket.h"
#include "vantord/http/request_loop.h"
#include "vantord/param/control_channel.h"
#include "vantord/param/extra_task.h"
#include "vantord/param/param_handlers.h"
#include "vantord/param/param_log.h"
#include "vantord/param/param_reply.h"
#include "vantord/param/param_state.h"
#include "vantord/param/update_file.h"

namespace {

std::atomic<int> g_param_socket{-1};
constexpr int kWaitMs = 100;

// The length is checked first, so a short datagram does not match on bytes it did not bring.
bool begins(const ParamRequest& req, const char* text) {
  size_t n = std::strlen(text);
  return req.len >= n && std::memcmp(req.buf, text, n) == 0;
}

// The agents' bare texts (no header): true when the datagram was one of them.
bool handle_bare_text(const ParamRequest& req) {
  if (begins(req, "download cloud file success")) {
    handle_update_config();
    return true;
  }
  if (begins(req, "keepnimbard")) {
    zd_log(ZD_API, 7, "param_id", __LINE__, "got keepnimbard");
    g_param_state.agent_keepalive_time.store(monotonic_seconds());
    return true;
  }
  if (begins(req, "keepkeldrin")) {
    zd_log(ZD_API, 7, "param_id", __LINE__, "got keepkeldrin");
    g_param_state.safety_keepalive_time.store(monotonic_seconds());
    return true;
  }
  return false;
}

void receive_request(int fd) {
  ParamRequest req;
  // Header fields that a short datagram does not reach read as zero this way.
  std::memset(&req, 0, sizeof req);
  socklen_t alen = sizeof req.from;
  ssize_t n = recvfrom(fd, req.buf, kParamDatagramMax, 0, reinterpret_cast<sockaddr*>(&req.from), &alen);
  // An empty datagram gives 0 and is dropped here like an error.
  if (n <= 0) {
    zd_log_error("param_id", __LINE__, "UDP stack receive from (%d)", static_cast<int>(n));
    return;
  }
  req.len = static_cast<size_t>(n);
  param_handle_datagram(req);
}

void idle_duties() {
  // Comes on top of the poll timeout, so an idle round takes about 200 ms. It also keeps the loop
  // from spinning when poll fails at once.
  usleep(kWaitMs * 1000);
  check_https_alive(&api_connection);
  do_extra_task();
}

}  // namespace

ParamThreadState g_param_state;

void param_set_socket(int fd) { g_param_socket.store(fd); }

void param_handle_datagram(const ParamRequest& req) {
  // Must come first: these texts have no header, and their letters would be read as cookie and
  // address.
  if (handle_bare_text(req)) return;
  const ParamRequestHeader& h = req.header();
  zd_log(ZD_API, 5, "param_id", __LINE__, "vantord rcv from boa - cookie=%d,remote_ip=%x,num_variable=%d",
         static_cast<int>(h.cookie), h.remote_ip, static_cast<int>(h.num_variable));
  http_handle_query(req);
}

void sendParamReply(const ParamRequest& req, std::string_view json) {
  std::string refused;
  if (json.size() > kParamReplyTextMax) {
    zd_log_error("sendParamReply", __LINE__, "reply of %zu bytes does not fit in %zu, answered with code %d",
                 json.size(), kParamReplyTextMax, CLOUD_NO_CODE);
    refused = result_reply(CLOUD_NO_CODE);
    json = refused;
  }
  const std::string dgram = param_datagram(param_reply_header(req.header()), json);
  zd_log_msg("send - %s", mask_reply_text(json).c_str());
  int fd = g_param_socket.load();
  if (fd < 0) return;
  if (sendto(fd, dgram.data(), dgram.size(), 0, reinterpret_cast<const sockaddr*>(&req.from), sizeof req.from) < 0)
    zd_log_error("sendParamReply", __LINE__, "send reply failed: %s", std::strerror(errno));
}

void* param_id(void*) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) {
    zd_log_error("param_id", __LINE__, "open socket error");
    return nullptr;
  }
  zd_log(ZD_FUNCTION, 1, "param_id", __LINE__, "param config thread start %d", static_cast<int>(getpid()));
  int on = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    zd_log_error("param_id", __LINE__, "setsockopt, exit!!!");
    perror("setsockopt");
    daemon_exit(1);
  }
  struct sockaddr_in addr {};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(kParamPort);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int rc = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  if (rc != 0) {
    zd_log_error("param_id", __LINE__, "socket binding error rc=%d", rc);
    close(fd);
    return nullptr;
  }
  rc = fcntl(fd, F_SETFD, FD_CLOEXEC);
  zd_log(ZD_API, 0, "param_id", __LINE__, "close_on_exec, rc=%d", rc);
  zd_log(ZD_API, 4, "param_id", __LINE__, "vantord thread start - fd=%d", fd);
  param_set_socket(fd);

  const int64_t now = monotonic_seconds();
  g_param_state.agent_keepalive_time.store(now);
  g_param_state.safety_keepalive_time.store(now);
  handle_update_config();

  for (;;) {
    struct pollfd p[2] = {{fd, POLLIN, 0}, {g_ctl_socket, POLLIN, 0}};
    int nfds = g_ctl_socket >= 0 ? 2 : 1;
    int ready = poll(p, static_cast<nfds_t>(nfds), kWaitMs);
    if (ready <= 0) {
      idle_duties();
      continue;
    }
    if (nfds == 2 && (p[1].revents & (POLLIN | POLLERR))) control_socket_service();
    if (p[0].revents & (POLLIN | POLLERR)) receive_request(fd);
  }
}
