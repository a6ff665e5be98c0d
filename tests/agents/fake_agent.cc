// SPDX-License-Identifier: MIT
// A stand-in for the cloud agent (built as "nimbard") or the safety component (built as
// "keldrin") for the daemon's tests. Tests copy it to ROOT/var/run/NAME; it takes ROOT from
// VANTORD_ROOT, as the daemon that starts it does.
//
//   NAME --version   prints the version lines (below) and exits.
//   NAME [ARGS...]   runs until killed: appends one line with its arguments (joined by spaces)
//                    to ROOT/var/run/NAME.starts; nimbard binds ROOT/var/run/nimbard_ctl, answers
//                    status requests (type 0x1000) to the sender's socket and appends the text of
//                    every type 0x3000 message as one line to ROOT/var/run/nimbard.received;
//                    both send "keepNAME" to 127.0.0.1:6907 every keepalive_ms.
//
// The test steers it with ROOT/var/run/NAME.fake, lines key=value, read at start and again at
// every status request:
//   version=TEXT      version text (default 1.0.25): "NAME version TEXT"
//   keep=0|1          keldrin only: 1 (default) adds the line "keep alive: enable" to --version
//   status=N|silent   status word of the answers (default 0); silent: no answer
//   keepalive_ms=N    keep-alive interval (default 0: none)
//   hang=1            a hung agent: nimbard binds its socket, fills its own queue, writes
//                     ROOT/var/run/NAME.hung and then reads nothing and sends nothing
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>

#ifndef FAKE_AGENT_NAME
#error FAKE_AGENT_NAME must name the program
#endif

namespace {

const std::string kName = FAKE_AGENT_NAME;
constexpr uint32_t kStatusRequest = 0x1000;
constexpr uint32_t kVersionList = 0x3000;
constexpr uint16_t kDaemonPort = 6907;

std::string root() {
  const char* r = std::getenv("VANTORD_ROOT");
  std::string s = r ? r : "";
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

std::string run_dir() { return root() + "/var/run/"; }

std::map<std::string, std::string> read_config() {
  std::map<std::string, std::string> cfg = {
      {"version", "1.0.25"}, {"keep", "1"}, {"status", "0"}, {"keepalive_ms", "0"}, {"hang", "0"}};
  std::ifstream in(run_dir() + kName + ".fake");
  for (std::string line; std::getline(in, line);) {
    size_t eq = line.find('=');
    if (eq != std::string::npos) cfg[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return cfg;
}

void append_line(const std::string& file, const std::string& line) {
  int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  std::string l = line + "\n";
  ssize_t n = write(fd, l.data(), l.size());  // one write: lines of parallel writers never mix
  (void)n;
  close(fd);
}

uint32_t get_u32(const unsigned char* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }
void put_u32(unsigned char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

int bind_ctl(const std::string& path) {
  sockaddr_un addr{};
  if (path.size() >= sizeof addr.sun_path) {
    fprintf(stderr, "%s: socket path too long: %s\n", kName.c_str(), path.c_str());
    return -1;
  }
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  unlink(path.c_str());
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    perror("bind");
    return -1;
  }
  return fd;
}

void handle_datagram(int fd) {
  unsigned char buf[2048] = {};
  sockaddr_un from{};
  socklen_t flen = sizeof from;
  ssize_t n = recvfrom(fd, buf, sizeof buf - 1, 0, reinterpret_cast<sockaddr*>(&from), &flen);
  if (n < 20) return;
  const uint32_t type = get_u32(buf);
  if (type == kVersionList) {
    append_line(run_dir() + kName + ".received",
                std::string(reinterpret_cast<char*>(buf) + 20, static_cast<size_t>(n) - 20));
  } else if (type == kStatusRequest) {
    const std::string status = read_config()["status"];
    if (status == "silent" || flen <= sizeof(sa_family_t)) return;
    unsigned char reply[20] = {};
    put_u32(reply, kStatusRequest);
    put_u32(reply + 4, static_cast<uint32_t>(std::strtoul(status.c_str(), nullptr, 10)));
    sendto(fd, reply, sizeof reply, 0, reinterpret_cast<sockaddr*>(&from), flen);
  }
}

// Sends to the own socket until its queue holds no more, as a daemon's requests that nobody
// reads would fill it.
void fill_queue(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un to{};
  to.sun_family = AF_UNIX;
  std::memcpy(to.sun_path, path.c_str(), path.size() + 1);
  unsigned char request[40] = {};
  put_u32(request, kStatusRequest);
  while (sendto(fd, request, sizeof request, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&to), sizeof to) > 0) {
  }
  // The datagrams stay queued while the sending socket lives.
}

void send_keepalive(int udp) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(kDaemonPort);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::string text = "keep" + kName;
  sendto(udp, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

}  // namespace

int main(int argc, char** argv) {
  auto cfg = read_config();
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    printf("%s version %s\n", kName.c_str(), cfg["version"].c_str());
    if (kName == "keldrin" && cfg["keep"] == "1") printf("keep alive: enable\n");
    return 0;
  }
  // A test that dies early must not be held up by its output pipes staying open in here.
  int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
  for (int fd = 0; fd <= 2 && null_fd >= 0; ++fd) dup2(null_fd, fd);
  std::string args;
  for (int i = 1; i < argc; ++i) args += (i > 1 ? " " : "") + std::string(argv[i]);
  append_line(run_dir() + kName + ".starts", args);

  int ctl = kName == "nimbard" ? bind_ctl(run_dir() + "nimbard_ctl") : -1;
  if (cfg["hang"] == "1") {
    if (ctl >= 0) fill_queue(run_dir() + "nimbard_ctl");
    append_line(run_dir() + kName + ".hung", args);
    for (;;) pause();
  }
  int udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const long interval = std::strtol(cfg["keepalive_ms"].c_str(), nullptr, 10);
  using clock = std::chrono::steady_clock;
  auto next = clock::now();
  for (;;) {
    int wait_ms = -1;
    if (interval > 0) {
      auto now = clock::now();
      if (now >= next) {
        send_keepalive(udp);
        next = now + std::chrono::milliseconds(interval);
      }
      wait_ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count()) + 1;
    }
    pollfd p{ctl, POLLIN, 0};
    int ready = poll(&p, ctl >= 0 ? 1 : 0, wait_ms);
    if (ready > 0 && (p.revents & POLLIN)) handle_datagram(ctl);
  }
}
