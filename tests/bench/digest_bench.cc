// SPDX-License-Identifier: MIT
// Throughput of the daemon's SHA-1, MD5 and HMAC-SHA1 beside OpenSSL's in the same run, and the
// time of a package signature over a 16 MiB file; the two sides in turn, kRounds times. Prints
// Markdown tables of the medians with their spread.
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <chrono>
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

using Clock = std::chrono::steady_clock;
volatile uint8_t g_sink;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Throughput (MB/s, 10^6 bytes) of one call over `bytes`: calls repeated for at least `min_s`.
double one_run(const std::function<void()>& once, size_t bytes, double min_s) {
  long calls = 0;
  const auto t0 = Clock::now();
  double t;
  do {
    once();
    ++calls;
  } while ((t = seconds_since(t0)) < min_s);
  return double(calls) * double(bytes) / t / 1e6;
}

constexpr int kRounds = 7;

struct Row {
  const char* what;
  size_t size;
  std::vector<double> own, ossl;  // MB/s of each round
};

// kRounds runs of each, the two taking turns so that both see the same machine.
Row compare(const char* what, size_t bytes, const std::function<void()>& own, const std::function<void()>& ossl,
            double min_s = 0.15) {
  Row row{what, bytes, {}, {}};
  for (int r = 0; r < kRounds; ++r) {
    row.own.push_back(one_run(own, bytes, min_s));
    row.ossl.push_back(one_run(ossl, bytes, min_s));
  }
  return row;
}

class OsslDigest {
 public:
  explicit OsslDigest(const char* name) : md_(EVP_MD_fetch(nullptr, name, nullptr)), ctx_(EVP_MD_CTX_new()) {}
  ~OsslDigest() {
    EVP_MD_CTX_free(ctx_);
    EVP_MD_free(md_);
  }
  void run(const uint8_t* p, size_t n, uint8_t* out) {
    unsigned len = 0;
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
  std::strncat(msg, text, sizeof msg - std::strlen(msg) - 1);
  OsslHmacSha1 h;
  uint8_t mac[20];
  h.run(reinterpret_cast<const uint8_t*>(key.data()), key.size(), reinterpret_cast<const uint8_t*>(msg),
        std::strlen(msg), mac);
  hex_encode(mac, sizeof mac, out, 41);
  return 0;
}

std::string size_text(size_t n) {
  return n >= 1048576 ? std::to_string(n / 1048576) + " MiB" : std::to_string(n / 1024) + " KiB";
}

}  // namespace

int main() {
  std::mt19937 rng(1);
  std::vector<uint8_t> data(1 << 20);
  for (auto& b : data) b = uint8_t(rng());
  const std::string key = "pQgHu1wDJa9TzV7uFfyc3Fu0IxfgzkhlZl9bAWoybDZg+6ErytOAyL8VELQG19f6";
  const auto* k = reinterpret_cast<const uint8_t*>(key.data());
  OsslDigest ossl_sha1("SHA1"), ossl_md5("MD5");
  OsslHmacSha1 ossl_hmac;
  uint8_t out[20];

  std::vector<Row> rows;
  for (size_t n : {size_t(1024), size_t(1) << 20}) {
    const uint8_t* p = data.data();
    auto add = [&](const char* what, const std::function<void()>& own, const std::function<void()>& ossl) {
      rows.push_back(compare(what, n, own, ossl));
    };
    add(
        "SHA-1",
        [&] {
          sha1_digest(p, n, out);
          g_sink = out[0];
        },
        [&] {
          ossl_sha1.run(p, n, out);
          g_sink = out[0];
        });
    add(
        "MD5",
        [&] {
          md5_digest(p, n, out);
          g_sink = out[0];
        },
        [&] {
          ossl_md5.run(p, n, out);
          g_sink = out[0];
        });
    add(
        "HMAC-SHA1",
        [&] {
          hmac_sha1(k, key.size(), p, n, out);
          g_sink = out[0];
        },
        [&] {
          ossl_hmac.run(k, key.size(), p, n, out);
          g_sink = out[0];
        });
  }
  std::printf("| digest | input | vantord MB/s | OpenSSL MB/s | vantord / OpenSSL |\n|---|---|---:|---:|---:|\n");
  for (const auto& r : rows)
    std::printf("| %s | %s | %s | %s | %s |\n", r.what, size_text(r.size).c_str(), bench::spread(r.own, 0).c_str(),
                bench::spread(r.ossl, 0).c_str(), bench::spread(bench::ratios(r.own, r.ossl), 2).c_str());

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
    auto t0 = Clock::now();
    file_signature(path.c_str(), "1718000000", sig, sizeof sig);
    own_ms.push_back(seconds_since(t0) * 1e3);
    t0 = Clock::now();
    ossl_file_signature(path.c_str(), keys.package_sign_key, "1718000000", ossl_sig);
    ossl_ms.push_back(seconds_since(t0) * 1e3);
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
  std::printf("\nMedians (lowest–highest) of %d rounds, vantord's and OpenSSL's in turn; a ratio is of one round.\n",
              kRounds);
  if (std::strcmp(sig, ossl_sig) != 0) {
    std::printf("\nsignatures differ: %s / %s\n", sig, ossl_sig);
    return 1;
  }
  return 0;
}
