// SPDX-License-Identifier: MIT
// Helpers shared by the daemon's tests: temporary roots and small file operations.
#pragma once
#include <string>
#include <string_view>
#include <vector>

// A temporary directory /tmp/vt.XXXXXX (short, so Unix socket paths stay below 108 bytes),
// removed with everything in it when the object goes away.
class TempRoot {
 public:
  TempRoot();
  ~TempRoot();
  TempRoot(const TempRoot&) = delete;
  TempRoot& operator=(const TempRoot&) = delete;

  const std::string& path() const { return path_; }
  // path() + rel, where rel starts with "/".
  std::string at(const std::string& rel) const { return path_ + rel; }
  // Creates the standard directories of a daemon root (var/run, var/log, var/config/cloud, ...).
  void make_daemon_tree() const;
  // Writes a file below the root (parent directories created); returns its full path.
  std::string write(const std::string& rel, const std::string& content, int mode = 0644) const;

 private:
  std::string path_;
};

// The name of a parameterised test's case from the case's description: letters and digits
// kept, every other character "_" (all that a GoogleTest name may hold).
std::string case_name(std::string_view text);
// The name generator of INSTANTIATE_TEST_SUITE_P that names each case by its member `Field`:
//   INSTANTIATE_TEST_SUITE_P(Replies, DnsReplyTest, ValuesIn(cases), CaseName<&ReplyCase::what>());
template <auto Field>
struct CaseName {
  template <class Info>
  std::string operator()(const Info& info) const {
    return case_name(info.param.*Field);
  }
};

std::string read_file(const std::string& path);
bool file_exists(const std::string& path);
void write_file(const std::string& path, const std::string& content, int mode = 0644);
void make_dirs(const std::string& path);
// Lines of a text file (without their newlines).
std::vector<std::string> read_lines(const std::string& path);
// The repository's demo key file.
std::string demo_key_file();

// Moves this process into a network namespace of its own with loopback up, so that tests bind
// their ports freely and no packet can leave the machine. Returns false (with the reason) where
// no namespace can be had, e.g. when not root; callers then GTEST_SKIP() with that reason.
bool enter_private_netns(std::string* why);
// Skips the test, with the reason, unless `enter` (one of the functions here) succeeds.
#define VT_REQUIRE_ENTERED(enter)                  \
  do {                                             \
    std::string vt_why_;                           \
    if (!enter(&vt_why_)) GTEST_SKIP() << vt_why_; \
  } while (0)
#define VT_REQUIRE_NETNS() VT_REQUIRE_ENTERED(enter_private_netns)

// Moves this process into a mount namespace of its own, every mount private to it, so that a
// test may mount small or read-only file systems that no other process sees. Must be called
// before the process starts a thread. False (with the reason) where it cannot, e.g. when not root.
bool enter_private_mountns(std::string* why);
#define VT_REQUIRE_MOUNTNS() VT_REQUIRE_ENTERED(enter_private_mountns)

// A file system of memory (`type` "tmpfs" or "ramfs") mounted at an existing directory with
// `options` ("size=1m,nr_inodes=64"), detached again when the object goes. mounted() tells
// whether the mount was made.
class MemoryMount {
 public:
  MemoryMount(const std::string& dir, const std::string& options, const char* type = "tmpfs");
  ~MemoryMount();
  MemoryMount(const MemoryMount&) = delete;
  MemoryMount& operator=(const MemoryMount&) = delete;
  bool mounted() const { return mounted_; }
  // Mounts it again read-only (true) or writable (false); false when that fails.
  bool set_read_only(bool read_only);
  // Fills the file system with a file "fill" until it has no block left; false when it cannot.
  bool fill();

 private:
  std::string dir_;
  std::string options_;
  std::string type_;
  bool mounted_ = false;
};
