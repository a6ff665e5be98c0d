// SPDX-License-Identifier: MIT
// The Parameter Service's latency beside its floor, shared by the benchmarks: a bare UDP echo
// thread on loopback (one datagram in, the same datagram back) and the time of one local query
// (id 80037, no cloud) through vantorctl's client code. The floor is the same query sent through
// the same client code to the echo, which returns it with the request's cookie, so that only the
// server sides differ; a bare exchange (one send, one receive) shows what the client code adds.
#pragma once

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "param_client.h"

namespace bench {

inline constexpr const char* kLocalQuery = "method=gw.config.get&id=80037";

// The floor: an echo thread on 127.0.0.1:PORT and a client socket connected to it.
class UdpEcho {
 public:
  bool start(uint16_t port) {
    srv_ = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (srv_ < 0 || bind(srv_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
    thread_ = std::thread([this] {
      char buf[2048];
      for (;;) {
        struct sockaddr_in from {};
        socklen_t fl = sizeof from;
        ssize_t n = recvfrom(srv_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
        if (n <= 0 || (n == 1 && buf[0] == 'q')) return;
        sendto(srv_, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), fl);
      }
    });
    cl_ = socket(AF_INET, SOCK_DGRAM, 0);
    return cl_ >= 0 && connect(cl_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~UdpEcho() {
    if (thread_.joinable()) {
      send(cl_, "q", 1, 0);
      thread_.join();
    }
    if (cl_ >= 0) close(cl_);
    if (srv_ >= 0) close(srv_);
  }
  // One bare exchange of `msg` (no client code), in microseconds.
  double exchange_us(const std::string& msg) {
    char buf[2048];
    const auto t0 = std::chrono::steady_clock::now();
    send(cl_, msg.data(), msg.size(), 0);
    recv(cl_, buf, sizeof buf, 0);
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
  }

 private:
  int srv_ = -1, cl_ = -1;
  std::thread thread_;
};

// The datagram a local query sends (the echo's load).
inline std::string local_query_datagram() { return param_datagram(ParamRequestHeader{}, kLocalQuery); }

// One local query on `c` (a client of the service, or of the echo), in microseconds; < 0 when no
// reply came.
inline double query_us(ParamClient& c) {
  ParamCallOptions opt;
  opt.expect = 1;
  opt.timeout_ms = 2000;
  std::vector<ParamReply> r;
  const auto t0 = std::chrono::steady_clock::now();
  if (c.call(kLocalQuery, opt, &r, nullptr) != 0) return -1;
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
}

// The p-th percentile (0-100) of `v`.
inline double percentile(std::vector<double> v, int p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, v.size() * static_cast<size_t>(p) / 100)];
}

}  // namespace bench
