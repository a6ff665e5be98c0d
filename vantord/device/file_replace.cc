/*
 * Replaces a file by renaming a finished temporary file over it, and reads whole files back.
 * replace_file first finds the real target behind symbolic links, then sets owner and mode,
 * writes, syncs and closes the temporary file, and only then renames it. Syncing the directory
 * comes last, because it makes the rename itself durable.
 */
#include "vantord/device/file_replace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace {

// `path` with the symbolic links at its end followed. False on a loop or an unreadable link.
bool resolve_links(const char* path, std::string* out) {
  std::string cur = path;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat64 st;  // the 64-bit calls: see versions_dir.cc
    // A path that does not exist also ends the search, so a new file, or the missing target of a
    // link, can be created.
    if (lstat64(cur.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
      *out = cur;
      return true;
    }
    char link[PATH_MAX];
    ssize_t n = readlink(cur.c_str(), link, sizeof link - 1);
    if (n < 0) return false;
    link[n] = '\0';
    size_t slash = cur.rfind('/');
    // A relative target is taken from the link's own directory: "/etc/hosts" pointing to
    // "../run/hosts" becomes "/etc/../run/hosts".
    cur = link[0] == '/' || slash == std::string::npos ? std::string(link) : cur.substr(0, slash + 1) + link;
  }
  return false;
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    // A write that makes no progress counts as a failure, or the loop might not end.
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void sync_dir(const std::string& file) {
  size_t slash = file.rfind('/');
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : file.substr(0, slash);
  int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    fsync(dfd);
    close(dfd);
  }
}

}  // namespace

int replace_file(const char* path, std::string_view content, mode_t new_mode) {
  std::string target;
  if (!resolve_links(path, &target)) return -1;
  struct stat64 st;
  const bool exists = stat64(target.c_str(), &st) == 0;
  size_t slash = target.rfind('/');
  // For "/etc/hosts" the pattern is "/etc/.hosts.XXXXXX". Staying in the target's directory
  // matters because rename cannot cross file systems.
  std::string tmp = (slash == std::string::npos ? std::string() : target.substr(0, slash + 1)) + "." +
                    target.substr(slash == std::string::npos ? 0 : slash + 1) + ".XXXXXX";
  int fd = mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return -1;
  bool ok = true;
  if (exists && (st.st_uid != geteuid() || st.st_gid != getegid())) {
    int ignored = fchown(fd, st.st_uid, st.st_gid);  // only a privileged writer can hand it back
    (void)ignored;
  }
  // The mode is set after the owner, since a change of owner can clear the set-id bits.
  ok = fchmod(fd, exists ? (st.st_mode & 07777) : new_mode) == 0;
  ok = ok && write_all(fd, content) && fsync(fd) == 0;
  // close stands first in the expression so that the descriptor is released even after an earlier
  // failure.
  ok = close(fd) == 0 && ok;
  if (!ok || rename(tmp.c_str(), target.c_str()) != 0) {
    unlink(tmp.c_str());
    return -1;
  }
  sync_dir(target);
  return 0;
}

int read_whole_file(const char* path, std::string* out) {
  out->clear();
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char chunk[4096];
  for (;;) {
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close may overwrite errno, and callers tell a missing file from other errors by it.
      int err = errno;
      close(fd);
      errno = err;
      return -1;
    }
    if (n == 0) break;
    out->append(chunk, static_cast<size_t>(n));
  }
  close(fd);
  return 0;
}
