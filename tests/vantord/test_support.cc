/*
 * Gives tests a throwaway directory tree, small file helpers and a network of their own. TempRoot
 * owns one directory and lays files out in it through make_dirs and write_file, while read_file
 * and read_lines bring results back for comparison. Directory creation and a failed mkdtemp throw,
 * but the readers yield an empty result for a file that cannot be opened.
 */
#include "vantord/test_support.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

TempRoot::TempRoot() {
  // mkdtemp writes the chosen name over the X's, so this must be a writable array.
  char tmpl[] = "/tmp/vt.XXXXXX";
  if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempRoot::~TempRoot() {
  // With an error_code a failed removal does not throw out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void TempRoot::make_daemon_tree() const {
  for (const char* d : {"/var/run", "/var/log/versions", "/var/config/cloud", "/var/tmp", "/var/lib", "/etc", "/dev",
                        "/proc", "/tmp/web"})
    make_dirs(path_ + d);
}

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

bool file_exists(const std::string& path) {
  struct stat st;
  // lstat does not follow links, so a dangling symlink counts as existing.
  return lstat(path.c_str(), &st) == 0;
}

void write_file(const std::string& path, const std::string& content, int mode) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
  }
  // Sets the exact mode, which the umask could have narrowed at creation.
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

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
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
  // Adds to the flags just read, so the others stay set.
  ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
  ok = ok && ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  close(fd);
  if (!ok) *why = "cannot bring loopback up";
  return ok;
}

std::string case_name(std::string_view text) {
  std::string name;
  // The cast matters because isalnum is undefined for negative char values.
  for (char c : text) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return name;
}
