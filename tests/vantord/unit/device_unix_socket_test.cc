// SPDX-License-Identifier: MIT
// The Unix datagram primitives: binding, path limits, and the sender path of a received datagram.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <string>

#include "vantord/core/zd_log/zd_log.h"
#include "vantord/device/unix_socket.h"
#include "vantord/test_support.h"

namespace {

// Exercises binding, sending and receiving on Unix datagram sockets with real socket files below a
// temporary root. Tests pass each descriptor they open through keep(), which lets TearDown close
// it even when an assertion ends the test early. Paths of an exact length are built to probe both
// sides of kUnixPathMax.
class UnixSocket : public ::testing::Test {
 protected:
  void SetUp() override { zd_log_set_output(LOG_NONE); }
  void TearDown() override {
    for (int fd : fds)
      if (fd >= 0) close(fd);
  }
  // Returns its argument so that it can wrap the opening call; a failed open may be recorded too,
  // since TearDown skips negative values.
  int keep(int fd) {
    fds.push_back(fd);
    return fd;
  }
  // A path below the root of exactly `len` characters.
  std::string path_of_length(size_t len) const {
    // `len` must be at least the length of the root plus the slash, or the subtraction below wraps
    // around.
    std::string p = root.path() + "/";
    return p + std::string(len - p.size(), 's');
  }
  TempRoot root;
  std::vector<int> fds;
};

TEST_F(UnixSocket, BindReplacesAFileAndNarrowsTheMode) {
  // A plain bind() fails on a path that exists, so success here means the file was removed first.
  const std::string p = root.write("/ctl", "stale file");
  int fd = keep(bindUnixSocket(p.c_str()));
  ASSERT_GE(fd, 0);
  struct stat st;
  ASSERT_EQ(lstat(p.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
}

TEST_F(UnixSocket, PathLimits) {
  // Kept open on purpose: the last send of this test goes to this socket.
  EXPECT_GE(keep(bindUnixSocket(path_of_length(kUnixPathMax).c_str())), 0);
  EXPECT_EQ(bindUnixSocket(path_of_length(kUnixPathMax + 1).c_str()), -2);
  EXPECT_EQ(bindUnixSocket(""), -2);
  EXPECT_EQ(bindUnixSocket(nullptr), -2);
  int fd = keep(socket(AF_UNIX, SOCK_DGRAM, 0));
  EXPECT_EQ(sendUnixSocket(fd, nullptr, "x", 1), -1);
  EXPECT_EQ(sendUnixSocket(fd, "", "x", 1), -1);
  EXPECT_EQ(sendUnixSocket(fd, path_of_length(kUnixPathMax + 1).c_str(), "x", 1), -1);
  EXPECT_EQ(sendUnixSocket(fd, path_of_length(kUnixPathMax).c_str(), "xyz", 3), 3);
}

TEST_F(UnixSocket, SenderPathOfEachKindOfSender) {
  const std::string server = root.at("/srv");
  int srv = keep(bindUnixSocket(server.c_str()));
  ASSERT_GE(srv, 0);

  // The longest allowed path also checks that the `from` buffer has room for it and its NUL.
  const std::string longest = path_of_length(kUnixPathMax);
  int named = keep(bindUnixSocket(longest.c_str()));
  int unnamed = keep(socket(AF_UNIX, SOCK_DGRAM, 0));
  int abstract = keep(socket(AF_UNIX, SOCK_DGRAM, 0));
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // An abstract name starts with a NUL and is measured by the address length, not by a terminator.
  // sizeof counts the literal's own final NUL, so one is taken off, leaving 19 bytes.
  const char name[] = "\0vt-abstract-sender";
  std::memcpy(a.sun_path, name, sizeof name - 1);
  ASSERT_EQ(bind(abstract, reinterpret_cast<sockaddr*>(&a), offsetof(sockaddr_un, sun_path) + sizeof name - 1), 0);

  const struct {
    int fd;
    std::string from;
  } cases[] = {{named, longest}, {unnamed, ""}, {abstract, ""}};
  for (const auto& c : cases) {
    ASSERT_EQ(sendUnixSocket(c.fd, server.c_str(), "hello", 5), 5);
    char buf[16] = {};
    char from[kUnixPathBuf];
    // With the buffer prefilled, a sender without a path passes only if the call itself writes the
    // empty string.
    std::memset(from, 'X', sizeof from);
    EXPECT_EQ(recvUnixSocket(srv, buf, sizeof buf, from), 5);
    EXPECT_STREQ(buf, "hello");
    EXPECT_EQ(std::string(from), c.from);
  }
}

}  // namespace
