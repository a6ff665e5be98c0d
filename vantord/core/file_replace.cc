/*
 * Replaces files by rename and cleans up after replacements that did not finish. replace_file
 * resolves links first, because a rename onto a link would replace the link itself, then takes a
 * FileReplacement through open, writes to out() and commit, in that order. tmp_ steers the
 * cleanup: it is set once the temporary file exists and cleared only after the rename, so the
 * destructor unlinks an unfinished one. A killed process runs no destructor;
 * remove_replacement_leftovers finds its files by the same name pattern.
 */
#include "vantord/core/file_replace.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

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

// The rename itself survives a power loss only once the directory is synced.
void sync_dir(const std::string& file) {
  const UniqueFd dir(::open(dir_of(file).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir) fsync(dir.get());
}

}  // namespace

bool resolve_links(const char* path, std::string* out) {
  std::string cur = path;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    // A path that does not exist counts as resolved, so a new file can still be created there.
    if (lstat(cur.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
      *out = cur;
      return true;
    }
    char link[PATH_MAX];
    ssize_t n = readlink(cur.c_str(), link, sizeof link - 1);
    if (n < 0) return false;
    link[n] = '\0';
    size_t slash = cur.rfind('/');
    // A relative link counts from its own directory: "/a/b" pointing to "c" becomes "/a/c".
    cur = link[0] == '/' || slash == std::string::npos ? std::string(link) : cur.substr(0, slash + 1) + link;
  }
  return false;
}

FileReplacement::~FileReplacement() {
  out_.reset();
  if (!tmp_.empty()) unlink(tmp_.c_str());
}

bool FileReplacement::open(const std::string& target, const struct stat* like, mode_t new_mode) {
  target_ = target;
  size_t slash = target.rfind('/');
  std::string tmpl = (slash == std::string::npos ? std::string() : target.substr(0, slash + 1)) + temp_prefix(target) +
                     std::string(kTempSuffix, 'X');
  UniqueFd fd(mkostemp(tmpl.data(), O_CLOEXEC));
  if (!fd) return false;
  tmp_ = tmpl;
  if (like && (like->st_uid != geteuid() || like->st_gid != getegid())) {
    // Best effort: only a privileged writer can hand the file back to its owner.
    int ignored = fchown(fd.get(), like->st_uid, like->st_gid);
    (void)ignored;
  }
  // Follows fchown, which can clear the set-user-ID and set-group-ID bits of the mode.
  if (fchmod(fd.get(), like ? (like->st_mode & 07777) : new_mode) != 0) return false;
  out_.reset(fdopen(fd.get(), "w"));
  if (!out_) return false;
  fd.release();  // the stream owns it now
  return true;
}

// Call once, after a successful open: the stream is given up here whatever the result.
int FileReplacement::commit() {
  bool ok = fflush(out_.get()) == 0 && !ferror(out_.get()) && fsync(fileno(out_.get())) == 0;
  // fclose stands left of && so that it runs even when the flush or sync has failed.
  ok = fclose(out_.release()) == 0 && ok;
  if (!ok) return -1;
  if (rename(tmp_.c_str(), target_.c_str()) != 0) return -2;
  tmp_.clear();
  sync_dir(target_);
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
  const bool exists = stat(target.c_str(), &st) == 0;
  FileReplacement rep;
  if (!rep.open(target, exists ? &st : nullptr, new_mode)) return -1;
  if (fwrite(content.data(), 1, content.size(), rep.out()) != content.size()) return -1;
  return rep.commit() == 0 ? 0 : -1;
}

int read_whole_file(const char* path, std::string* out) {
  out->clear();
  UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (!fd) return -1;
  char chunk[4096];
  for (;;) {
    ssize_t n = read(fd.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Closing the descriptor may change errno, which the caller reads to tell a missing file
      // from other failures.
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
