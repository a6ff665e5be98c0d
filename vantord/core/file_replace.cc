// SPDX-License-Identifier: MIT
#include "vantord/core/file_replace.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>

namespace {

// A bare name gives "." and "/x" gives "/", since a plain cut at the slash would leave no
// directory to open.
std::string dir_of(const std::string& file) {
  size_t slash = file.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : file.substr(0, slash);
}

std::string base_of(const std::string& file) {
  size_t slash = file.rfind('/');
  return slash == std::string::npos ? file : file.substr(slash + 1);
}

constexpr size_t kTempSuffix = 6;  // the "XXXXXX" of the template

// "/etc/hosts" gives ".hosts."; open and the leftover scan must build the prefix the same way.
std::string temp_prefix(const std::string& target) { return "." + base_of(target) + "."; }

bool is_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool own_user(uid_t uid) { return uid == 0 || uid == geteuid(); }

// Whether anyone but root and the daemon's user may add, remove or rename entries of a directory.
bool others_may_write(const struct stat& dir) {
  if (!own_user(dir.st_uid) || (dir.st_mode & (S_IWOTH | S_ISVTX)) != 0) return true;
  return (dir.st_mode & S_IWGRP) != 0 && dir.st_gid != 0 && dir.st_gid != getegid();
}

// Six letters or digits for a temporary name (the kernel's random bytes; a counter should they
// be missing: exclusive creation keeps any name safe, randomness only avoids retries).
std::string random_suffix() {
  static const char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  static std::atomic<unsigned> counter{0};
  unsigned char bytes[kTempSuffix];
  if (getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bytes)) {
    unsigned v = counter.fetch_add(1) * 2654435761u ^ static_cast<unsigned>(getpid());
    for (unsigned char& b : bytes) b = static_cast<unsigned char>(v >>= 5);
  }
  std::string s;
  for (unsigned char b : bytes) s += kChars[b % (sizeof kChars - 1)];
  return s;
}

}  // namespace

bool resolve_links(const char* path, std::string* out) {
  // `done` is the part resolved so far (no links in it; "" stands for "/"), `rest` what is left.
  std::string rest = path;
  std::string done = rest.rfind('/', 0) == 0 ? "" : ".";
  for (int hops = 0;;) {
    const size_t at = rest.find_first_not_of('/');
    if (at == std::string::npos) break;
    const size_t end = rest.find('/', at);
    const std::string part = rest.substr(at, end == std::string::npos ? std::string::npos : end - at);
    rest = end == std::string::npos ? std::string() : rest.substr(end);
    if (part == "." || (part == ".." && done.empty())) continue;
    if (part == ".." && done != "." && base_of(done) != "..") {
      done = dir_of(done);
      if (done == "/") done.clear();
      continue;
    }
    const std::string next = done + "/" + part;
    struct stat st;
    if (part == ".." || lstat(next.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
      done = next;
      continue;
    }
    struct stat holder;
    if (++hops > 40 || stat(done.empty() ? "/" : done.c_str(), &holder) != 0 || others_may_write(holder) ||
        !own_user(st.st_uid)) {
      errno = ELOOP;
      return false;
    }
    char link[PATH_MAX];
    const ssize_t n = readlink(next.c_str(), link, sizeof link);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof link) return false;
    if (link[0] == '/') done.clear();
    rest = std::string(link, static_cast<size_t>(n)) + rest;
  }
  *out = done.empty() ? "/" : done;
  return true;
}

FileReplacement::~FileReplacement() {
  out_.reset();
  if (!tmp_.empty()) unlinkat(dir_.get(), tmp_.c_str(), 0);
}

bool FileReplacement::open(const std::string& target, const struct stat* like, mode_t new_mode) {
  name_ = base_of(target);
  dir_.reset(::open(dir_of(target).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat dir;
  if (!dir_ || fstat(dir_.get(), &dir) != 0) return false;
  // A file of another user where others may write was planted: its owner and mode are not kept.
  if (like && !own_user(like->st_uid) && others_may_write(dir)) like = nullptr;
  UniqueFd fd;
  for (int tries = 0; !fd && tries < 100; ++tries) {
    const std::string name = temp_prefix(name_) + random_suffix();
    fd.reset(openat(dir_.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd)
      tmp_ = name;
    else if (errno != EEXIST)
      return false;
  }
  if (!fd) return false;
  if (like && (like->st_uid != geteuid() || like->st_gid != getegid())) {
    // Best effort: only a privileged writer can hand the file back to its owner.
    int ignored = fchown(fd.get(), like->st_uid, like->st_gid);
    (void)ignored;
  }
  if (fchmod(fd.get(), like ? (like->st_mode & 07777) : new_mode) != 0) return false;
  out_.reset(fdopen(fd.get(), "w"));
  if (!out_) return false;
  fd.release();  // the stream owns it now
  return true;
}

int FileReplacement::commit() {
  bool ok = fflush(out_.get()) == 0 && !ferror(out_.get()) && fsync(fileno(out_.get())) == 0;
  ok = fclose(out_.release()) == 0 && ok;
  if (!ok) return -1;
  if (renameat(dir_.get(), tmp_.c_str(), dir_.get(), name_.c_str()) != 0) return -2;
  tmp_.clear();
  // The rename itself survives a power loss only once the directory is synced.
  fsync(dir_.get());
  return 0;
}

int remove_replacement_leftovers(const char* target) {
  std::string file;
  if (!resolve_links(target, &file)) return 0;
  const std::string prefix = temp_prefix(file);
  const DirPtr dir(opendir(dir_of(file).c_str()));
  if (!dir) return 0;
  int removed = 0;
  while (const dirent* e = readdir(dir.get())) {
    const std::string_view name = e->d_name;
    // For the target "hosts" a match has 7 + 6 = 13 characters, as in ".hosts.a1B2c3". The file of
    // a replacement still under way matches too, so run this while none is.
    if (name.size() != prefix.size() + kTempSuffix || name.substr(0, prefix.size()) != prefix) continue;
    bool suffix_ok = true;
    for (char c : name.substr(prefix.size())) suffix_ok = suffix_ok && is_alnum(c);
    struct stat st;
    if (!suffix_ok || fstatat(dirfd(dir.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
      continue;
    if (unlinkat(dirfd(dir.get()), e->d_name, 0) == 0) ++removed;
  }
  return removed;
}

int replace_file(const char* path, std::string_view content, mode_t new_mode) {
  std::string target;
  if (!resolve_links(path, &target)) return -1;
  struct stat st;
  const bool exists = lstat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  FileReplacement rep;
  if (!rep.open(target, exists ? &st : nullptr, new_mode)) return -1;
  if (fwrite(content.data(), 1, content.size(), rep.out()) != content.size()) return -1;
  return rep.commit() == 0 ? 0 : -1;
}

int read_whole_file(const char* path, std::string* out) {
  out->clear();
  std::string file;
  if (!resolve_links(path, &file)) return -1;
  // Not blocking, so that a FIFO planted in place of the file cannot hold the reader.
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return -1;
  char chunk[4096];
  for (;;) {
    ssize_t n = read(fd.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      fd.reset();
      errno = err;
      return -1;
    }
    if (n == 0) break;
    out->append(chunk, static_cast<size_t>(n));
  }
  return 0;
}
