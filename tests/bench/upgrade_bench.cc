// SPDX-License-Identifier: MIT
// Benchmark of a plug-in upgrade, in a network namespace of its own: the time from the user's
// "update" to status 8 for a 16 MiB package from nginx on loopback, split into the download
// (status 2 to 4, which the download thread polls every 500 ms), the signature check and the
// install script; the signature check beside `openssl dgst` computing the same MD5 of the file
// in each run, the two in turn; then the Parameter Service's latency beside a bare UDP echo
// while idle, during the download and during the install of further upgrades. Prints Markdown
// (medians with the lowest and highest of the runs).
//   upgrade_bench [runs]   (at least 5)
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "make_package.h"
#include "package_server.h"
#include "param_client.h"
#include "param_probe.h"
#include "peers.h"
#include "spread.h"
#include "vantord/cloud/lifecycle.h"
#include "vantord/core/clock.h"
#include "vantord/core/paths.h"
#include "vantord/core/settings/keys.h"
#include "vantord/core/settings/settings.h"
#include "vantord/param/param_service.h"
#include "vantord/test_support.h"
#include "vantord/upgrade/app_info.h"
#include "vantord/upgrade/install.h"
#include "vantord/upgrade/install_script.h"
#include "vantord/upgrade/upgrade_thread.h"
#include "vantord/upgrade/user_control.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint64_t kPackageBytes = 16u << 20;
constexpr uint16_t kEchoPort = 6908;

double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Seconds `openssl dgst -md5 FILE` takes, process start included.
double openssl_md5(const std::string& file) {
  auto t0 = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    freopen("/dev/null", "w", stdout);
    execlp("openssl", "openssl", "dgst", "-md5", file.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  return WIFEXITED(st) && WEXITSTATUS(st) == 0 ? since(t0) : -1;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = std::max(5, argc > 1 ? std::atoi(argv[1]) : 5);
  std::string why;
  if (!enter_private_netns(&why)) {
    std::printf("(skipped: %s)\n", why.c_str());
    return 0;
  }
  TempRoot root;
  root.make_daemon_tree();
  TestPki pki(root.at("/pki"));
  if (!prepare_http_client(root.path(), &pki) || keys_load(demo_key_file().c_str()) != 6) {
    std::fprintf(stderr, "upgrade_bench: cannot prepare the client\n");
    return 1;
  }
  PackageServer server;
  if (!server.start(root.at("/nginx"), &pki, "pkg.cloud.test")) {
    std::fprintf(stderr, "upgrade_bench: nginx did not start\n");
    return 1;
  }
  root.write("/proc/meminfo", "MemFree: 1048576 kB\n");
  settings_set(&DaemonSettings::api_server, "");  // no cloud: the reports are not sent
  generateInstallShell(paths().install_script.c_str());
  const std::string name = "bench-2.0.tgz";
  PackageSpec spec;
  spec.install_sh = installer_text(10, "ok", false);
  spec.filler_bytes = kPackageBytes;
  if (!make_package(server.file(name), spec)) {
    std::fprintf(stderr, "upgrade_bench: cannot build the package\n");
    return 1;
  }
  const std::string key = read_package_key(demo_key_file());
  const std::string signature = package_signature(server.file(name), "2.0", key);
  const int64_t size = static_cast<int64_t>(std::filesystem::file_size(server.file(name)));

  // The upgrade thread's passes without queries; the restart after status 8 is left out.
  set_upgrade_hooks({[](const char*) {}, [] {}, monotonic_seconds});
  std::atomic<bool> stop{false};
  std::thread passes([&] {
    std::atomic<int32_t> no_check{0};
    while (!stop.load()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      checkAllAppVersion(&no_check);
    }
  });
  std::vector<double> total, download, verify, install, ours, openssl;
  // The record at version 1.0 with the offer of 2.0, as a version check leaves it.
  auto offer_again = [&] {
    AppInfo* rec = find_app("bench");
    if (rec == nullptr) rec = addVersionToLocal("bench", "1.0");
    {
      MutexLock lock(app_lock());
      rec->version = "1.0";
      freeAppInfo(rec->offer);
      rec->offer = new AppInfo;
      rec->offer->version = "2.0";
      rec->offer->version_name = name;
      rec->offer->link = "http://127.0.0.1:8080/" + name;
      rec->offer->size = size;
      rec->offer->signature = signature;
    }
    rec->status.store(NEW_VERSION);
    return rec;
  };
  for (int i = 0; i < runs; ++i) {
    AppInfo* rec = offer_again();
    Clock::time_point t0 = Clock::now(), t2{}, t4{}, t5{}, t8{};
    if (startPluginAppUpdate("bench") != 0) return 1;
    for (;;) {
      int32_t s = rec->status.load();
      auto now = Clock::now();
      if (s == DOWNLOADING && t2 == Clock::time_point{}) t2 = now;
      if (s == DOWNLOADED && t4 == Clock::time_point{}) t4 = now;
      if (s == INSTALLING && t5 == Clock::time_point{}) t5 = now;
      if (s == INSTALLED || s == UPGRADED) {
        t8 = now;
        break;
      }
      if (s != NEW_VERSION && s != DOWNLOADING && s != DOWNLOADED && s != INSTALLING) {
        std::fprintf(stderr, "upgrade_bench: run %d ended in status %d\n", i, s);
        return 1;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    total.push_back(std::chrono::duration<double>(t8 - t0).count());
    download.push_back(std::chrono::duration<double>(t4 - t2).count());
    const double verify_install = std::chrono::duration<double>(t8 - t5).count();
    // The signature check alone, on the same file (the script deleted the download).
    auto v0 = Clock::now();
    bool ok = package_signature_ok(server.file(name), "2.0", signature);
    const double v = since(v0);
    if (!ok) return 1;
    verify.push_back(v);
    install.push_back(std::max(0.0, verify_install - v));
    ours.push_back(v);
    openssl.push_back(openssl_md5(server.file(name)));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the pass moves 8 to 7
  }

  // The Parameter Service during upgrades: its thread in this process beside the upgrade's, as
  // in the daemon, and an echo thread as its floor. A prober sends one local query to the echo
  // and one to the service in turn, through the same client code, without pause, and files each
  // pair under the phase it began and ended in: idle
  // (300 ms before each "update"), download (status 2) or install (status 4 and 5).
  enum Phase { kIdle, kDownload, kInstall, kPhases, kNone = -1 };
  g_activation_status.store(0);  // no cloud here: the service's idle duties call none
  pthread_t service;
  if (pthread_create(&service, nullptr, param_id, nullptr) != 0) return 1;
  pthread_detach(service);
  bench::UdpEcho echo;
  if (!echo.start(kEchoPort)) return 1;
  {
    ParamClient c;
    const auto end = Clock::now() + std::chrono::seconds(30);
    while (bench::query_us(c) < 0)
      if (Clock::now() > end) {
        std::fprintf(stderr, "upgrade_bench: the Parameter Service did not answer\n");
        return 1;
      }
  }
  std::atomic<int> phase{kNone};
  std::atomic<bool> probing{true};
  std::mutex samples_lock;
  std::vector<double> query_lat[kPhases], echo_lat[kPhases];  // of the current run
  std::thread prober([&] {
    ParamClient c, floor(kEchoPort);
    while (probing.load()) {
      const int p = phase.load();
      const double e = bench::query_us(floor);
      const double q = bench::query_us(c);
      if (p == kNone || phase.load() != p || q < 0 || e < 0) continue;
      std::lock_guard<std::mutex> lock(samples_lock);
      echo_lat[p].push_back(e);
      query_lat[p].push_back(q);
    }
  });
  std::vector<double> p99_query[kPhases], p99_echo[kPhases], p99_ratio[kPhases];
  std::vector<double> p50_query[kPhases], p50_echo[kPhases], pairs[kPhases];
  for (int i = 0; i < runs; ++i) {
    phase.store(kIdle);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    phase.store(kNone);
    AppInfo* rec = offer_again();
    if (startPluginAppUpdate("bench") != 0) return 1;
    for (int32_t s = rec->status.load(); s != INSTALLED && s != UPGRADED; s = rec->status.load()) {
      if (s != NEW_VERSION && s != DOWNLOADING && s != DOWNLOADED && s != INSTALLING) {
        std::fprintf(stderr, "upgrade_bench: run %d ended in status %d\n", i, s);
        return 1;
      }
      phase.store(s == DOWNLOADING ? kDownload : s == NEW_VERSION ? kNone : kInstall);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    phase.store(kNone);
    {
      std::lock_guard<std::mutex> lock(samples_lock);
      for (int p = 0; p < kPhases; ++p) {
        if (query_lat[p].empty()) continue;
        p99_query[p].push_back(bench::percentile(query_lat[p], 99));
        p99_echo[p].push_back(bench::percentile(echo_lat[p], 99));
        p99_ratio[p].push_back(p99_query[p].back() / p99_echo[p].back());
        p50_query[p].push_back(bench::percentile(query_lat[p], 50));
        p50_echo[p].push_back(bench::percentile(echo_lat[p], 50));
        pairs[p].push_back(static_cast<double>(query_lat[p].size()));
        query_lat[p].clear();
        echo_lat[p].clear();
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the pass moves 8 to 7
  }
  probing.store(false);
  prober.join();
  stop.store(true);
  passes.join();
  const double mb = static_cast<double>(size) / 1e6;
  auto rate = [mb](const std::vector<double>& secs) {
    std::vector<double> r;
    for (double t : secs) r.push_back(t > 0 ? mb / t : 0);
    return r;
  };
  using bench::spread;
  std::printf(
      "%.1f MB package (16 MiB of random bytes) from nginx on loopback over HTTP; median (lowest–highest) of "
      "%d runs.\n\n",
      mb, runs);
  std::printf("| step | seconds |\n|---|---|\n");
  std::printf("| \"update\" to status 8 | %s |\n", spread(total, 3).c_str());
  std::printf("| download (status 2 to 4, 500 ms polls) | %s |\n", spread(download, 3).c_str());
  std::printf("| signature check (MD5 of the file, HMAC-SHA1) | %s |\n", spread(verify, 3).c_str());
  std::printf("| install script (unpack, installer, result) | %s |\n", spread(install, 3).c_str());
  std::printf("\nThe same file's digest, the daemon's and openssl's in turn in each run:\n\n");
  std::printf("| file digest | seconds | MB/s |\n|---|---|---|\n");
  std::printf("| vantord signature check | %s | %s |\n", spread(ours, 3).c_str(), spread(rate(ours), 0).c_str());
  std::printf("| openssl dgst -md5 (process included) | %s | %s |\n", spread(openssl, 3).c_str(),
              spread(rate(openssl), 0).c_str());
  std::printf(
      "\nThe Parameter Service during %d more of these upgrades: its thread beside the upgrade's in one process, "
      "as in the daemon; local queries (id 80037) to it and to a UDP echo (the floor) in turn, back to back, "
      "through vantorctl's client code from one thread; each pair filed under its phase. A figure is the median "
      "(lowest–highest) of the runs' "
      "percentiles, a ratio of one run's:\n\n",
      runs);
  std::printf(
      "| phase | pairs per run | service p50 µs | floor p50 µs | service p99 µs | floor p99 µs | service / floor, "
      "p99 |\n|---|---:|---:|---:|---:|---:|---:|\n");
  const char* phase_names[kPhases] = {"idle (300 ms before the update)", "download (status 2)",
                                      "install (status 4 and 5: signature check, install script)"};
  for (int p = 0; p < kPhases; ++p)
    std::printf("| %s | %s | %s | %s | %s | %s | %s |\n", phase_names[p], spread(pairs[p], 0).c_str(),
                spread(p50_query[p], 1).c_str(), spread(p50_echo[p], 1).c_str(), spread(p99_query[p], 1).c_str(),
                spread(p99_echo[p], 1).c_str(), spread(p99_ratio[p], 2).c_str());
  return 0;
}
