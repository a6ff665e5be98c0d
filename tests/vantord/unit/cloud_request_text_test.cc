// SPDX-License-Identifier: MIT
// Outside text in request lines: single query values, prepared query strings, bounded buffers.
#include <gtest/gtest.h>

#include <string>

#include "peers.h"
#include "vantord/cloud/request_text.h"
#include "vantord/digest/encoding.h"
#include "vantord/test_support.h"

namespace {

// Pins down how outside text enters a request line. Single values are escaped so strictly that
// they cannot start another field, a prepared query keeps its separators, and text too long for
// its buffer is refused instead of cut.
TEST(CloudRequestTextTest, SingleValuesCannotEndTheirField) {
  build_needs_escape();
  const struct {
    std::string in, out;
  } cases[] = {
      {"KX520-B.1_a", "KX520-B.1_a"},  // values as they stand today pass unchanged
      {"a:1,b:2", "a:1,b:2"},
      {"a b", "a%20b"},
      {"x&y=z", "x%26y%3Dz"},
      {"on&evil=1", "on%26evil%3D1"},
      {"\"<{}>\"", "%22%3C%7B%7D%3E%22"},
      {"\r\nHost: x", "%0D%0AHost:%20x"},
      {std::string("\xE4\x01", 2), "%E4%01"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(escape_value(c.in), c.out) << c.in;
}

TEST(CloudRequestTextTest, PreparedQueryKeepsItsFields) {
  // Here "&", "=" and "%" pass through, because the text is already a query: "50%25" must not
  // become "50%2525". Spaces, quotes, brackets, control bytes and non-ASCII bytes are still
  // escaped.
  const struct {
    std::string in, out;
  } cases[] = {
      {"app=web&status=ok", "app=web&status=ok"},
      {"msg=a b&x=\"1\"", "msg=a%20b&x=%221%22"},
      {"k=<v>{w}|^`\\", "k=%3Cv%3E%7Bw%7D%7C%5E%60%5C"},
      {"t=\t\r\n\x7f", "t=%09%0D%0A%7F"},
      {"u=\xC3\xA9", "u=%C3%A9"},
      {"p=50%25&q=/a?b:c", "p=50%25&q=/a?b:c"},
  };
  for (const auto& c : cases) EXPECT_EQ(escape_query_text(c.in), c.out) << c.in;
}

TEST(CloudRequestTextTest, TextThatDoesNotFitFailsWithTwentyOne) {
  TempRoot root;
  log_to_files_under(root.path());
  char buf[8];
  EXPECT_EQ(format_bounded(buf, sizeof buf, "/p/%s", "abcd"), 0);  // 7 characters and the NUL
  EXPECT_STREQ(buf, "/p/abcd");
  EXPECT_EQ(format_bounded(buf, sizeof buf, "/p/%s", "abcde"), 21);
  // The failed call empties the buffer, so neither a shortened path nor the earlier "/p/abcd" can
  // be sent by mistake.
  EXPECT_STREQ(buf, "");
}

}  // namespace
