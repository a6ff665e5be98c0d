// SPDX-License-Identifier: MIT
// The versions directory: the daemon's own file and the joined version report text.
#include <dirent.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "vantord/core/paths.h"
#include "vantord/device/versions_dir.h"
#include "vantord/test_support.h"

namespace {

// Covers writing the daemon's own versions file and joining the files of the versions directory
// into one comma-separated text. Each test gets a fresh root that has /var/log but no versions
// directory, so creating that directory is part of what is tested.
class Versions : public ::testing::Test {
 protected:
  void SetUp() override {
    paths_init(root.path().c_str());
    make_dirs(root.at("/var/log"));
  }
  // The directory's file names in readdir order.
  std::vector<std::string> dir_order() const {
    std::vector<std::string> names;
    DIR* d = opendir(root.at("/var/log/versions").c_str());
    // Skips "." and ".." along with hidden files, the same names the collected text must leave
    // out.
    while (dirent64* e = readdir64(d))
      if (e->d_name[0] != '.') names.push_back(e->d_name);
    closedir(d);
    return names;
  }
  TempRoot root;
};

TEST_F(Versions, WriteCreatesTheDirectoryAndReplacesTheFile) {
  // The result is the number of bytes written: 7 for the name, 1 for the colon, 6 for the version
  // and 1 for the newline.
  EXPECT_EQ(write_versions("vantord:1.2.10\n"), 15);
  EXPECT_EQ(write_versions("vantord:1.2.10\nnimbard:1.0.25\n"), 30);
  EXPECT_EQ(read_file(root.at("/var/log/versions/cloud")), "vantord:1.2.10\nnimbard:1.0.25\n");
}

TEST_F(Versions, CollectJoinsTrimmedLinesInDirectoryOrder) {
  root.write("/var/log/versions/kernel", "  5.10.66 \n\n");
  root.write("/var/log/versions/web", "web-2.0\n");
  root.write("/var/log/versions/.cloud.Ab12Cd", "half-written\n");
  std::vector<std::string> order = dir_order();
  ASSERT_EQ(order.size(), 2u);
  // readdir promises no order, so the expected text follows the order the directory really gives.
  const std::string want = order[0] == "kernel" ? "5.10.66,web-2.0" : "web-2.0,5.10.66";
  char buf[64];
  ASSERT_EQ(collect_versions(buf, sizeof buf), 0);
  EXPECT_STREQ(buf, want.c_str());
}

TEST_F(Versions, CollectNeverPassesTheBuffer) {
  root.write("/var/log/versions/a", "1.2.3\n4.5.6\n");
  char buf[16];
  std::memset(buf, '#', sizeof buf);
  // "1.2.3" and its NUL take 6 of the 8 bytes; adding ",4.5.6" would need 12, so the second line
  // is dropped whole and the call still returns 0.
  ASSERT_EQ(collect_versions(buf, 8), 0);
  EXPECT_STREQ(buf, "1.2.3");
  EXPECT_EQ(buf[8], '#');
}

TEST_F(Versions, NothingToCollect) {
  char buf[32];
  EXPECT_EQ(collect_versions(buf, sizeof buf), -1) << "no directory";
  std::filesystem::create_directories(root.at("/var/log/versions"));
  EXPECT_EQ(collect_versions(buf, sizeof buf), -1) << "empty directory";
}

}  // namespace
