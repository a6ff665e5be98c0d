// SPDX-License-Identifier: MIT
// Helpers for the tests that run inside the kestrun VM (as root, in the initramfs of vm.sh):
// commands, kernel modules, the kernel log, network namespaces, veth pairs and sockets.
//
// The VM boots with kestrun_hook.ko and kestrun.ko loaded (kestrun.ko only once it is built);
// a test may unload and load kestrun itself from kKestrunModule, and should leave it loaded.
// Network namespaces are named as with `ip netns`; the empty name is the initial namespace
// (the one the netfilter hooks of kestrun_hook see).
#pragma once

#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vmtest {

inline constexpr const char* kKestrunModule = "/modules/kestrun.ko";
inline constexpr const char* kHookModule = "/modules/kestrun_hook.ko";
inline constexpr const char* kKestrunDevice = "/dev/kestrun";

// An owned file descriptor, closed when destroyed.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  int release();
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

bool file_exists(const std::string& path);

// Runs argv[0] (a path) with argv, without a shell. stdout and stderr go to *output when given.
// Returns the exit status, or -1 when the program could not run or was killed.
int run_command(const std::vector<std::string>& argv, std::string* output = nullptr);
// run_command of /sbin/ip with args.
int ip(const std::vector<std::string>& args, std::string* output = nullptr);

// Packets a network device of the initial namespace has sent (0 when it cannot be read).
long long tx_packets(const std::string& ifname);

// A dummy device with an IPv4 address (CIDR), up, deleted when destroyed: a sink that takes
// every packet sent out of it and receives nothing.
class DummyDev {
 public:
  DummyDev(std::string name, const std::string& cidr);
  ~DummyDev();
  DummyDev(const DummyDev&) = delete;
  DummyDev& operator=(const DummyDev&) = delete;
  bool ok() const { return ok_; }
  long long tx_packets() const { return vmtest::tx_packets(name_); }

 private:
  std::string name_;
  bool ok_ = false;
};

// The calling thread on CPUs first to last-1 for the scope; its affinity is restored at the
// end. A kernel module's timers stay on the CPU that loaded it.
class PinCpu {
 public:
  PinCpu(long first, long last);
  ~PinCpu() { sched_setaffinity(0, sizeof saved_, &saved_); }
  PinCpu(const PinCpu&) = delete;
  PinCpu& operator=(const PinCpu&) = delete;

 private:
  cpu_set_t saved_;
};

// Kernel modules: names as in /proc/modules; results 0 or -errno of the system call.
bool module_loaded(const std::string& name);
int load_module(const std::string& path, const std::string& params = "");
int unload_module(const std::string& name);  // does not wait: a module in use gives -EAGAIN or -EBUSY
// A name in /proc/kallsyms (module symbols included).
bool kernel_symbol(const std::string& name);
// Whether /proc/kallsyms names data too (CONFIG_KALLSYMS_ALL), not only functions.
bool kernel_lists_data_symbols();
// The kernel's log buffer as it is now.
std::string kernel_log();

// A named network namespace with lo up, deleted when destroyed.
class NetNs {
 public:
  explicit NetNs(std::string name);
  NetNs(const NetNs&) = delete;
  NetNs& operator=(const NetNs&) = delete;
  ~NetNs();

  bool ok() const { return ok_; }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  bool ok_ = false;
};

// The calling thread works in namespace ns (setns) until the scope ends.
class NetNsScope {
 public:
  explicit NetNsScope(const std::string& ns);
  NetNsScope(const NetNsScope&) = delete;
  NetNsScope& operator=(const NetNsScope&) = delete;
  ~NetNsScope();

  bool ok() const { return ok_; }

 private:
  Fd saved_;
  bool ok_ = false;
};

// One end of a veth pair.
struct VethEnd {
  std::string ns;      // namespace of the end; "" = initial namespace
  std::string ifname;  // interface name (at most 15 characters)
  std::string ipv4;    // address with prefix, "10.77.0.1/24", or ""
  std::string ipv6;    // address with prefix, "fd77::1/64", or "" (added without DAD)
};

// A veth pair with its ends in their namespaces, addressed and up; deleted when destroyed.
class VethPair {
 public:
  VethPair(VethEnd a, VethEnd b);
  VethPair(const VethPair&) = delete;
  VethPair& operator=(const VethPair&) = delete;
  ~VethPair();

  bool ok() const { return ok_; }
  const VethEnd& a() const { return a_; }
  const VethEnd& b() const { return b_; }
  // Interface index of an end inside its namespace, 0 when unknown.
  static unsigned ifindex(const VethEnd& end);

 private:
  VethEnd a_, b_;
  bool ok_ = false;
};

// A socket that belongs to namespace ns; -1 (errno set) on failure.
int socket_in(const std::string& ns, int domain, int type, int protocol = 0);

// A socket address from a numeric IPv4 or IPv6 address and a port.
struct SockAddr {
  sockaddr_storage storage{};
  socklen_t len = 0;

  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
  sockaddr* get() { return reinterpret_cast<sockaddr*>(&storage); }
  int family() const { return storage.ss_family; }
};
bool make_addr(const std::string& address, uint16_t port, SockAddr* out);
// The address without prefix of "10.77.0.1/24".
std::string strip_prefix(const std::string& address_with_prefix);

// A UDP socket in namespace ns bound to address:port; -1 on failure.
int udp_bound(const std::string& ns, const std::string& address, uint16_t port);
// Waits up to timeout_ms for fd to be readable, then recvfrom(); -1 with errno ETIMEDOUT when
// nothing came.
ssize_t recv_wait(int fd, void* buf, size_t len, int timeout_ms, SockAddr* from = nullptr);

}  // namespace vmtest
