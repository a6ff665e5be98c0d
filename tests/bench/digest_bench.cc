// SPDX-License-Identifier: MIT
// Throughput of the daemon's SHA-1, MD5 and HMAC-SHA1 beside OpenSSL's in the same run, and the
// time of a package signature over a 16 MiB file; the sides in turn, kRounds times. Prints
// Markdown tables of the medians with their spread.
//   digest_bench [--emulator PROGRAM]
// OpenSSL picks its code for the CPU once, when it loads, from the CPU's features masked by an
// environment variable. Its other two columns therefore come from two copies of this program
// started with that variable (`--peer`, one request per line on stdin): one without the SHA
// instructions (SIMD kept) and one with integer instructions only. PROGRAM runs those copies
// (qemu-arm-static for the armhf build under user-mode emulation) and marks the run emulated.
// Time is the measuring thread's CPU time, in this process and in the copies alike.
#include <fcntl.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "spread.h"
#include "vantord/core/settings/key_signatures.h"
#include "vantord/core/settings/keys.h"
#include "vantord/digest/encoding.h"
#include "vantord/digest/hmac.h"
#include "vantord/digest/md5.h"
#include "vantord/digest/sha1.h"

namespace {

// A volatile store counts as observable behaviour, so writing one output byte here after each
// digest keeps the optimiser from treating the result as unused and dropping the work being timed.
volatile uint8_t g_sink;

// The calling thread's CPU time: the time it waits for a CPU (other work on the machine) is left
// out, the caches and the clock it shares with that work are not.
double cpu_seconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

constexpr double kMinSeconds = 0.15;  // of CPU time per measurement

// Throughput (MB/s, 10^6 bytes) of one call over `bytes`: calls repeated for at least kMinSeconds,
// the clock read (a system call) once per 64 KiB of input.
double one_run(const std::function<void()>& once, size_t bytes) {
  const long batch = bytes < 65536 ? long(65536 / bytes) : 1;
  long calls = 0;
  const double t0 = cpu_seconds();
  double t;
  do {
    for (long i = 0; i < batch; ++i) once();
    calls += batch;
  } while ((t = cpu_seconds() - t0) < kMinSeconds);
  return double(calls) * double(bytes) / t / 1e6;
}

constexpr int kRounds = 7;

// The algorithm is fetched and the context allocated once, so run() times hashing and not lookup
// or allocation. The object owns both pointers and frees them once; hand it on by reference, as
// main's lambdas do.
class OsslDigest {
 public:
  explicit OsslDigest(const char* name) : md_(EVP_MD_fetch(nullptr, name, nullptr)), ctx_(EVP_MD_CTX_new()) {}
  ~OsslDigest() {
    EVP_MD_CTX_free(ctx_);
    EVP_MD_free(md_);
  }
  void run(const uint8_t* p, size_t n, uint8_t* out) {
    unsigned len = 0;
    // Initialising again resets the reused context, so nothing of the previous message carries
    // over.
    EVP_DigestInit_ex2(ctx_, md_, nullptr);
    EVP_DigestUpdate(ctx_, p, n);
    EVP_DigestFinal_ex(ctx_, out, &len);
  }

 private:
  EVP_MD* md_;
  EVP_MD_CTX* ctx_;
};

// OpenSSL's HMAC-SHA1 with the MAC fetched once and a context reused; keyed per message, as
// the daemon's one-shot hmac_sha1 is.
class OsslHmacSha1 {
 public:
  OsslHmacSha1() : mac_(EVP_MAC_fetch(nullptr, "HMAC", nullptr)), ctx_(EVP_MAC_CTX_new(mac_)) {
    // The parameter stores this pointer and not a copy of the text, and run() passes params_ on
    // each call, so the array has to outlive the constructor. Length 0 below means the string's
    // own length is taken.
    static char digest[] = "SHA1";
    params_[0] = OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0);
    params_[1] = OSSL_PARAM_construct_end();
  }
  ~OsslHmacSha1() {
    EVP_MAC_CTX_free(ctx_);
    EVP_MAC_free(mac_);
  }
  void run(const uint8_t* key, size_t key_len, const uint8_t* p, size_t n, uint8_t* out) {
    size_t len = 0;
    EVP_MAC_init(ctx_, key, key_len, params_);
    EVP_MAC_update(ctx_, p, n);
    EVP_MAC_final(ctx_, out, &len, 20);
  }

 private:
  // Must stay declared before ctx_: members are initialised in declaration order, and ctx_ is
  // created from mac_.
  EVP_MAC* mac_;
  EVP_MAC_CTX* ctx_;
  OSSL_PARAM params_[2];
};

// The package signature with OpenSSL's MD5 and HMAC: the same file read the same way.
int ossl_file_signature(const char* path, const std::string& key, const char* text, char out[41]) {
  std::FILE* f = std::fopen(path, "rb");
  if (!f) return -1;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_MD* md = EVP_MD_fetch(nullptr, "MD5", nullptr);
  EVP_DigestInit_ex2(ctx, md, nullptr);
  uint8_t piece[1024];
  size_t got;
  while ((got = std::fread(piece, 1, sizeof piece, f)) > 0) EVP_DigestUpdate(ctx, piece, got);
  std::fclose(f);
  uint8_t d[16];
  unsigned len = 0;
  EVP_DigestFinal_ex(ctx, d, &len);
  EVP_MD_CTX_free(ctx);
  EVP_MD_free(md);
  char msg[128];
  hex_encode(d, sizeof d, msg, sizeof msg);
  // The 16-byte digest becomes 32 hex digits, which leaves room for 128 - 32 - 1 = 95 characters
  // of text. With main's ten-character text the HMAC covers 42 characters, without the terminator.
  std::strncat(msg, text, sizeof msg - std::strlen(msg) - 1);
  OsslHmacSha1 h;
  uint8_t mac[20];
  h.run(reinterpret_cast<const uint8_t*>(key.data()), key.size(), reinterpret_cast<const uint8_t*>(msg),
        std::strlen(msg), mac);
  // 20 bytes make 40 hex digits, and the 41st place is for the terminator.
  hex_encode(mac, sizeof mac, out, 41);
  return 0;
}

std::string size_text(size_t n) {
  return n >= 1048576 ? std::to_string(n / 1048576) + " MiB" : std::to_string(n / 1024) + " KiB";
}

// The input of every measurement, the same in this process and in the peers.
std::vector<uint8_t> bench_data() {
  std::mt19937 rng(1);
  std::vector<uint8_t> data(1 << 20);
  for (auto& b : data) b = uint8_t(rng());
  return data;
}

const std::string kHmacKey = "pQgHu1wDJa9TzV7uFfyc3Fu0IxfgzkhlZl9bAWoybDZg+6ErytOAyL8VELQG19f6";
const char* const kDigests[] = {"SHA-1", "MD5", "HMAC-SHA1"};

// OpenSSL's side of one measurement: digest `what` (one of kDigests) over the first n bytes.
class OsslSide {
 public:
  OsslSide() : data_(bench_data()), sha1_("SHA1"), md5_("MD5") {}
  double run(const std::string& what, size_t n) {
    const uint8_t* p = data_.data();
    const auto* k = reinterpret_cast<const uint8_t*>(kHmacKey.data());
    if (what == "SHA-1")
      return one_run(
          [&] {
            sha1_.run(p, n, out_);
            g_sink = out_[0];
          },
          n);
    if (what == "MD5")
      return one_run(
          [&] {
            md5_.run(p, n, out_);
            g_sink = out_[0];
          },
          n);
    return one_run(
        [&] {
          hmac_.run(k, kHmacKey.size(), p, n, out_);
          g_sink = out_[0];
        },
        n);
  }

 private:
  std::vector<uint8_t> data_;
  OsslDigest sha1_, md5_;
  OsslHmacSha1 hmac_;
  uint8_t out_[20];
};

// `--peer`: answers "DIGEST BYTES" lines with the MB/s of this process's OpenSSL.
int peer_main() {
  OsslSide side;
  char what[32];
  size_t n;
  while (std::scanf("%31s %zu", what, &n) == 2 && n <= (size_t(1) << 20)) {
    std::printf("%.3f\n", side.run(what, n));
    std::fflush(stdout);
  }
  return 0;
}

// The masks of OpenSSL's CPU features for the peers (OPENSSL_ia32cap: the second word is CPUID
// leaf 7's EBX, bit 29 the SHA extensions; bit 41 of the first is SSSE3, which all of OpenSSL's
// SIMD SHA-1 needs. OPENSSL_armcap replaces the detected features: 1 is NEON alone).
struct Mask {
  const char* column;
  const char* env;
};
#if defined(__x86_64__) || defined(__i386__)
const Mask kMasks[] = {{"OpenSSL without SHA instructions", "OPENSSL_ia32cap=:~0x20000000"},
                       {"OpenSSL integer-only", "OPENSSL_ia32cap=~0x20000000000:~0x20000000"}};
#elif defined(__arm__)
const Mask kMasks[] = {{"OpenSSL without SHA instructions", "OPENSSL_armcap=1"},
                       {"OpenSSL integer-only", "OPENSSL_armcap=0"}};
#else
const Mask kMasks[] = {};
#endif
constexpr size_t kPeers = sizeof kMasks / sizeof kMasks[0];

// A copy of this program with one mask, answering over two pipes (close-on-exec, so that no other
// copy holds them open and each sees its end of input).
class Peer {
 public:
  Peer(const char* emulator, const char* env) {
    char self[4096];
    const ssize_t len = readlink("/proc/self/exe", self, sizeof self - 1);
    int to[2], from[2];
    if (len <= 0 || pipe2(to, O_CLOEXEC) != 0) return;
    if (pipe2(from, O_CLOEXEC) != 0) {
      close(to[0]);
      close(to[1]);
      return;
    }
    self[len] = '\0';
    pid_ = fork();
    if (pid_ == 0) {
      dup2(to[0], 0);
      dup2(from[1], 1);
      putenv(const_cast<char*>(env));
      char peer[] = "--peer";
      if (emulator) {
        char* argv[] = {const_cast<char*>(emulator), self, peer, nullptr};
        execvp(emulator, argv);
      } else {
        char* argv[] = {self, peer, nullptr};
        execv(self, argv);
      }
      _exit(127);
    }
    close(to[0]);
    close(from[1]);
    if (pid_ < 0) {
      close(to[1]);
      close(from[0]);
      return;
    }
    to_ = fdopen(to[1], "w");
    from_ = fdopen(from[0], "r");
  }
  ~Peer() {
    if (to_) std::fclose(to_);
    if (from_) std::fclose(from_);
    if (pid_ > 0 && dead_) kill(pid_, SIGKILL);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }
  // MB/s, or 0 once the peer has failed to answer (gone, or silent for a minute).
  double run(const char* what, size_t n) {
    double mbs = 0;
    pollfd answer{};
    if (!dead_ && to_ && from_ && std::fprintf(to_, "%s %zu\n", what, n) > 0 && std::fflush(to_) == 0) {
      answer.fd = fileno(from_);
      answer.events = POLLIN;
      dead_ = poll(&answer, 1, 60000) != 1 || std::fscanf(from_, "%lf", &mbs) != 1;
    } else {
      dead_ = true;
    }
    return dead_ ? 0 : mbs;
  }

 private:
  pid_t pid_ = -1;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
  bool dead_ = false;
};

struct Row {
  const char* what;
  size_t size;
  std::vector<double> own, ossl, peer[kPeers ? kPeers : 1];  // MB/s of each round
};

std::string load_average() {
  char buf[128] = "";
  std::FILE* f = std::fopen("/proc/loadavg", "r");
  if (f) {
    if (!std::fgets(buf, sizeof buf, f)) buf[0] = '\0';
    std::fclose(f);
  }
  const std::string s = buf;
  size_t end = 0;
  for (int field = 0; field < 3 && end != std::string::npos; ++field) end = s.find(' ', end + 1);
  return s.substr(0, end == std::string::npos ? s.size() : end);
}

std::string cpus_allowed() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return "?";
  if (CPU_COUNT(&set) != 1) return std::to_string(CPU_COUNT(&set)) + " CPUs, not pinned";
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &set)) return "pinned to CPU " + std::to_string(c);
  return "?";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--peer") == 0) return peer_main();
  const char* emulator = argc == 3 && std::strcmp(argv[1], "--emulator") == 0 ? argv[2] : nullptr;
  if (argc != 1 && !emulator) {
    std::fprintf(stderr, "usage: %s [--emulator PROGRAM]\n", argv[0]);
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);  // a peer that is gone shows as a write error
  const std::string load_before = load_average();
  std::vector<uint8_t> data = bench_data();
  const auto* k = reinterpret_cast<const uint8_t*>(kHmacKey.data());
  OsslSide ossl;
  std::vector<Peer*> peers;
  for (const Mask& m : kMasks) peers.push_back(new Peer(emulator, m.env));
  uint8_t out[20];

  // kRounds runs of each side, taking turns so that all see the same machine.
  std::vector<Row> rows;
  bool peers_answered = true;
  for (size_t n : {size_t(1024), size_t(1) << 20}) {
    const uint8_t* p = data.data();
    const std::function<void()> own[] = {
        [&] {
          sha1_digest(p, n, out);
          g_sink = out[0];
        },
        [&] {
          md5_digest(p, n, out);
          g_sink = out[0];
        },
        [&] {
          hmac_sha1(k, kHmacKey.size(), p, n, out);
          g_sink = out[0];
        },
    };
    for (size_t d = 0; d < 3; ++d) {
      Row row{kDigests[d], n, {}, {}, {}};
      for (int r = 0; r < kRounds; ++r) {
        row.own.push_back(one_run(own[d], n));
        row.ossl.push_back(ossl.run(kDigests[d], n));
        for (size_t i = 0; i < kPeers; ++i) {
          const double mbs = peers[i]->run(kDigests[d], n);
          if (mbs > 0) row.peer[i].push_back(mbs);  // no answer: no figure, never a 0 in a median
          peers_answered = peers_answered && mbs > 0;
        }
      }
      rows.push_back(row);
    }
  }
  for (Peer* peer : peers) delete peer;

  if (emulator)
    std::printf(
        "Emulated: the armhf build and armhf OpenSSL under %s (user-mode emulation on this host); the "
        "figures are the emulator's cost of each ARM instruction, not an ARM core's, and only the ratios "
        "within this run mean anything.\n\n",
        emulator);
  std::printf("| digest | input | vantord MB/s | OpenSSL MB/s |");
  for (const Mask& m : kMasks) std::printf(" %s MB/s |", m.column);
  std::printf(" vantord / OpenSSL |");
  for (const Mask& m : kMasks) std::printf(" vantord / %s |", m.column);
  std::printf("\n|---|---|---:|---:|");
  for (size_t i = 0; i < 2 * kPeers + 1; ++i) std::printf("---:|");
  std::printf("\n");
  for (const auto& r : rows) {
    std::printf("| %s | %s | %s | %s |", r.what, size_text(r.size).c_str(), bench::spread(r.own, 0).c_str(),
                bench::spread(r.ossl, 0).c_str());
    for (size_t i = 0; i < kPeers; ++i) std::printf(" %s |", bench::spread(r.peer[i], 0).c_str());
    std::printf(" %s |", bench::spread(bench::ratios(r.own, r.ossl), 2).c_str());
    for (size_t i = 0; i < kPeers; ++i) std::printf(" %s |", bench::spread(bench::ratios(r.own, r.peer[i]), 2).c_str());
    std::printf("\n");
  }
  std::printf("\nOpenSSL's code for each column:");
  for (const Mask& m : kMasks) std::printf(" %s: `%s`;", m.column, m.env);
  std::printf(" OpenSSL: what it picks for this CPU.\n");

  // Package signature of a 16 MiB file (in the page cache after the first read).
  char dir[] = "/tmp/vt.XXXXXX";
  if (!mkdtemp(dir)) return 1;
  const std::string path = std::string(dir) + "/package.bin";
  const size_t file_size = size_t(16) << 20;
  {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return 1;
    for (size_t i = 0; i < file_size / data.size(); ++i) {
      data[0] = uint8_t(i);
      std::fwrite(data.data(), 1, data.size(), f);
    }
    std::fclose(f);
  }
  DaemonKeys keys;
  keys.package_sign_key = "d1nXS/qfm0suJPuRFblbnsiyEjxMH2ZEiBKJt+WjuZJCvgf5G0ij9/7lvA9dBMM0";
  keys_set(keys);
  char sig[41] = "", ossl_sig[41] = "";
  std::vector<double> own_ms, ossl_ms, own_mbs, ossl_mbs;
  const double mb = double(file_size) / 1e6;
  for (int r = 0; r < kRounds; ++r) {
    double t0 = cpu_seconds();
    file_signature(path.c_str(), "1718000000", sig, sizeof sig);
    own_ms.push_back((cpu_seconds() - t0) * 1e3);
    t0 = cpu_seconds();
    ossl_file_signature(path.c_str(), keys.package_sign_key, "1718000000", ossl_sig);
    ossl_ms.push_back((cpu_seconds() - t0) * 1e3);
    own_mbs.push_back(mb / own_ms.back() * 1e3);
    ossl_mbs.push_back(mb / ossl_ms.back() * 1e3);
  }
  unlink(path.c_str());
  rmdir(dir);
  std::printf(
      "\n| package signature (file_signature) | file | vantord ms | OpenSSL ms | vantord MB/s | OpenSSL MB/s |\n"
      "|---|---|---:|---:|---:|---:|\n");
  std::printf("| MD5 of the file + HMAC-SHA1 | 16 MiB | %s | %s | %s | %s |\n", bench::spread(own_ms, 1).c_str(),
              bench::spread(ossl_ms, 1).c_str(), bench::spread(own_mbs, 0).c_str(), bench::spread(ossl_mbs, 0).c_str());
  std::printf(
      "\nMedians (lowest–highest) of %d rounds, the sides in turn; a ratio is of one round. Time is the measuring "
      "thread's CPU time (ms are CPU ms, the file's reads included): time spent waiting for a CPU is left out, but "
      "not what other work on the machine takes from the caches, memory and clock; %s; load average before: %s, "
      "after: %s.\n",
      kRounds, cpus_allowed().c_str(), load_before.c_str(), load_average().c_str());
  if (std::strcmp(sig, ossl_sig) != 0) {
    std::printf("\nsignatures differ: %s / %s\n", sig, ossl_sig);
    return 1;
  }
  if (!peers_answered) {
    std::printf("\nA masked copy of OpenSSL did not answer (its columns are incomplete).\n");
    return 1;
  }
  return 0;
}
