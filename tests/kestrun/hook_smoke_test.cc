// SPDX-License-Identifier: MIT
// The VM itself: the modules are in, the device opens, and packets cross veth pairs between
// network namespaces (through the pre-routing hooks whenever one end is the initial namespace).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "vm_support.h"

namespace vmtest {
namespace {

bool kestrun_built() { return file_exists(kKestrunModule); }

// The hook's exports are its three variables. kestrun uses all three, so its load and the
// holder link the kernel makes for it show that they resolved; a kernel that lists data in
// /proc/kallsyms names them there as well (Debian's armmp kernel lists only functions).
TEST(VmHarness, ModulesLoadedAndHookSymbolsExported) {
  EXPECT_TRUE(module_loaded("kestrun_hook"));
  if (kernel_lists_data_symbols()) {
    for (const char* sym : {"rtp_process", "rtp_accel_stat", "rtp_capture"}) EXPECT_TRUE(kernel_symbol(sym)) << sym;
  }
  if (kestrun_built()) {
    EXPECT_TRUE(module_loaded("kestrun"));
    EXPECT_TRUE(file_exists("/sys/module/kestrun_hook/holders/kestrun"));
  }
}

TEST(VmHarness, DeviceOpens) {
  if (!kestrun_built()) GTEST_SKIP() << "kestrun.ko is not built";
  Fd fd(open(kKestrunDevice, O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(fd.ok()) << kKestrunDevice << ": " << strerror(errno);
}

// Without kestrun the hook module has no users and unloads and loads again; with kestrun loaded
// it is pinned by kestrun's use of its symbols.
TEST(VmHarness, HookUnloadsOnlyWithoutUsers) {
  if (module_loaded("kestrun")) {
    int rc = unload_module("kestrun_hook");
    EXPECT_TRUE(rc == -EAGAIN || rc == -EBUSY) << rc;
    EXPECT_TRUE(module_loaded("kestrun_hook"));
    return;
  }
  ASSERT_EQ(0, unload_module("kestrun_hook"));
  EXPECT_FALSE(module_loaded("kestrun_hook"));
  EXPECT_FALSE(kernel_symbol("rtp_process"));
  ASSERT_EQ(0, load_module(kHookModule));
  EXPECT_TRUE(module_loaded("kestrun_hook"));
  EXPECT_EQ(-EEXIST, load_module(kHookModule));
}

struct VethCase {
  const char* name;
  bool a_in_initial;  // end a in the initial namespace, where the hooks run
  bool ipv6;
};

class VethUdp : public testing::TestWithParam<VethCase> {};

// A datagram each way between the two ends of a veth pair.
TEST_P(VethUdp, DatagramCrossesEachWay) {
  const VethCase& c = GetParam();
  NetNs ns_a("smoke_a"), ns_b("smoke_b");
  ASSERT_TRUE(ns_a.ok() && ns_b.ok());
  VethPair pair({c.a_in_initial ? "" : ns_a.name(), "smoke0a", "10.250.0.1/24", "fd25::1/64"},
                {ns_b.name(), "smoke0b", "10.250.0.2/24", "fd25::2/64"});
  ASSERT_TRUE(pair.ok());
  EXPECT_NE(0u, VethPair::ifindex(pair.a()));
  EXPECT_NE(0u, VethPair::ifindex(pair.b()));

  const std::string addr_a = strip_prefix(c.ipv6 ? pair.a().ipv6 : pair.a().ipv4);
  const std::string addr_b = strip_prefix(c.ipv6 ? pair.b().ipv6 : pair.b().ipv4);
  Fd sock_a(udp_bound(pair.a().ns, addr_a, 40001));
  Fd sock_b(udp_bound(pair.b().ns, addr_b, 40002));
  ASSERT_TRUE(sock_a.ok() && sock_b.ok()) << strerror(errno);

  SockAddr to_b, to_a;
  ASSERT_TRUE(make_addr(addr_b, 40002, &to_b));
  ASSERT_TRUE(make_addr(addr_a, 40001, &to_a));
  const std::string ping = "ping over veth", pong = "pong over veth";
  ASSERT_EQ(ssize_t(ping.size()), sendto(sock_a.get(), ping.data(), ping.size(), 0, to_b.get(), to_b.len))
      << strerror(errno);
  char buf[256];
  SockAddr from;
  ssize_t n = recv_wait(sock_b.get(), buf, sizeof buf, 5000, &from);
  ASSERT_EQ(ssize_t(ping.size()), n) << strerror(errno);
  EXPECT_EQ(ping, std::string(buf, size_t(n)));

  ASSERT_EQ(ssize_t(pong.size()), sendto(sock_b.get(), pong.data(), pong.size(), 0, from.get(), from.len))
      << strerror(errno);
  n = recv_wait(sock_a.get(), buf, sizeof buf, 5000);
  ASSERT_EQ(ssize_t(pong.size()), n) << strerror(errno);
  EXPECT_EQ(pong, std::string(buf, size_t(n)));
}

INSTANTIATE_TEST_SUITE_P(Topologies, VethUdp,
                         testing::Values(VethCase{"InitialToNs_v4", true, false},
                                         VethCase{"InitialToNs_v6", true, true}, VethCase{"NsToNs_v4", false, false},
                                         VethCase{"NsToNs_v6", false, true}),
                         [](const testing::TestParamInfo<VethCase>& info) { return info.param.name; });

}  // namespace
}  // namespace vmtest
