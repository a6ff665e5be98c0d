// SPDX-License-Identifier: MIT
// The pair reader: splitting, trimming, which entry a line fills, and line limits.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vantord/device/pair_reader.h"
#include "vantord/test_support.h"

namespace {

// Checks two ways of reading key and value lines from a file. For read_pairs the caller sets the
// wanted keys first, here through this helper, and the reader fills in values; read_all_pairs
// builds the table itself up to a given size. Both return 0 after reading and -1 when the file is
// missing.
std::vector<PairEntry> keys(std::initializer_list<const char*> names) {
  std::vector<PairEntry> t;
  for (const char* n : names) {
    t.emplace_back();
    t.back().key = n;
  }
  return t;
}

TEST(PairReader, FirstFreeEntryOfTheKeyTakesTheValue) {
  TempRoot root;
  const std::string f = root.write("/f", "A = 1\nno separator\nB=  two words \t\nA=again\n C=x\nD= \n");
  auto t = keys({"A", "B", "A", "C", "D", "E"});
  ASSERT_EQ(read_pairs(f.c_str(), '=', &t), 0);
  // The second A line goes to t[2] because t[0] already holds "1". D shows that a blank value
  // still counts as found, unlike E, which has no line.
  const struct {
    const char* value;
    bool has;
  } want[] = {{"1", true}, {"two words", true}, {"again", true}, {"x", true}, {"", true}, {"", false}};
  for (size_t i = 0; i < t.size(); ++i) {
    EXPECT_EQ(t[i].has_value, want[i].has) << i;
    EXPECT_EQ(t[i].value, want[i].value) << i;
  }
}

TEST(PairReader, AllPairsUpToTheTableSize) {
  TempRoot root;
  // Has no separator, so it takes none of the ten places.
  std::string text = "header-without-space\n";
  for (int i = 0; i < 12; ++i) text += "10.0.0." + std::to_string(i) + " host" + std::to_string(i) + "\n";
  const std::string f = root.write("/hosts", text);
  std::vector<PairEntry> t;
  ASSERT_EQ(read_all_pairs(f.c_str(), ' ', 10, &t), 0);
  ASSERT_EQ(t.size(), 10u);
  EXPECT_EQ(t[0].key, "10.0.0.0");
  EXPECT_EQ(t[9].value, "host9");
}

TEST(PairReader, OverlongLineCountsOnceAndItsTailIsNoLine) {
  TempRoot root;
  // The tail contains '=' too, so reading it as a line would give a third entry.
  const std::string f = root.write("/f", "K=" + std::string(1500, 'x') + " T=tail\nL=1\n");
  std::vector<PairEntry> t;
  ASSERT_EQ(read_all_pairs(f.c_str(), '=', 10, &t), 0);
  ASSERT_EQ(t.size(), 2u);
  // Two of the kPairLineMax characters kept are "K=".
  EXPECT_EQ(t[0].value, std::string(kPairLineMax - 2, 'x'));
  EXPECT_EQ(t[1].key, "L");
}

TEST(PairReader, MissingFile) {
  auto t = keys({"A"});
  EXPECT_EQ(read_pairs("/nonexistent/vt/file", '=', &t), -1);
  std::vector<PairEntry> all;
  EXPECT_EQ(read_all_pairs("/nonexistent/vt/file", ' ', 10, &all), -1);
}

}  // namespace
