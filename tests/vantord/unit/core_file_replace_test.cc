// SPDX-License-Identifier: MIT
// Crash-safe replacement where others may write: links planted by another user in a sticky,
// world-writable directory (as /tmp is) are never written or read through, and a file planted
// there is replaced without keeping its owner; links of root in root's own directories are
// followed as before.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "vantord/core/file_replace.h"
#include "vantord/test_support.h"

namespace {

constexpr uid_t kNobody = 65534;

class PlantedLinks : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "planting another user's links needs root";
    // A shared directory as /tmp is, and a file of root that nobody else may read.
    make_dirs(root.at("/tmp"));
    ASSERT_EQ(chmod(root.at("/tmp").c_str(), 01777), 0);
    secret = root.write("/etc/secret", "root only\n", 0600);
  }
  // A link at `rel` to `target`, owned by nobody (or by root when `by_root`).
  void plant(const std::string& rel, const std::string& target, bool by_root = false) const {
    ASSERT_EQ(symlink(target.c_str(), root.at(rel).c_str()), 0) << rel;
    if (!by_root) {
      ASSERT_EQ(lchown(root.at(rel).c_str(), kNobody, kNobody), 0);
    }
  }
  bool is_link(const std::string& rel) const {
    struct stat st {};
    return lstat(root.at(rel).c_str(), &st) == 0 && S_ISLNK(st.st_mode);
  }
  TempRoot root;
  std::string secret;
};

TEST_F(PlantedLinks, AreNeitherWrittenNorReadThrough) {
  const struct {
    const char* what;
    const char* link;    // where the link is planted
    const char* target;  // what it points at, under the root
    bool by_root;        // a link of root in the shared directory is refused all the same
    const char* write;   // the path the daemon writes and reads
  } cases[] = {
      {"link at the file", "/tmp/status", "/etc/secret", false, "/tmp/status"},
      {"link of root at the file", "/tmp/status", "/etc/secret", true, "/tmp/status"},
      {"link at the directory", "/tmp/web", "/etc", false, "/tmp/web/secret"},
      {"root's own link to a planted one", "/tmp/status", "/etc/secret", false, "/etc/via"},
  };
  ASSERT_EQ(symlink(root.at("/tmp/status").c_str(), root.at("/etc/via").c_str()), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    plant(c.link, root.at(c.target), c.by_root);
    const std::string path = root.at(c.write);
    EXPECT_EQ(replace_file(path.c_str(), "{\"cloud\":1}", 0644), -1);
    std::string text = "unread";
    EXPECT_EQ(read_whole_file(path.c_str(), &text), -1);
    EXPECT_EQ(text, "");
    EXPECT_EQ(read_file(secret), "root only\n");
    struct stat st {};
    ASSERT_EQ(stat(secret.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_TRUE(is_link(c.link));
    ASSERT_EQ(unlink(root.at(c.link).c_str()), 0);
  }
}

// Where only root may write, a link of root is followed (a device's /etc/hosts may be one); the
// same link planted by another user, or in a directory another user owns, is not.
TEST_F(PlantedLinks, OwnDirectoriesKeepTheirLinks) {
  make_dirs(root.at("/own"));
  plant("/own/hosts", secret, true);
  EXPECT_EQ(replace_file(root.at("/own/hosts").c_str(), "new\n", 0644), 0);
  EXPECT_EQ(read_file(secret), "new\n");
  EXPECT_TRUE(is_link("/own/hosts"));
  for (bool nobody_dir : {false, true}) {
    SCOPED_TRACE(nobody_dir ? "directory of nobody" : "link of nobody");
    ASSERT_EQ(unlink(root.at("/own/hosts").c_str()), 0);
    plant("/own/hosts", secret, nobody_dir);
    ASSERT_EQ(chown(root.at("/own").c_str(), nobody_dir ? kNobody : 0, 0), 0);
    EXPECT_EQ(replace_file(root.at("/own/hosts").c_str(), "planted\n", 0644), -1);
    EXPECT_EQ(read_file(secret), "new\n");
  }
}

// A regular file or a FIFO planted in the shared directory is replaced by a file of the daemon's
// own (the planted owner and mode are not kept), and a FIFO does not hold a reader.
TEST_F(PlantedLinks, PlantedFilesAreReplacedAsTheDaemonsOwn) {
  const std::string file = root.write("/tmp/status", "planted\n", 0666);
  ASSERT_EQ(chown(file.c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(replace_file(file.c_str(), "mine\n", 0644), 0);
  struct stat st {};
  ASSERT_EQ(lstat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(read_file(file), "mine\n");

  const std::string fifo = root.at("/tmp/fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
  std::string text;
  EXPECT_EQ(read_whole_file(fifo.c_str(), &text), 0);  // returns at once: nothing written to it
  EXPECT_EQ(text, "");
  ASSERT_EQ(replace_file(fifo.c_str(), "mine\n", 0644), 0);
  ASSERT_EQ(lstat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
}

}  // namespace
