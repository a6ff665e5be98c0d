// SPDX-License-Identifier: MIT
// hex_encode and Base64 within their output room, and URL escaping of query values.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "vantord/digest/encoding.h"

namespace {

// Output buffers are filled with '#' first, so what a call left alone shows.
constexpr char kFill = '#';

TEST(HexEncode, OutputRoom) {
  uint8_t bytes[20];
  for (int i = 0; i < 20; ++i) bytes[i] = uint8_t(0x0f * i + 0xa0);
  const std::string full = "a0afbecddcebfa091827364554637281909faebd";
  const struct {
    size_t room;
    size_t digits;
    bool nul;
  } cases[] = {
      {41, 40, true}, {40, 38, true}, {60, 40, true}, {3, 2, true}, {2, 0, true}, {1, 0, true}, {0, 0, false},
  };
  for (const auto& c : cases) {
    char out[64];
    std::memset(out, kFill, sizeof out);
    hex_encode(bytes, sizeof bytes, out, c.room);
    EXPECT_EQ(std::string(out, c.digits), full.substr(0, c.digits)) << "room " << c.room;
    EXPECT_EQ(out[c.digits], c.nul ? '\0' : kFill) << "room " << c.room;
    EXPECT_EQ(out[c.digits + 1], kFill) << "room " << c.room;
  }
}

std::string b64(const std::string& in, size_t room, size_t* written = nullptr) {
  char out[128];
  std::memset(out, kFill, sizeof out);
  base64_encode(in.data(), in.size(), out, room);
  if (written) *written = std::string(out, sizeof out).find(kFill);
  return std::string(out, std::string(out, sizeof out).find(kFill));
}

TEST(Base64, Rfc4648Vectors) {
  const struct {
    const char *in, *out;
  } cases[] = {{"", ""},
               {"f", "Zg=="},
               {"fo", "Zm8="},
               {"foo", "Zm9v"},
               {"foob", "Zm9vYg=="},
               {"fooba", "Zm9vYmE="},
               {"foobar", "Zm9vYmFy"}};
  for (const auto& c : cases) EXPECT_EQ(b64(c.in, 100), std::string(c.out) + '\0') << c.in;
}

TEST(Base64, OutputRoom) {
  const struct {
    const char* in;
    size_t room;
    std::string out;  // everything written, a NUL included
  } cases[] = {
      {"", 1, std::string(1, '\0')},
      {"", 0, ""},
      {"f", 5, std::string("Zg==") + '\0'},
      {"f", 4, "Zg=="},
      {"f", 3, "Zg="},
      {"foo", 4, "Zm9v"},
      {"foo", 5, std::string("Zm9v") + '\0'},
      {"foobar", 6, "Zm9vYm"},
      {"foobar", 3, "Zm9"},
  };
  for (const auto& c : cases) EXPECT_EQ(b64(c.in, c.room), c.out) << c.in << " room " << c.room;
}

TEST(Base64, RandomAgainstOpenssl) {
  std::mt19937 rng(7);
  for (int round = 0; round < 200; ++round) {
    std::string in(rng() % 90, '\0');
    for (auto& ch : in) ch = char(rng());
    std::vector<unsigned char> want(4 * ((in.size() + 2) / 3) + 1);
    EVP_EncodeBlock(want.data(), reinterpret_cast<const unsigned char*>(in.data()), int(in.size()));
    EXPECT_EQ(b64(in, want.size()), std::string(reinterpret_cast<char*>(want.data()), want.size()));
  }
}

std::string esc(const std::string& in) {
  std::vector<char> buf(3 * in.size() + 1, kFill);
  char* r = escape_string(in.c_str(), buf.data());
  EXPECT_EQ(r, buf.data());
  return r;
}

TEST(EscapeString, Cases) {
  const std::string kept = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_.!~*'():@&=+$,/?";
  const struct {
    std::string in, out;
  } cases[] = {
      {" \"{}", "%20%22%7B%7D"},
      {kept, kept},
      {"a=b&c=d?e/f:g,h", "a=b&c=d?e/f:g,h"},
      {"\xE4", "%E4"},
      {"100% sure#x", "100%25%20sure%23x"},
      {"<>[]\\^`|\t\r\n\x7f", "%3C%3E%5B%5D%5C%5E%60%7C%09%0D%0A%7F"},
      {"\x01\xff", "%01%FF"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(esc(c.in), c.out) << c.in;

  // Every byte value: kept as it is exactly when it is one of the 80 kept characters.
  for (int v = 1; v < 256; ++v) {
    const std::string in(1, char(v));
    char want[4];
    std::snprintf(want, sizeof want, "%%%02X", v);
    EXPECT_EQ(esc(in), kept.find(char(v)) != std::string::npos ? in : std::string(want)) << v;
  }
  build_needs_escape();  // the start-up build gives the same set
  EXPECT_EQ(esc(" " + kept), "%20" + kept);
}

TEST(EscapeString, Allocation) {
  EXPECT_EQ(escape_string("", nullptr), nullptr);
  EXPECT_EQ(escape_string(nullptr, nullptr), nullptr);
  char buf[4] = "###";
  EXPECT_EQ(escape_string("", buf), buf);
  EXPECT_STREQ(buf, "");
  char* r = escape_string("{ \"k\": 1 }", nullptr);
  ASSERT_NE(r, nullptr);
  EXPECT_STREQ(r, "%7B%20%22k%22:%201%20%7D");
  std::free(r);
  const std::string worst(300, '"');
  r = escape_string(worst.c_str(), nullptr);  // room for three times the length
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(std::strlen(r), 900u);
  std::free(r);
}

}  // namespace
