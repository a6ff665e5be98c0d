// SPDX-License-Identifier: MIT
// SHA-1, MD5, HMAC and the signature recipes: published vectors, agreement with OpenSSL on random
// inputs fed in random pieces, and the recipes' keys, limits and formats.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "vantord/core/settings/key_signatures.h"
#include "vantord/core/settings/keys.h"
#include "vantord/digest/encoding.h"
#include "vantord/digest/hmac.h"
#include "vantord/digest/md5.h"
#include "vantord/digest/sha1.h"
#include "vantord/test_support.h"

namespace {

// Checks the hashes, the HMACs and the signature functions built on them, comparing results as hex
// text. The small helpers here turn one call into such a string. Fixed vectors and OpenSSL first
// establish that the hashes and HMACs are right; the signature tests then use the same HMAC
// helpers to compute what each recipe should give. Those later tests depend on process-wide keys,
// which their fixture loads before and clears after each test.
std::string hex(const uint8_t* p, size_t n) {
  // Room for 64 bytes, the largest digest OpenSSL produces, as 128 digits and a NUL.
  char out[129];
  hex_encode(p, n, out, sizeof out);
  return out;
}

// The length is passed separately, so empty messages and messages with zero bytes are hashed as
// they are.
std::string sha1_hex(const std::string& m) {
  uint8_t d[kSha1DigestSize];
  sha1_digest(m.data(), m.size(), d);
  return hex(d, sizeof d);
}

std::string md5_hex(const std::string& m) {
  uint8_t d[kMd5DigestSize];
  md5_digest(m.data(), m.size(), d);
  return hex(d, sizeof d);
}

// The key goes in by length as well, which the binary keys of the vectors and of the random tests
// need.
std::string hmac_sha1_hex(const std::string& key, const std::string& m) {
  uint8_t d[kSha1DigestSize];
  hmac_sha1(key.data(), key.size(), m.data(), m.size(), d);
  return hex(d, sizeof d);
}

std::string hmac_md5_hex(const std::string& key, const std::string& m) {
  uint8_t d[kMd5DigestSize];
  hmac_md5(key.data(), key.size(), m.data(), m.size(), d);
  return hex(d, sizeof d);
}

// The lengths matter for the padding, which adds at least 9 bytes. The 56-byte message needs 65
// and so spills into a second 64-byte block, the empty one is a block of padding alone, and the
// million letters run through many full blocks.
TEST(Sha1, Fips180Vectors) {
  const struct {
    std::string message;
    const char* digest;
  } cases[] = {
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrst"
       "u",
       "a49b2446a02c645bf419f995b67091253a04a259"},
      {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
  };
  // Only the first 20 characters are shown, or a failure would print the million-letter message.
  for (const auto& c : cases) EXPECT_EQ(sha1_hex(c.message), c.digest) << c.message.substr(0, 20);
}

// The 62-character message leaves no room for the padding in its first block, and the 80-digit one
// crosses a block boundary with data.
TEST(Md5, Rfc1321Vectors) {
  const struct {
    const char* message;
    const char* digest;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& c : cases) EXPECT_EQ(md5_hex(c.message), c.digest) << c.message;
}

// RFC 2202: the same messages for both hashes; the MD5 cases use 16-byte keys where SHA-1 has 20.
TEST(Hmac, Rfc2202Vectors) {
  // Goes with an 80-byte key. HMAC replaces a key longer than the 64-byte block by its hash, and
  // this pair of cases covers that branch.
  const std::string big = "Test Using Larger Than Block-Size Key - Hash Key First";
  // 73 bytes, so the data crosses a block boundary as well as the key.
  const std::string bigger = "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data";
  // Holds the bytes 1 to 25 with no zero among them, so building the string from a literal keeps
  // the full length.
  const std::string k25 =
      "\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10\x11\x12\x13\x14\x15\x16\x17\x18\x19";
  const struct {
    std::string sha1_key, md5_key, data;
    const char *sha1, *md5;
  } cases[] = {
      {std::string(20, '\x0b'), std::string(16, '\x0b'), "Hi There", "b617318655057264e28bc0b6fb378c8ef146be00",
       "9294727a3638bb1c13f48ef8158bfc9d"},
      {"Jefe", "Jefe", "what do ya want for nothing?", "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79",
       "750c783e6ab0b503eaa86e310a5db738"},
      {std::string(20, '\xaa'), std::string(16, '\xaa'), std::string(50, '\xdd'),
       "125d7342b9ac11cd91a39af48aa17b4f63f175d3", "56be34521d144c88dbb8c733f0e8b3f6"},
      {k25, k25, std::string(50, '\xcd'), "4c9007f4026250c6bc8414f9bf50c86c2d7235da",
       "697eaf0aca3a3aea3a75164746ffaa79"},
      {std::string(20, '\x0c'), std::string(16, '\x0c'), "Test With Truncation",
       "4c1a03424b55e07fe7f27be1d58bb9324a9a5a04", "56461ef2342edc00f9bab995690efd4c"},
      {std::string(80, '\xaa'), std::string(80, '\xaa'), big, "aa4ae5e15272d00e95705637ce8a3b55ed402112",
       "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd"},
      {std::string(80, '\xaa'), std::string(80, '\xaa'), bigger, "e8e99d0f45237d786d6bbaa7965c7808bbff1a91",
       "6f630fad67cda0ee1fb1f562db3aa53e"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hmac_sha1_hex(c.sha1_key, c.data), c.sha1) << c.data;
    EXPECT_EQ(hmac_md5_hex(c.md5_key, c.data), c.md5) << c.data;
  }
}

// Random messages of random lengths, fed in random pieces (with pieces ending on and around the
// 64-byte block boundaries), against OpenSSL.
class AgainstOpenssl : public ::testing::Test {
 protected:
  // The fixed seed makes a failing round repeat on the next run. gtest creates a new fixture
  // object for each test, so one test's draws don't shift those of another.
  std::mt19937 rng{20240611};

  std::vector<uint8_t> bytes(size_t n) {
    std::vector<uint8_t> v(n);
    for (auto& b : v) b = uint8_t(rng());
    return v;
  }
  // Gives 0 to n - 1. n must be at least 1, since n - 1 would wrap around for 0.
  size_t below(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); }
  // Cut points splitting n bytes into pieces: mostly random, sometimes at a block edge +-1.
  std::vector<size_t> pieces(size_t n) {
    std::vector<size_t> out;
    size_t at = 0;
    while (at < n) {
      // One time in three the length is 64, 128 or 192, give or take one, so 63 to 193. Otherwise
      // it is 0 to 199; a zero-length piece is kept, which also tests updates that add nothing.
      size_t len = below(3) == 0 ? 64 * (1 + below(3)) + below(3) - 1 : below(200);
      // Cuts the last piece so that the lengths add up to exactly n: with n = 100, a first draw of
      // 129 becomes 100. For n = 0 the list stays empty and no update is made at all.
      if (len > n - at) len = n - at;
      out.push_back(len);
      at += len;
    }
    return out;
  }

  static std::string evp(const EVP_MD* md, const std::vector<uint8_t>& m) {
    // Large enough for whichever hash `md` selects; `len` then receives the real size.
    uint8_t d[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EXPECT_EQ(EVP_Digest(m.data(), m.size(), d, &len, md, nullptr), 1);
    return hex(d, len);
  }
  // Returns the reference value for the HMAC tests. HMAC() gives back the output pointer, or null
  // when it fails.
  static std::string ossl_hmac(const EVP_MD* md, const std::vector<uint8_t>& key, const std::vector<uint8_t>& m) {
    uint8_t d[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EXPECT_NE(HMAC(md, key.data(), int(key.size()), m.data(), m.size(), d, &len), nullptr);
    return hex(d, len);
  }
};

TEST_F(AgainstOpenssl, HashesInPieces) {
  for (int round = 0; round < 300; ++round) {
    // Lengths run from 0 to 2999, so a round may hash nothing or up to 47 blocks.
    const auto m = bytes(below(3000));
    Sha1Context s;
    Md5Context c;
    sha1_init(&s);
    md5_init(&c);
    size_t at = 0;
    // Both contexts get the same pieces, so a difference in only one hash points at that hash and
    // not at the split.
    for (size_t len : pieces(m.size())) {
      sha1_update(&s, m.data() + at, len);
      md5_update(&c, m.data() + at, len);
      at += len;
    }
    uint8_t ds[kSha1DigestSize], dm[kMd5DigestSize];
    // The two final calls take their arguments in opposite order: context first for SHA-1, digest
    // first for MD5.
    sha1_final(&s, ds);
    md5_final(dm, &c);
    ASSERT_EQ(hex(ds, sizeof ds), evp(EVP_sha1(), m)) << "length " << m.size();
    ASSERT_EQ(hex(dm, sizeof dm), evp(EVP_md5(), m)) << "length " << m.size();
    // The one-shot functions overwrite the same buffers and must agree with OpenSSL on the
    // undivided message.
    sha1_digest(m.data(), m.size(), ds);
    md5_digest(m.data(), m.size(), dm);
    ASSERT_EQ(hex(ds, sizeof ds), evp(EVP_sha1(), m));
    ASSERT_EQ(hex(dm, sizeof dm), evp(EVP_md5(), m));
  }
}

TEST_F(AgainstOpenssl, HmacOneShotAndIncremental) {
  for (int round = 0; round < 200; ++round) {
    // Keys of 0 to 199 bytes fall on both sides of the 64-byte block, so some are used directly
    // and others are hashed first.
    const auto key = bytes(below(200));
    const auto m = bytes(below(2000));
    const std::string want_sha1 = ossl_hmac(EVP_sha1(), key, m);
    uint8_t d[kSha1DigestSize], dm[kMd5DigestSize];
    hmac_sha1(key.data(), key.size(), m.data(), m.size(), d);
    ASSERT_EQ(hex(d, sizeof d), want_sha1) << "key " << key.size() << " data " << m.size();
    hmac_md5(key.data(), key.size(), m.data(), m.size(), dm);
    ASSERT_EQ(hex(dm, sizeof dm), ossl_hmac(EVP_md5(), key, m)) << "key " << key.size();

    HmacSha1Context ctx;
    // The incremental form has to reach the same result as the one-shot call above, however the
    // message is cut.
    hmac_sha1_init(&ctx, key.data(), key.size());
    size_t at = 0;
    for (size_t len : pieces(m.size())) {
      hmac_sha1_update(&ctx, m.data() + at, len);
      at += len;
    }
    hmac_sha1_final(&ctx, d);
    ASSERT_EQ(hex(d, sizeof d), want_sha1);
    // A further message under the same key after reset.
    const auto m2 = bytes(below(300));
    // Reset takes the finished context back to the state just after init without passing the key
    // again. Anything left over from the first message would make this digest differ from
    // OpenSSL's.
    hmac_sha1_reset(&ctx);
    hmac_sha1_update(&ctx, m2.data(), m2.size());
    hmac_sha1_final(&ctx, d);
    ASSERT_EQ(hex(d, sizeof d), ossl_hmac(EVP_sha1(), key, m2));
  }
}

TEST_F(AgainstOpenssl, Md5File) {
  TempRoot root;
  // 5137 bytes are 80 full blocks and 17 more, so the end of the file does not fall on a block
  // boundary.
  const auto content = bytes(5 * 1024 + 17);
  const std::string path = root.write("/pkg.bin", std::string(content.begin(), content.end()));
  uint8_t d[kMd5DigestSize];
  ASSERT_EQ(md5_file(path.c_str(), d), 0);
  EXPECT_EQ(hex(d, sizeof d), evp(EVP_md5(), content));

  // An empty file is no error: it gives the digest of the empty message.
  ASSERT_EQ(md5_file(root.write("/empty", "").c_str(), d), 0);
  EXPECT_EQ(hex(d, sizeof d), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(md5_file(root.at("/absent").c_str(), d), -1);
  EXPECT_EQ(md5_file(root.path().c_str(), d), -1);  // opens, but reading a directory fails
}

// The signature recipes under the demo key file.
class Signatures : public ::testing::Test {
 protected:
  // A failed ASSERT here makes gtest skip the test body, so no recipe runs with keys that did not
  // load.
  void SetUp() override {
    ASSERT_GE(keys_load(demo_key_file().c_str()), 4);
    keys = daemon_keys();
    ASSERT_EQ(keys.device_sign_key.size(), 64u);
  }
  // The keys are shared by the whole process, so they are emptied for whatever test runs next.
  void TearDown() override { keys_set(DaemonKeys{}); }
  // A snapshot of the loaded keys. Expected values are computed from it, and MissingKeyFails
  // starts each round from it.
  DaemonKeys keys;
};

TEST_F(Signatures, RecipesAreHmacSha1OverTheConcatenation) {
  char out[kSignatureTextSize];
  // The device id extends the key and is not part of the message: the key is the device signing
  // key followed by "devid", the message "ab" followed by "123".
  ASSERT_EQ(sign_with_devid("devid", "ab", "123", out, sizeof out), 0);
  EXPECT_EQ(out, hmac_sha1_hex(keys.device_sign_key + "devid", "ab123"));
  // Here the key is used alone. The first argument must be 1; 0 and 2 are refused below.
  ASSERT_EQ(sign_request(1, "/api/v1/device", "1718000000", out, sizeof out), 0);
  EXPECT_EQ(out, hmac_sha1_hex(keys.device_sign_key, "/api/v1/device1718000000"));
  EXPECT_EQ(sign_request(2, "a", "b", out, sizeof out), -1);
  EXPECT_EQ(sign_request(0, "a", "b", out, sizeof out), -1);
  ASSERT_EQ(sign_file_digest("0123abcd", "1.2.10", out, sizeof out), 0);
  EXPECT_EQ(out, hmac_sha1_hex(keys.package_sign_key, "0123abcd1.2.10"));
  // 20 digest bytes give 40 hex digits.
  EXPECT_EQ(std::strlen(out), 40u);
}

TEST_F(Signatures, FileSignature) {
  TempRoot root;
  const std::string content(70000, 'p');
  const std::string path = root.write("/app.tar.gz", content);
  char out[kSignatureTextSize];
  ASSERT_EQ(file_signature(path.c_str(), "1718000000", out, sizeof out), 0);
  // The message is the file's MD5 as 32 hex digits, not the content, followed by the given text.
  // The expected value hashes the content in memory, so it does not rely on the file reading.
  EXPECT_EQ(out, hmac_sha1_hex(keys.package_sign_key, md5_hex(content) + "1718000000"));
  EXPECT_EQ(file_signature(root.at("/absent").c_str(), "x", out, sizeof out), -1);
}

// Messages over a recipe's limit are refused whole (nothing written), never cut.
TEST_F(Signatures, OverLimitRefused) {
  TempRoot root;
  const std::string path = root.write("/f", "data");
  // Each row places a text of chosen length in one argument and keeps the others fixed, so the
  // same loop can test the exact limit and one character more.
  const struct {
    const char* what;
    size_t limit;
    // A plain function pointer is enough because the lambdas below capture nothing.
    int (*sign)(const std::string& m, char* out);
  } cases[] = {
      {"sign_request", 127,
       [](const std::string& m, char* out) { return sign_request(1, m.c_str(), "", out, kSignatureTextSize); }},
      {"sign_request second text", 127,
       [](const std::string& m, char* out) { return sign_request(1, "x", m.c_str() + 1, out, kSignatureTextSize); }},
      {"sign_with_devid", 255,
       [](const std::string& m, char* out) {
         // "devid" does not count towards the 255, as it goes into the key.
         return sign_with_devid("devid", m.c_str(), "", out, kSignatureTextSize);
       }},
      {"sign_file_digest", 127,
       [](const std::string& m, char* out) { return sign_file_digest("", m.c_str(), out, kSignatureTextSize); }},
  };
  for (const auto& c : cases) {
    char out[kSignatureTextSize] = "untouched";
    // The limit applies to the joined message. In the second-text row "x" takes one character and
    // `m` is passed without its first, so the total is again 127.
    EXPECT_EQ(c.sign(std::string(c.limit, 'm'), out), 0) << c.what;
    // The successful call has just overwritten the marker, so it must be put back before the
    // refusal is tested.
    std::strcpy(out, "untouched");
    EXPECT_EQ(c.sign(std::string(c.limit + 1, 'm'), out), -1) << c.what;
    EXPECT_STREQ(out, "untouched") << c.what;
  }
  // file_signature: 32 hex digits of the file digest leave 95 characters for the text.
  char out[kSignatureTextSize];
  // 32 + 95 = 127, the same limit as for sign_file_digest; one more character is refused.
  EXPECT_EQ(file_signature(path.c_str(), std::string(95, 't').c_str(), out, sizeof out), 0);
  EXPECT_EQ(file_signature(path.c_str(), std::string(96, 't').c_str(), out, sizeof out), -1);
  // The device id is at most 55 characters (the key at most 119).
  EXPECT_EQ(sign_with_devid(std::string(55, 'd').c_str(), "a", "b", out, sizeof out), 0);
  EXPECT_EQ(sign_with_devid(std::string(56, 'd').c_str(), "a", "b", out, sizeof out), -1);
  EXPECT_EQ(sign_request(1, nullptr, "b", out, sizeof out), -1);
}

// A missing key fails the operations that need it, each with an error line naming the key.
TEST_F(Signatures, MissingKeyFails) {
  // Each row empties one key. What should then fail is worked out from the emptied keys, not
  // listed in the row.
  const struct {
    const char* logged;
    void (*drop)(DaemonKeys*);
  } drops[] = {
      {"device signing key missing", [](DaemonKeys* k) { k->device_sign_key.clear(); }},
      {"package signing key missing", [](DaemonKeys* k) { k->package_sign_key.clear(); }},
      {"uuid key missing", [](DaemonKeys* k) { k->uuid_key.clear(); }},
      {"uuid salt missing", [](DaemonKeys* k) { k->uuid_salt.clear(); }},
  };
  TempRoot root;
  const std::string path = root.write("/f", "data");
  for (const auto& d : drops) {
    // Starting again from the full set means that just one key is missing in a round.
    DaemonKeys k = keys;
    d.drop(&k);
    keys_set(k);
    // In the first row `device` is true and the others false: sign_request and sign_with_devid
    // must fail while the package and uuid calls still succeed, so a missing key affects nothing
    // that does without it.
    const bool device = k.device_sign_key.empty(), package = k.package_sign_key.empty();
    const bool uuid = k.uuid_key.empty() || k.uuid_salt.empty();
    char out[kSignatureTextSize];
    char id[kUuidTextSize] = {};
    testing::internal::CaptureStdout();  // the error log goes to the screen here
    EXPECT_EQ(sign_request(1, "a", "b", out, sizeof out), device ? -1 : 0) << d.logged;
    EXPECT_EQ(sign_with_devid("devid", "a", "b", out, sizeof out), device ? -1 : 0) << d.logged;
    EXPECT_EQ(sign_file_digest("a", "b", out, sizeof out), package ? -1 : 0) << d.logged;
    EXPECT_EQ(file_signature(path.c_str(), "b", out, sizeof out), package ? -1 : 0) << d.logged;
    EXPECT_EQ(derive_uuid("0123456789ab", id), uuid ? -1 : 0) << d.logged;
    // Fetching the output also ends the capture, which has to happen before the next round starts
    // another.
    EXPECT_NE(testing::internal::GetCapturedStdout().find(d.logged), std::string::npos) << d.logged;
  }
}

TEST_F(Signatures, DeriveUuid) {
  // Lengths 11, 13 and 0 are refused, and the output keeps its leading NUL; the input must have
  // exactly 12 characters.
  for (const char* bad : {"0123456789a", "0123456789abc", ""}) {
    char out[kUuidTextSize] = {};
    EXPECT_EQ(derive_uuid(bad, out), -1) << bad;
    EXPECT_EQ(out[0], '\0') << bad;
  }
  char out[kUuidTextSize] = {};
  EXPECT_EQ(derive_uuid(nullptr, out), -1);
  ASSERT_EQ(derive_uuid("c0ffee123456", out), 0);
  const std::string id = out;
  ASSERT_EQ(id.size(), 36u);
  // The uuid is the HMAC-MD5 of the input followed by the salt, keyed with uuid_key. Its 32 digits
  // are split 8-4-4-4-12 and used unchanged; with four dashes that makes 36 characters.
  const std::string h = hmac_md5_hex(keys.uuid_key, "c0ffee123456" + keys.uuid_salt);
  EXPECT_EQ(id,
            h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20));
  for (size_t i : {8u, 13u, 18u, 23u}) EXPECT_EQ(id[i], '-');
}

TEST(SignatureEqual, Cases) {
  const std::string s = "5d41402abc4b2a76b9719d911017c592aabbccdd";
  // Differences in the last character, in the first and in length each have a row. Two empty
  // strings are equal, but null equals nothing, not even null.
  const struct {
    const char *a, *b;
    bool equal;
  } cases[] = {
      {s.c_str(), s.c_str(), true},
      {s.c_str(), "5d41402abc4b2a76b9719d911017c592aabbccde", false},
      {s.c_str(), "6d41402abc4b2a76b9719d911017c592aabbccdd", false},
      {s.c_str(), "5d41402abc4b2a76b9719d911017c592aabbccd", false},
      {s.c_str(), "5d41402abc4b2a76b9719d911017c592aabbccdd0", false},
      {"", "", true},
      {"", "a", false},
      {s.c_str(), nullptr, false},
      {nullptr, nullptr, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(signature_equal(c.a, c.b), c.equal) << (c.a ? c.a : "null") << " / " << (c.b ? c.b : "null");
    // Swapping the arguments must not change the answer, which also puts null and the shorter text
    // on the other side.
    EXPECT_EQ(signature_equal(c.b, c.a), c.equal);
  }
}

}  // namespace
