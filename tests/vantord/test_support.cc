// SPDX-License-Identifier: MIT
#include "vantord/test_support.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

// Gives tests a temporary directory tree, simple file helpers, and private network and mount
// namespaces. TempRoot owns its tree and deletes it at the end. A test enters the mount namespace
// before creating a MemoryMount, so that the mount stays out of the host's view. The namespace
// functions report failure through why, while the TempRoot constructor throws.
TempRoot::TempRoot() {
  char tmpl[] = "/tmp/vt.XXXXXX";
  if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempRoot::~TempRoot() {
  std::error_code ec;
  // The error_code overload keeps a filesystem error from being thrown out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

void TempRoot::make_daemon_tree() const {
  for (const char* d : {"/var/run", "/var/log/versions", "/var/config/cloud", "/var/tmp", "/var/lib", "/etc", "/dev",
                        "/proc", "/tmp/web"})
    make_dirs(path_ + d);
}

// rel must start with a slash, because it is appended directly to the root path.
std::string TempRoot::write(const std::string& rel, const std::string& content, int mode) const {
  std::string full = path_ + rel;
  make_dirs(std::filesystem::path(full).parent_path().string());
  write_file(full, content, mode);
  return full;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// lstat does not follow links, so a dangling symlink counts as existing.
bool file_exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

void write_file(const std::string& path, const std::string& content, int mode) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
  }
  // The stream is closed by now, so a read-only mode cannot hinder the write; chmod also sets the
  // mode regardless of the umask.
  chmod(path.c_str(), static_cast<mode_t>(mode));
}

void make_dirs(const std::string& path) { std::filesystem::create_directories(path); }

std::vector<std::string> read_lines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string demo_key_file() { return std::string(VT_SOURCE_DIR) + "/vantord/etc/vantord_keys.ini"; }

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

bool enter_private_netns(std::string* why) {
  if (unshare(CLONE_NEWNET) != 0) {
    *why = std::string("no network namespace (needs root): ") + std::strerror(errno);
    return false;
  }
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *why = "socket failed";
    return false;
  }
  struct ifreq ifr {};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
  ok = ok && ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  close(fd);
  if (!ok) *why = "cannot bring loopback up";
  return ok;
}

std::string case_name(std::string_view text) {
  std::string name;
  // The cast avoids undefined behaviour for negative chars. Different texts can give one name:
  // "a-b" and "a.b" both become "a_b".
  for (char c : text) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return name;
}

bool enter_private_mountns(std::string* why) {
  if (unshare(CLONE_NEWNS) != 0) {
    *why = std::string("no mount namespace (needs root, no threads yet): ") + std::strerror(errno);
    return false;
  }
  // A new namespace can inherit shared propagation, which would carry later mounts back to the
  // host.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    *why = std::string("cannot make the mounts private: ") + std::strerror(errno);
    return false;
  }
  return true;
}

MemoryMount::MemoryMount(const std::string& dir, const std::string& options, const char* type)
    : dir_(dir), options_(options), type_(type) {
  mounted_ = mount(type, dir.c_str(), type, MS_NOSUID | MS_NODEV, options.c_str()) == 0;
}

MemoryMount::~MemoryMount() {
  if (mounted_) umount2(dir_.c_str(), MNT_DETACH);
}

bool MemoryMount::set_read_only(bool read_only) {
  // A remount replaces the flags, so nosuid and nodev must be repeated.
  const unsigned long flags = MS_REMOUNT | MS_NOSUID | MS_NODEV | (read_only ? MS_RDONLY : 0);
  return mounted_ && mount(type_.c_str(), dir_.c_str(), type_.c_str(), flags, options_.c_str()) == 0;
}

bool MemoryMount::fill() {
  const int fd = open((dir_ + "/fill").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  static const char block[4096] = {};
  ssize_t n;
  // Short writes count as progress; only an error or zero ends the loop.
  while ((n = write(fd, block, sizeof block)) > 0) {
  }
  // A last piece smaller than a block may still fit.
  while (n < 0 && errno == ENOSPC && write(fd, block, 1) == 1) {
  }
  // Read before close, which may change errno. Any failure other than a full filesystem gives
  // false.
  const bool full = errno == ENOSPC;
  close(fd);
  return full;
}
