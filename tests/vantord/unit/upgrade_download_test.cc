// SPDX-License-Identifier: MIT
// The download thread against nginx on loopback: size check, memory test, refused offers, the
// download directory and package file against planted links, alternating methods with the
// pinned hosts line for wget, a stop during a transfer, what the transfer child holds, and the
// transfer's end once it passes the offer's size.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "package_server.h"
#include "peers.h"
#include "vantord/core/daemon.h"
#include "vantord/core/paths.h"
#include "vantord/core/settings/settings.h"
#include "vantord/http/dns.h"
#include "vantord/test_support.h"
#include "vantord/upgrade/app_info.h"
#include "vantord/upgrade/download.h"
#include "vantord/upgrade/upgrade_thread.h"
#include "vantord/upgrade/user_control.h"

namespace {

constexpr const char* kHost = "pkg.cloud.test";

// Tests the condition before the clock, so it runs at least once and a condition that already
// holds returns without sleeping.
bool wait_for(const std::function<bool()>& cond, int ms = 30000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Seeded, so a test gets the same bytes on every run, and a cut or altered file shows up in a
// comparison.
std::string noise(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// A process's descriptors and what each refers to.
std::map<int, std::string> fd_targets(pid_t pid) {
  std::map<int, std::string> out;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  // With the error code overload a process that has already ended gives an empty map instead of an
  // exception.
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    char target[512];
    ssize_t n = readlink(e.path().c_str(), target, sizeof target - 1);
    // `readlink` does not terminate the text, so the length it returned is used. A descriptor
    // closed since the directory was read fails here and is skipped.
    if (n > 0) out[std::atoi(e.path().filename().c_str())] = std::string(target, static_cast<size_t>(n));
  }
  return out;
}

class DownloadRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VT_REQUIRE_NETNS();
    root_.make_daemon_tree();
    ASSERT_TRUE(prepare_http_client(root_.path(), &pki_));
    make_dirs(root_.at("/dns"));
    // The local name server maps the package host to loopback, and the next line points the
    // daemon's lookups at it, so links by name work inside the network namespace.
    ASSERT_TRUE(dns_.start(root_.at("/dns"), "127.0.0.1", {std::string("--host-record=") + kHost + ",127.0.0.1"}));
    set_internal_dns("127.0.0.1", "", "");
    ASSERT_TRUE(server_.start(root_.at("/nginx"), &pki_, kHost));
    // The package host is deliberately not listed, so a line for it found later must have been
    // added by the download.
    root_.write("/etc/hosts", "127.0.0.1 localhost\n");
    // 1 << 20 kB is 1 GiB, enough that memory is no obstacle unless a test lowers it.
    set_free_kb(1 << 20);
    settings_set(&DaemonSettings::platform, "KX520");
    settings_set(&DaemonSettings::api_server, "");  // reports stay pending
    settings_set_owned(&DaemonSettings::pending_upgrade_report, "");
    set_failures(0);
    app_list_clear();
  }
  void TearDown() override { app_list_clear(); }

  void set_free_kb(long long kb) { root_.write("/proc/meminfo", "MemFree:  " + std::to_string(kb) + " kB\n"); }
  // The failure count also picks the transfer method: 0 gives the internal function, 1 gives wget,
  // 2 the internal function again. Tests set it to choose a method.
  void set_failures(uint8_t n) {
    SettingsLock s;
    s->download_failures = n;
  }
  uint8_t failures() {
    SettingsLock s;
    return s->download_failures;
  }
  // Serves `content` as /NAME and returns a record whose offer points at it.
  AppInfo* offer(const std::string& name, const std::string& content, const std::string& link, int64_t size) {
    // `name` may contain a directory of the server such as "slow/". The same text becomes the
    // `version_name`, where a slash is refused, so such callers replace it afterwards.
    write_file(server_.file(name), content);
    AppInfo* rec = addVersionToLocal("ferncore", "1.0");
    rec->offer = new AppInfo;
    rec->offer->version = "2.0";
    rec->offer->version_name = name;
    rec->offer->link = link;
    rec->offer->size = size;
    rec->offer->upgrade_requested.store(1);
    return rec;
  }
  int32_t run(AppInfo* rec) {
    // Status and active flag are set before the thread exists; otherwise the wait below could see
    // the old values and return before the download has begun.
    rec->status.store(DOWNLOADING);
    rec->download_active.store(1);
    pthread_t t;
    EXPECT_EQ(pthread_create(&t, nullptr, download_run, rec), 0);
    // Waits for both, as the status alone may change while the thread is still using the record,
    // and callers go on to clear the list that holds it.
    EXPECT_TRUE(wait_for([rec] { return rec->status.load() != DOWNLOADING && rec->download_active.load() == 0; }));
    return rec->status.load();
  }
  std::string http(const std::string& name) { return "http://127.0.0.1:8080/" + name; }
  std::string https(const std::string& name) { return std::string("https://") + kHost + ":8443/" + name; }
  std::string package(const std::string& name) { return paths().dl_dir + "/" + name; }
  std::string report() { return settings_get_owned(&DaemonSettings::pending_upgrade_report); }
  // Starts the download thread on `rec` and waits until its transfer child has written to the
  // package file `name`: the child's pid (from its "new process" line), or 0.
  int start_transfer(AppInfo* rec, const std::string& name, uint8_t method) {
    rec->status.store(DOWNLOADING);
    rec->download_active.store(1);
    pthread_t t;
    EXPECT_EQ(pthread_create(&t, nullptr, download_run, rec), 0);
    const std::string marker = method ? "using wget" : "using internal function";
    int pid = 0;
    EXPECT_TRUE(wait_for([&] {
      std::string log = read_file(root_.at("/var/log/plugin_debug.log"));
      // Searches from the end of the log, so the newest transfer of this package counts. The "new
      // process" line is then looked for backwards from there, as it is written before the "using"
      // line; 12 is the length of "new process ".
      size_t at = log.rfind("download " + package(name) + " " + marker);
      if (at == std::string::npos) return false;
      size_t p = log.rfind("new process ", at);
      pid = std::atoi(log.c_str() + p + 12);
      return pid > 0;
    }));
    // Bytes in the file show that the transfer is really under way, not just that a child was
    // started.
    EXPECT_TRUE(wait_for([&] { return file_exists(package(name)) && read_file(package(name)).size() > 0; }));
    return pid;
  }

  // `root_` comes first because `pki_` is built from its path. Members are destroyed in reverse
  // order, so both servers go before the directory they work in.
  TempRoot root_;
  TestPki pki_{root_.at("/pki")};
  Dnsmasq dns_;
  PackageServer server_;
};

TEST_F(DownloadRunTest, SizeDecides) {
  const std::string content = noise(300001, 1);
  // The size must match exactly: one byte missing (300002 offered) and one too many (300000
  // offered) both fail, over plain HTTP and over TLS.
  const struct {
    bool tls;
    int64_t size;
    int32_t status;
  } cases[] = {
      {false, 300001, DOWNLOADED},
      {true, 300001, DOWNLOADED},
      {false, 300002, DOWNLOAD_FAILED},
      {true, 300000, DOWNLOAD_FAILED},
  };
  for (const auto& c : cases) {
    app_list_clear();
    // A failed case raises the count, which would move the next case to wget.
    set_failures(0);
    settings_set_owned(&DaemonSettings::pending_upgrade_report, "");
    AppInfo* rec = offer("p.tgz", content, c.tls ? https("p.tgz") : http("p.tgz"), c.size);
    EXPECT_EQ(run(rec), c.status) << c.tls << " " << c.size;
    if (c.status == DOWNLOADED) {
      EXPECT_EQ(read_file(package("p.tgz")), content);
      EXPECT_EQ(failures(), 0);
    } else {
      // A package of the wrong size is deleted, so it cannot be taken for a complete one.
      EXPECT_FALSE(file_exists(package("p.tgz")));
      EXPECT_EQ(failures(), 1);
      EXPECT_NE(report().find("upgrade_result=download%20failed"), std::string::npos);
    }
  }
  struct stat st;
  ASSERT_EQ(lstat(paths().dl_dir.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST_F(DownloadRunTest, RefusedBeforeAnyTransfer) {
  // 2147483648 is 2^31, one more than a signed 32-bit size can hold; that case has ample free
  // memory, so only the size can be the reason. Bad sizes and lack of memory end in
  // `DOWNLOAD_FAILED` with a report, while a bad name or link ends in `NO_UPDATE_INFO` without
  // one.
  const struct {
    const char* version_name;
    const char* link;
    int64_t size;
    long long free_kb;  // -1: /proc/meminfo unreadable
    int32_t status;
    const char* result;  // the pending report's upgrade_result, "" none
  } cases[] = {
      {"a.tgz", "http://127.0.0.1:8080/a.tgz", 0, 1 << 20, DOWNLOAD_FAILED, "download%20failed"},
      {"a.tgz", "http://127.0.0.1:8080/a.tgz", -1, 1 << 20, DOWNLOAD_FAILED, "download%20failed"},
      {"a.tgz", "http://127.0.0.1:8080/a.tgz", 2147483648LL, 1LL << 40, DOWNLOAD_FAILED, "download%20failed"},
      {"a.tgz", "http://127.0.0.1:8080/a.tgz", 2048, 4098, DOWNLOAD_FAILED, "no%20memory"},  // exactly size + 4 MiB
      {"a.tgz", "http://127.0.0.1:8080/a.tgz", 2048, -1, DOWNLOAD_FAILED, "no%20memory"},
      {"../a.tgz", "http://127.0.0.1:8080/a.tgz", 2048, 1 << 20, NO_UPDATE_INFO, ""},
      {"x/a.tgz", "http://127.0.0.1:8080/a.tgz", 2048, 1 << 20, NO_UPDATE_INFO, ""},
      {"..", "http://127.0.0.1:8080/a.tgz", 2048, 1 << 20, NO_UPDATE_INFO, ""},
      {"a.tgz", "ftp://127.0.0.1/a.tgz", 2048, 1 << 20, NO_UPDATE_INFO, ""},
      {"a.tgz", "-ecommand=x http://127.0.0.1:8080/a.tgz", 2048, 1 << 20, NO_UPDATE_INFO, ""},
      {"a.tgz", "file:///etc/passwd", 2048, 1 << 20, NO_UPDATE_INFO, ""},
  };
  for (const auto& c : cases) {
    app_list_clear();
    settings_set_owned(&DaemonSettings::pending_upgrade_report, "");
    if (c.free_kb < 0)
      unlink(root_.at("/proc/meminfo").c_str());
    else
      set_free_kb(c.free_kb);
    AppInfo* rec = offer("a.tgz", std::string(2048, 'a'), c.link, c.size);
    // Replaced only after the package was put on the server as a.tgz, so a bad name is never used
    // as a path by the test itself.
    rec->offer->version_name = c.version_name;
    EXPECT_EQ(run(rec), c.status) << c.version_name << " " << c.link << " " << c.size;
    // `offer()` set this to 1; a refusal withdraws the request.
    EXPECT_EQ(rec->offer->upgrade_requested.load(), 0);
    const std::string r = report();
    // 15 is the length of "upgrade_result=". The rest of the report is compared whole, so the
    // result has to be its last field.
    EXPECT_EQ(r.empty() ? "" : r.substr(r.find("upgrade_result=") + 15), c.result) << c.size;
    EXPECT_EQ(failures(), 0) << "refusals do not count as download failures";
  }
  EXPECT_TRUE(read_lines(server_.access_log()).empty()) << "nothing was fetched";
}

// Together with the 2048-byte case above, which has the same 4098 kB free, this fixes the limit:
// free memory must be greater than size + 4 MiB, not equal to it.
TEST_F(DownloadRunTest, MemoryOneByteAboveTheLimitPasses) {
  set_free_kb(4098);  // 2047 + 4 MiB + 1 byte
  AppInfo* rec = offer("m.tgz", std::string(2047, 'm'), http("m.tgz"), 2047);
  EXPECT_EQ(run(rec), DOWNLOADED);
}

TEST_F(DownloadRunTest, PlantedLinksAreRemovedNotFollowed) {
  root_.write("/canary/keep", "canary");
  const std::string canary = root_.at("/canary/keep");
  // The download directory as a link to another directory; then as a directory open to all.
  std::filesystem::remove_all(paths().dl_dir);
  // The package has the same name as the canary file, so a download that followed the link would
  // overwrite it.
  ASSERT_EQ(symlink(root_.at("/canary").c_str(), paths().dl_dir.c_str()), 0);
  AppInfo* rec = offer("keep", "new content", http("keep"), 11);
  EXPECT_EQ(run(rec), DOWNLOADED);
  EXPECT_EQ(read_file(canary), "canary");
  struct stat st;
  ASSERT_EQ(lstat(paths().dl_dir.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  // The next run finds an existing directory that everybody may write to and has to bring it back
  // to 0700.
  chmod(paths().dl_dir.c_str(), 0777);
  // A link planted at the package path.
  app_list_clear();
  // The first run left a regular file here, and `symlink` fails if the name exists.
  unlink(package("keep").c_str());
  ASSERT_EQ(symlink(canary.c_str(), package("keep").c_str()), 0);
  rec = offer("keep", "new content", http("keep"), 11);
  EXPECT_EQ(run(rec), DOWNLOADED);
  EXPECT_EQ(read_file(canary), "canary");
  ASSERT_EQ(lstat(package("keep").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(read_file(package("keep")), "new content");
  ASSERT_EQ(lstat(paths().dl_dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

// A directory tree planted at the package path goes however deep it is, on the download
// thread's own stack (the daemon's thread stack size), and the download then succeeds.
TEST_F(DownloadRunTest, DeepTreePlantedAtThePackagePathIsRemoved) {
  use_thread_stack_size();
  constexpr int kDepth = 20000;  // a walk that recurses needs several MiB of stack for it
  mkdir(paths().dl_dir.c_str(), 0700);
  ASSERT_EQ(mkdir(package("deep").c_str(), 0700), 0);
  int fd = open(package("deep").c_str(), O_RDONLY | O_DIRECTORY);
  for (int i = 0; i < kDepth && fd >= 0; ++i) {
    if (i % 100 == 0) {
      const int file = openat(fd, "f", O_WRONLY | O_CREAT, 0600);
      if (file >= 0) close(file);
    }
    ASSERT_EQ(mkdirat(fd, "d", 0700), 0) << i;
    const int next = openat(fd, "d", O_RDONLY | O_DIRECTORY);
    close(fd);
    fd = next;
  }
  ASSERT_GE(fd, 0);
  close(fd);
  AppInfo* rec = offer("deep", "new content", http("deep"), 11);
  EXPECT_EQ(run(rec), DOWNLOADED);
  struct stat st;
  ASSERT_EQ(lstat(package("deep").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(read_file(package("deep")), "new content");
}

TEST_F(DownloadRunTest, MethodsAlternateAfterFailuresAndWgetSeesThePinnedHost) {
  const std::string content = noise(5000, 2);
  std::vector<std::string> methods;
  // The failure count is not reset between attempts, since its growth is what switches the method.
  for (int attempt = 0; attempt < 3; ++attempt) {
    app_list_clear();
    // By name, so that the wget attempt pins it; one byte off, so every attempt fails.
    AppInfo* rec = offer("alt.tgz", content, std::string("http://") + kHost + ":8080/alt.tgz", 5001);
    EXPECT_EQ(run(rec), DOWNLOAD_FAILED);
    EXPECT_EQ(failures(), attempt + 1);
  }
  const std::string log = read_file(root_.at("/var/log/plugin_debug.log"));
  // Collects the text after "using " from each matching log line. The 16 is "download " (9) plus "
  // using " (7), with the length of the package path added.
  for (size_t pos = 0; (pos = log.find("download " + package("alt.tgz") + " using ", pos)) != std::string::npos; ++pos)
    methods.push_back(
        log.substr(pos + 16 + package("alt.tgz").size(), log.find('\n', pos) - pos - 16 - package("alt.tgz").size()));
  EXPECT_EQ(methods, (std::vector<std::string>{"internal function", "wget", "internal function"}));
  EXPECT_NE(read_file(root_.at("/etc/hosts")).find(std::string("127.0.0.1 ") + kHost), std::string::npos);
  // Each attempt reached the server (wget resolves the name through the system's own files).
  EXPECT_GE(read_lines(server_.access_log()).size(), 2u);
}

TEST_F(DownloadRunTest, WgetDownloadsByAddress) {
  // One earlier failure makes wget the method of the first attempt.
  set_failures(1);
  const std::string content = noise(70000, 3);
  AppInfo* rec = offer("w.tgz", content, http("w.tgz"), 70000);
  EXPECT_EQ(run(rec), DOWNLOADED);
  EXPECT_EQ(read_file(package("w.tgz")), content);
  EXPECT_NE(read_file(root_.at("/var/log/plugin_debug.log")).find("using wget"), std::string::npos);
}

TEST_F(DownloadRunTest, StopKillsTheTransfer) {
  for (uint8_t method : {0, 1}) {
    app_list_clear();
    set_failures(method);
    AppInfo* rec = offer("slow/big.tgz", noise(1 << 20, 4), http("slow/big.tgz"), 1 << 20);
    rec->offer->version_name = "big.tgz";
    const std::string debug = root_.at("/var/log/plugin_debug.log");
    const int pid = start_transfer(rec, "big.tgz", method);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(stopPluginAppUpdate("ferncore"), 0);
    EXPECT_TRUE(wait_for([&] { return kill(pid, 0) != 0; }, 5000)) << "the transfer was killed and reaped";
    EXPECT_TRUE(wait_for([&] { return rec->download_active.load() == 0; }, 5000));
    EXPECT_NE(read_file(debug).find("download " + package("big.tgz") + " canceled"), std::string::npos);
    EXPECT_EQ(rec->status.load(), NEW_VERSION);
    EXPECT_FALSE(file_exists(package("big.tgz"))) << "a stopped download removes its partial file";
    EXPECT_EQ(failures(), method);
    // The log of the next round starts after this one.
    write_file(debug, "");
  }
}

// A stopped install removes its package as it ends: until then a new request of the record
// waits, so that the removal cannot hit the file of a new download.
TEST_F(DownloadRunTest, NoDownloadStartsWhileAStoppedInstallEnds) {
  const std::string content = noise(3000, 6);
  AppInfo* rec = offer("again.tgz", content, http("again.tgz"), 3000);
  rec->install_active.store(1);
  std::atomic<int32_t> no_check{0};
  checkAllAppVersion(&no_check);
  EXPECT_EQ(rec->status.load(), NEW_VERSION);
  EXPECT_EQ(rec->download_active.load(), 0);
  rec->install_active.store(0);
  checkAllAppVersion(&no_check);
  EXPECT_TRUE(wait_for([rec] { return rec->status.load() == DOWNLOADED && rec->download_active.load() == 0; }));
  EXPECT_EQ(read_file(package("again.tgz")), content);
}

// The transfer child keeps none of the daemon's descriptors: only standard input, output and
// error on /dev/null and what it opened itself (the package file, its connection, the logs).
TEST_F(DownloadRunTest, TransferChildHoldsNoDescriptorOfTheDaemon) {
  // Stand-ins for the daemon's own descriptors: a file and a bound UDP socket.
  const int file_fd = open(root_.at("/marker").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(file_fd, 0);
  const int udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(udp, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(6907);
  ASSERT_EQ(bind(udp, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const std::map<int, std::string> ours = fd_targets(getpid());
  // Compared by target, not by number: the child may reuse a number for something of its own,
  // while a socket's target carries its inode and so identifies it.
  std::set<std::string> our_targets;
  for (const auto& [fd, target] : ours) our_targets.insert(target);
  for (uint8_t method : {0, 1}) {
    SCOPED_TRACE(method ? "wget" : "internal");
    app_list_clear();
    set_failures(method);
    AppInfo* rec = offer("slow/fd.tgz", noise(1 << 20, 5), http("slow/fd.tgz"), 1 << 20);
    rec->offer->version_name = "fd.tgz";
    const int pid = start_transfer(rec, "fd.tgz", method);
    ASSERT_GT(pid, 0);
    const std::map<int, std::string> child = fd_targets(pid);
    EXPECT_FALSE(child.empty());
    for (const auto& [fd, target] : child) {
      if (fd <= 2) {
        EXPECT_EQ(target, "/dev/null") << fd;
      } else if (target != package("fd.tgz") && target.rfind(root_.at("/var/log/"), 0) != 0) {
        // The package file and the logs are left out above, because the child opens those itself
        // and the daemon may have the same logs open.
        EXPECT_EQ(our_targets.count(target), 0u) << "descriptor " << fd << " of the daemon: " << target;
      }
    }
    EXPECT_EQ(stopPluginAppUpdate("ferncore"), 0);
    EXPECT_TRUE(wait_for([&] { return rec->download_active.load() == 0; }, 5000));
  }
  close(udp);
  close(file_fd);
}

// A transfer ends once the file passes the offer's size, by either method and whatever the
// server would still send: the file never grows past size + 1 bytes, and the download fails.
TEST_F(DownloadRunTest, TransferStopsOncePastTheOfferSize) {
  const struct {
    uint8_t method;
    bool tls;
  } cases[] = {{0, false}, {0, true}, {1, false}};
  constexpr int64_t kSize = 8192;  // the server has 1 MiB at 4 KiB/s: four minutes of it
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method ? "wget" : "internal") + (c.tls ? " https" : " http"));
    app_list_clear();
    set_failures(c.method);
    settings_set_owned(&DaemonSettings::pending_upgrade_report, "");
    AppInfo* rec =
        offer("slow/cap.tgz", noise(1 << 20, 6), c.tls ? https("slow/cap.tgz") : http("slow/cap.tgz"), kSize);
    rec->offer->version_name = "cap.tgz";
    std::atomic<bool> done{false};
    std::atomic<long long> largest{0};
    // Samples the size every 2 ms while the download runs, because the file is deleted at the end
    // and could not be measured then. While the file does not exist `stat` fails and the sample is
    // skipped.
    std::thread watch([&] {
      while (!done.load()) {
        struct stat st;
        if (stat(package("cap.tgz").c_str(), &st) == 0 && st.st_size > largest.load()) largest.store(st.st_size);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(run(rec), DOWNLOAD_FAILED);
    done.store(true);
    // The thread uses locals of this round by reference, so it has to end before they do.
    watch.join();
    // At 4 KiB/s the whole file would take 256 seconds, so ending within 25 shows that the
    // transfer was cut short.
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(25));
    EXPECT_LE(largest.load(), kSize + 1);
    // Without this the limit above would also hold if the watcher had never seen the file.
    EXPECT_GT(largest.load(), 0);
    EXPECT_FALSE(file_exists(package("cap.tgz")));
    EXPECT_NE(report().find("upgrade_result=download%20failed"), std::string::npos);
    // `method` was also the starting count, so one failure gives 1 for the internal function and 2
    // for wget.
    EXPECT_EQ(failures(), c.method + 1);
  }
}

}  // namespace
