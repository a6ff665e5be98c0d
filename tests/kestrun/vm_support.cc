// SPDX-License-Identifier: MIT
#include "vm_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sys/klog.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <utility>

extern char** environ;

namespace vmtest {

Fd& Fd::operator=(Fd&& other) noexcept {
  // release() leaves other at -1, so its destructor closes nothing, while reset() closes the
  // descriptor held here before.
  if (this != &other) reset(other.release());
  return *this;
}

int Fd::release() { return std::exchange(fd_, -1); }

// Takes ownership of fd, which must differ from the one held; -1 only closes.
void Fd::reset(int fd) {
  if (fd_ >= 0) close(fd_);
  fd_ = fd;
}

bool file_exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// The child's stdout and stderr share one pipe, read to its end before waitpid(); waiting first
// could hang once a talkative child filled the pipe. Text is appended to *output, which is not
// cleared.
int run_command(const std::vector<std::string>& argv, std::string* output) {
  if (argv.empty()) return -1;
  int pipe_fds[2];
  // Close-on-exec keeps both pipe ends out of the child; the dup2 copies on stdout and stderr do
  // not inherit the flag.
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return -1;
  Fd rd(pipe_fds[0]), wr(pipe_fds[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, wr.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, wr.get(), STDERR_FILENO);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawn() does not search PATH, hence the rule that argv[0] is a path.
  int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // As long as the parent held a write end, the read loop would never see end of file.
  wr.reset();
  if (rc != 0) return -1;

  char buf[4096];
  for (;;) {
    ssize_t n = read(rd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Unwanted output is still read, so the child cannot block on a full pipe.
    if (output) output->append(buf, static_cast<size_t>(n));
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  // An exit with 2 gives 2; death by a signal gives -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int ip(const std::vector<std::string>& args, std::string* output) {
  std::vector<std::string> argv{"/sbin/ip"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_command(argv, output);
}

long long tx_packets(const std::string& ifname) {
  std::ifstream in("/sys/class/net/" + ifname + "/statistics/tx_packets");
  long long v = 0;
  in >> v;
  return v;
}

DummyDev::DummyDev(std::string name, const std::string& cidr) : name_(std::move(name)) {
  // Stops at the first failing step, which can leave a device without address or still down.
  ok_ = ip({"link", "add", name_, "type", "dummy"}) == 0 && ip({"addr", "add", cidr, "dev", name_}) == 0 &&
        ip({"link", "set", name_, "up"}) == 0;
}

// Runs whatever ok_ says, to remove a half-made device too, so the name must not belong to another
// device.
DummyDev::~DummyDev() { ip({"link", "del", name_}); }

PinCpu::PinCpu(long first, long last) {
  sched_getaffinity(0, sizeof saved_, &saved_);
  cpu_set_t set;
  CPU_ZERO(&set);
  // Covers at least one CPU, as the kernel refuses an empty set: (0, 4) gives 0 to 3, (2, 2) gives
  // 2.
  for (long c = first; c < std::max(last, first + 1); c++) CPU_SET(int(c), &set);
  sched_setaffinity(0, sizeof set, &set);
}

bool module_loaded(const std::string& name) {
  std::ifstream in("/proc/modules");
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, name.size(), name) == 0 && line.size() > name.size() && line[name.size()] == ' ') return true;
  }
  return false;
}

int load_module(const std::string& path, const std::string& params) {
  Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.ok()) return -errno;
  // -errno is computed before fd's destructor runs close(), which could change errno.
  if (syscall(SYS_finit_module, fd.get(), params.c_str(), 0) != 0) return -errno;
  return 0;
}

int unload_module(const std::string& name) {
  if (syscall(SYS_delete_module, name.c_str(), O_NONBLOCK) != 0) return -errno;
  return 0;
}

bool kernel_symbol(const std::string& name) {
  std::ifstream in("/proc/kallsyms");
  std::string addr, type, sym;
  std::string rest;
  while (in >> addr >> type >> sym) {
    // Left unread, "[module]" would be taken as the address of the next line and shift the fields
    // after it.
    std::getline(in, rest);  // the module name, if any
    if (sym == name) return true;
  }
  return false;
}

// init_task, the first task's structure, is data in every kernel; the section markers (such
// as _etext) are listed either way.
bool kernel_lists_data_symbols() { return kernel_symbol("init_task"); }

std::string kernel_log() {
  int size = klogctl(10 /* SYSLOG_ACTION_SIZE_BUFFER */, nullptr, 0);
  if (size <= 0) return {};
  std::string buf(static_cast<size_t>(size), '\0');
  // Reading this way does not consume the log. The result can be shorter than the buffer, so the
  // string is cut to n, or to nothing on failure.
  int n = klogctl(3 /* SYSLOG_ACTION_READ_ALL */, buf.data(), size);
  buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return buf;
}

NetNs::NetNs(std::string name) : name_(std::move(name)) {
  // A new namespace starts with lo down.
  ok_ = ip({"netns", "add", name_}) == 0 && ip({"-n", name_, "link", "set", "lo", "up"}) == 0;
}

NetNs::~NetNs() { ip({"netns", "del", name_}); }

NetNsScope::NetNsScope(const std::string& ns) {
  // Nothing is saved or switched for the empty name, so the thread must already be in the initial
  // namespace.
  if (ns.empty()) {
    ok_ = true;
    return;
  }
  // setns() moves one thread, so thread-self is needed; /proc/self would name the main thread's
  // namespace.
  saved_.reset(open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC));
  Fd target(open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC));
  ok_ = saved_.ok() && target.ok() && setns(target.get(), CLONE_NEWNET) == 0;
}

NetNsScope::~NetNsScope() {
  if (saved_.ok()) setns(saved_.get(), CLONE_NEWNET);
}

namespace {

// ip arguments that address namespace ns ("" = the initial one).
std::vector<std::string> in_ns(const std::string& ns, std::vector<std::string> args) {
  // ip takes -n before the command: "link del v0" in namespace x becomes "-n x link del v0".
  if (!ns.empty()) args.insert(args.begin(), {"-n", ns});
  return args;
}

bool configure_end(const VethEnd& end) {
  if (!end.ipv4.empty() && ip(in_ns(end.ns, {"addr", "add", end.ipv4, "dev", end.ifname})) != 0) return false;
  if (!end.ipv6.empty() && ip(in_ns(end.ns, {"addr", "add", end.ipv6, "dev", end.ifname, "nodad"})) != 0) return false;
  return ip(in_ns(end.ns, {"link", "set", end.ifname, "up"})) == 0;
}

}  // namespace

VethPair::VethPair(VethEnd a, VethEnd b) : a_(std::move(a)), b_(std::move(b)) {
  // Created in a's namespace with b's end moved straight to its own.
  std::vector<std::string> add{"link", "add", a_.ifname, "type", "veth", "peer", "name", b_.ifname};
  if (b_.ns != a_.ns) {
    if (b_.ns.empty()) {
      add.insert(add.end(), {"netns", "1"});  // pid 1 lives in the initial namespace
    } else {
      add.insert(add.end(), {"netns", b_.ns});
    }
  }
  ok_ = ip(in_ns(a_.ns, add)) == 0 && configure_end(a_) && configure_end(b_);
}

// Deleting one end removes its peer as well.
VethPair::~VethPair() { ip(in_ns(a_.ns, {"link", "del", a_.ifname})); }

unsigned VethPair::ifindex(const VethEnd& end) {
  // Interface names and indexes belong to a namespace, so the lookup runs inside the end's own.
  NetNsScope scope(end.ns);
  return scope.ok() ? if_nametoindex(end.ifname.c_str()) : 0;
}

int socket_in(const std::string& ns, int domain, int type, int protocol) {
  NetNsScope scope(ns);
  if (!scope.ok()) return -1;
  // A socket stays in the namespace it was created in, even after the scope moves the thread back.
  return socket(domain, type | SOCK_CLOEXEC, protocol);
}

bool make_addr(const std::string& address, uint16_t port, SockAddr* out) {
  *out = SockAddr{};
  auto* v4 = reinterpret_cast<sockaddr_in*>(&out->storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&out->storage);
  if (inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    out->len = sizeof *v4;
    return true;
  }
  if (inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    out->len = sizeof *v6;
    return true;
  }
  return false;
}

std::string strip_prefix(const std::string& address_with_prefix) {
  return address_with_prefix.substr(0, address_with_prefix.find('/'));
}

int udp_bound(const std::string& ns, const std::string& address, uint16_t port) {
  SockAddr addr;
  if (!make_addr(address, port, &addr)) return -1;
  Fd fd(socket_in(ns, addr.family(), SOCK_DGRAM));
  if (!fd.ok() || bind(fd.get(), addr.get(), addr.len) != 0) return -1;
  // Hands the descriptor to the caller, who must close it; on the failure paths fd closes it.
  return fd.release();
}

ssize_t recv_wait(int fd, void* buf, size_t len, int timeout_ms, SockAddr* from) {
  pollfd p{fd, POLLIN, 0};
  int n;
  do {
    n = poll(&p, 1, timeout_ms);
  } while (n < 0 && errno == EINTR);
  // poll() does not set errno on a timeout.
  if (n == 0) errno = ETIMEDOUT;
  if (n <= 0) return -1;
  SockAddr ignored;
  SockAddr* src = from ? from : &ignored;
  src->len = sizeof src->storage;
  // A datagram can be dropped after poll() reported it; MSG_DONTWAIT then gives -1 instead of
  // blocking past the timeout.
  return recvfrom(fd, buf, len, MSG_DONTWAIT, src->get(), &src->len);
}

}  // namespace vmtest
