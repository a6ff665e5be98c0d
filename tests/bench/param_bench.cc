// SPDX-License-Identifier: MIT
// Parameter Service benchmark: local queries that need no cloud (id 80037) through vantorctl's
// client code against the real daemon, beside a UDP echo on loopback as the floor (the same
// query through the same client code, and a bare exchange); then the
// idle daemon: CPU time, wake-ups, resident memory and binary size, its CPU time beside a process
// that only sleeps in the daemon's pattern (the floor: what the wake-ups themselves cost here).
// Queries and echo take turns, kRounds rounds; the idle time is cut into kRounds windows. Each
// figure is the median of the rounds (or windows) with the lowest and highest.
//   param_bench [IDLE_SECONDS [ARMHF_DAEMON]]      (prints Markdown)
#include <arpa/inet.h>
#include <dirent.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "param_client.h"
#include "param_probe.h"
#include "spread.h"
#include "vantord/test_support.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRounds = 5;
constexpr int kRequests = 4000;  // per round
constexpr uint16_t kEchoPort = 6908;

struct Figures {
  double rps, p50_us, p99_us;
};

Figures summarise(const std::vector<double>& lat_us, double seconds) {
  return {lat_us.size() / seconds, bench::percentile(lat_us, 50), bench::percentile(lat_us, 99)};
}

Figures bench_queries() {
  ParamClient c;
  std::vector<double> lat;
  lat.reserve(kRequests);
  for (int i = 0; i < 200; ++i) bench::query_us(c);  // warm-up
  const auto t0 = Clock::now();
  for (int i = 0; i < kRequests; ++i) {
    const double us = bench::query_us(c);
    if (us < 0) {
      fprintf(stderr, "query %d got no reply\n", i);
      exit(1);
    }
    lat.push_back(us);
  }
  return summarise(lat, std::chrono::duration<double>(Clock::now() - t0).count());
}

// The echo: the same query through the same client code (the floor), or the same datagram sent
// and received bare.
Figures bench_echo(bool through_client) {
  bench::UdpEcho echo;
  if (!echo.start(kEchoPort)) exit(1);
  ParamClient c(kEchoPort);
  const std::string msg = bench::local_query_datagram();
  auto once = [&] { return through_client ? bench::query_us(c) : echo.exchange_us(msg); };
  std::vector<double> lat;
  for (int i = 0; i < 200; ++i) once();
  const auto t0 = Clock::now();
  for (int i = 0; i < kRequests; ++i) lat.push_back(once());
  return summarise(lat, std::chrono::duration<double>(Clock::now() - t0).count());
}

struct Usage {
  double cpu_s = 0;
  long switches = 0;
};

// CPU time of every thread from the scheduler's run-time counter (nanoseconds; the tick-based
// utime and stime of /proc/PID/stat come in 10 ms steps, too coarse for a few milliseconds a
// minute), and the context switches of every thread.
Usage usage_of(pid_t pid) {
  Usage u;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      const std::string task = dir + "/" + e->d_name;
      std::ifstream sched(task + "/schedstat");
      unsigned long long run_ns = 0;
      if (sched >> run_ns) u.cpu_s += static_cast<double>(run_ns) / 1e9;
      std::ifstream st(task + "/status");
      for (std::string line; std::getline(st, line);)
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
          u.switches += std::atol(line.substr(line.find(':') + 1).c_str());
    }
    closedir(d);
  }
  return u;
}

// The floor: a process whose three threads only wait as the idle daemon's do (the main thread's
// one-second poll on a pipe; the request thread's 100 ms poll on a UDP and a Unix datagram socket
// followed by a 100 ms sleep; the upgrade thread's 100 ms sleep), with no work in between.
void* floor_requests(void*) {
  int udp = socket(AF_INET, SOCK_DGRAM, 0);
  int unx = socket(AF_UNIX, SOCK_DGRAM, 0);
  for (;;) {
    struct pollfd p[2] = {{udp, POLLIN, 0}, {unx, POLLIN, 0}};
    if (poll(p, 2, 100) == 0) usleep(100 * 1000);
  }
  return nullptr;
}

void* floor_ticks(void*) {
  for (;;) usleep(100 * 1000);
  return nullptr;
}

pid_t start_floor() {
  pid_t pid = fork();
  if (pid != 0) return pid;
  prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives the benchmark
  int wake[2];
  if (pipe(wake) != 0) _exit(1);
  pthread_t a, b;
  pthread_create(&a, nullptr, floor_requests, nullptr);
  pthread_create(&b, nullptr, floor_ticks, nullptr);
  for (;;) {
    pollfd p{wake[0], POLLIN, 0};
    poll(&p, 1, 1000);
  }
}

long kib_field(pid_t pid, const char* file, const char* name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
  for (std::string line; std::getline(in, line);)
    if (line.rfind(name, 0) == 0) return std::atol(line.substr(std::strlen(name)).c_str());
  return -1;
}

long stripped_size(const std::string& exe, const char* strip) {
  const std::string out = "/tmp/vt.bench.strip." + std::to_string(getpid());
  pid_t p = fork();
  if (p == 0) {
    execlp(strip, strip, "-o", out.c_str(), exe.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int st = 0;
  waitpid(p, &st, 0);
  std::ifstream f(out, std::ios::binary | std::ios::ate);
  long n = WIFEXITED(st) && WEXITSTATUS(st) == 0 && f ? static_cast<long>(f.tellg()) : -1;
  unlink(out.c_str());
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  const int idle_s = argc > 1 ? std::atoi(argv[1]) : 60;
  const std::string arm_exe = argc > 2 ? argv[2] : "";
  std::string why;
  if (!enter_private_netns(&why)) {
    printf("(skipped: %s)\n", why.c_str());
    return 0;
  }
  TempRoot root;
  root.make_daemon_tree();
  root.write("/dev/rkflash0p4", std::string(2048, '\0'));
  root.write("/var/config/cloud/vantord.ini", "[Config]\ncloudserver=off\nuser_sipserver=sip.bench.test|10.1.2.3\n",
             0600);
  const std::string exe = root.at("/var/run/vantord");
  symlink(VT_DAEMON_BIN, exe.c_str());
  pid_t pid = fork();
  if (pid == 0) {
    std::string env_root = "VANTORD_ROOT=" + root.path();
    char path[] = "PATH=/usr/bin:/bin";
    char* envp[] = {env_root.data(), path, nullptr};
    char* args[] = {const_cast<char*>(exe.c_str()), nullptr};
    execve(exe.c_str(), args, envp);
    _exit(127);
  }
  {
    ParamCallOptions opt;
    opt.expect = 1;
    opt.timeout_ms = 500;
    std::vector<ParamReply> r;
    const auto end = Clock::now() + std::chrono::seconds(30);
    while (param_call("method=gw.config.get&id=80037", opt, &r, nullptr) != 0)
      if (Clock::now() > end) {
        printf("(failed: the daemon did not answer)\n");
        kill(pid, SIGKILL);
        return 1;
      }
  }
  std::vector<Figures> echo, floor, q;
  for (int r = 0; r < kRounds; ++r) {
    echo.push_back(bench_echo(false));
    floor.push_back(bench_echo(true));
    q.push_back(bench_queries());
  }
  std::vector<double> p99_ratio;
  for (int r = 0; r < kRounds; ++r) p99_ratio.push_back(q[r].p99_us / floor[r].p99_us);
  auto col = [](const std::vector<Figures>& f, double Figures::*field, int decimals) {
    std::vector<double> v;
    for (const Figures& x : f) v.push_back(x.*field);
    return bench::spread(v, decimals);
  };
  printf(
      "Local query id 80037 (no cloud), %d rounds of %d requests one after another; in each round the bare echo, "
      "the echo through vantorctl's client code and the daemon through the same client code in turn; median "
      "(lowest–highest) of the rounds. The floor is the echo through the client code: the two differ only in the "
      "server; the ratio is of one round's p99s:\n\n",
      kRounds, kRequests);
  printf("| path | requests/s | p50 µs | p99 µs | p99 / floor |\n|---|---:|---:|---:|---:|\n");
  printf("| vantord Parameter Service | %s | %s | %s | %s |\n", col(q, &Figures::rps, 0).c_str(),
         col(q, &Figures::p50_us, 1).c_str(), col(q, &Figures::p99_us, 1).c_str(), bench::spread(p99_ratio, 2).c_str());
  printf("| UDP echo, same client code (floor) | %s | %s | %s | |\n", col(floor, &Figures::rps, 0).c_str(),
         col(floor, &Figures::p50_us, 1).c_str(), col(floor, &Figures::p99_us, 1).c_str());
  printf("| UDP echo, bare send and receive | %s | %s | %s | |\n\n", col(echo, &Figures::rps, 0).c_str(),
         col(echo, &Figures::p50_us, 1).c_str(), col(echo, &Figures::p99_us, 1).c_str());

  // Idle: settle first (start-up's checks), then measure the daemon and the floor side by side.
  // The windows' shares of one core and wake-ups per second, the daemon's and the floor's.
  const pid_t floor_pid = start_floor();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const double window_s = std::max(1.0, double(idle_s) / kRounds);
  std::vector<double> cpu, floor_cpu, wakes, floor_wakes;
  Usage a = usage_of(pid), fa = usage_of(floor_pid);
  for (int w = 0; w < kRounds; ++w) {
    std::this_thread::sleep_for(std::chrono::duration<double>(window_s));
    const Usage b = usage_of(pid), fb = usage_of(floor_pid);
    cpu.push_back(100.0 * (b.cpu_s - a.cpu_s) / window_s);
    floor_cpu.push_back(100.0 * (fb.cpu_s - fa.cpu_s) / window_s);
    wakes.push_back(double(b.switches - a.switches) / window_s);
    floor_wakes.push_back(double(fb.switches - fa.switches) / window_s);
    a = b;
    fa = fb;
  }
  kill(floor_pid, SIGKILL);
  waitpid(floor_pid, nullptr, 0);
  printf(
      "Idle daemon over %d windows of %.0f s (run mode off, no cloud reachable), beside a process that only waits "
      "in the same pattern (the cost of the wake-ups alone on this machine); median (lowest–highest) of the "
      "windows:\n\n",
      kRounds, window_s);
  printf("| figure | value | floor (same waits, no work) | aim |\n|---|---:|---:|---:|\n");
  printf("| CPU time, %% of one core | %s | %s | below 0.1 %% |\n", bench::spread(cpu, 3).c_str(),
         bench::spread(floor_cpu, 3).c_str());
  printf("| wake-ups (context switches, all threads) per s | %s | %s | |\n", bench::spread(wakes, 1).c_str(),
         bench::spread(floor_wakes, 1).c_str());
  printf("| RSS | %ld KiB | | below 4096 KiB |\n", kib_field(pid, "status", "VmRSS:"));
  printf("| of the RSS: anonymous / file-backed (shared libraries) | %ld / %ld KiB | | |\n",
         kib_field(pid, "status", "RssAnon:"), kib_field(pid, "status", "RssFile:"));
  printf("| PSS | %ld KiB | | |\n", kib_field(pid, "smaps_rollup", "Pss:"));
  printf("| binary, stripped (native) | %ld bytes | | |\n", stripped_size(VT_DAEMON_BIN, "strip"));
  if (!arm_exe.empty() && access(arm_exe.c_str(), R_OK) == 0)
    printf("| binary, stripped (armhf) | %ld bytes | | |\n", stripped_size(arm_exe, "arm-linux-gnueabihf-strip"));
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return 0;
}
