// SPDX-License-Identifier: MIT
#include "vantord/upgrade/download.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "vantord/core/child_process.h"
#include "vantord/core/owners.h"
#include "vantord/core/paths.h"
#include "vantord/core/settings/settings.h"
#include "vantord/core/zd_log/zd_log.h"
#include "vantord/device/hosts_file.h"
#include "vantord/http/connection.h"
#include "vantord/http/dns.h"
#include "vantord/http/download.h"
#include "vantord/upgrade/app_info.h"
#include "vantord/upgrade/report.h"

namespace {

// The names in the directory `fd` (not "." or ".."); the descriptor stays the caller's.
std::vector<std::string> entry_names(int fd) {
  std::vector<std::string> names;
  const int own = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return names;
  DIR* d = fdopendir(own);
  if (d == nullptr) {
    close(own);
    return names;
  }
  rewinddir(d);
  while (const struct dirent64* e = readdir64(d))
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
  closedir(d);
  return names;
}

// Removes a tree without following any link in it, with the same stack and two descriptors
// whatever its depth: a tree planted in /tmp is as deep as its maker likes, and a walk that
// recurses (nftw) overflows the thread's stack on one deep enough. A subdirectory that is not
// empty has its entries moved up into the top directory under fresh names, then goes; each
// pass over the top directory removes what it can, until nothing is left or nothing moves.
void remove_tree(const char* path) {
  const int top = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (top < 0) return;
  unsigned long serial = 0;
  long budget = 1L << 22;  // operations: ends the work on a tree that someone keeps filling
  for (bool moved = true; moved && budget > 0;) {
    moved = false;
    for (const std::string& name : entry_names(top)) {
      if (--budget <= 0) break;
      if (unlinkat(top, name.c_str(), 0) == 0 || unlinkat(top, name.c_str(), AT_REMOVEDIR) == 0) {
        moved = true;
        continue;
      }
      const int sub = openat(top, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) continue;
      for (const std::string& inner : entry_names(sub)) {
        for (int tries = 0; tries < 64; ++tries) {
          const std::string fresh = ".rm." + std::to_string(serial++);
          if (renameat2(sub, inner.c_str(), top, fresh.c_str(), RENAME_NOREPLACE) == 0) {
            moved = true;
            break;
          }
          if (errno != EEXIST) break;
        }
      }
      close(sub);
      if (unlinkat(top, name.c_str(), AT_REMOVEDIR) == 0) moved = true;
    }
  }
  close(top);
  rmdir(path);
}

// The program's path from the PATH of the environment (found before fork: execve does not search).
std::string find_program(const char* name) {
  const char* env = std::getenv("PATH");
  std::string path = env && *env ? env : "/usr/bin:/bin";
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t colon = path.find(':', pos);
    std::string dir = path.substr(pos, colon == std::string::npos ? std::string::npos : colon - pos);
    // Empty elements, as in "/a::/b", are skipped, so the current directory is not searched on
    // their account.
    if (!dir.empty()) {
      std::string full = dir + "/" + name;
      if (access(full.c_str(), X_OK) == 0) return full;
    }
    if (colon == std::string::npos) break;
    pos = colon + 1;
  }
  return "";
}

uint8_t download_method() {
  SettingsLock s;
  // An even count means the internal download, an odd one wget.
  return s->download_failures & 1;
}

void count_download_failure() {
  SettingsLock s;
  // Wrapping from 255 to 0 still goes from odd to even, so the alternation holds.
  s->download_failures = static_cast<uint8_t>(s->download_failures + 1);
}

// Pins the link's host in /etc/hosts to the address the daemon's own resolver finds for it:
// wget knows only the system's resolver.
void pin_download_host(const std::string& link) {
  char host[kUrlHostSize] = {}, path[kUrlPathSize] = {};
  int port = 0;
  parse_url(link.c_str(), host, sizeof host, path, &port, sizeof path);
  char ip[kDnsIpTextSize] = {};
  // Best effort: if no host or address is found, the hosts file is left alone and the download
  // goes on.
  if (host[0] != '\0' && dns_resove(host, nullptr, ip, sizeof ip) == 0 && ip[0] != '\0') checkHostsFile(host, ip);
}

// Starts the transfer child: the internal download, or wget with "--" before the link. Neither
// keeps any descriptor of the daemon, and neither can make the file longer than `size` + 1 bytes
// (one byte more than the offer's size shows the file too long).
pid_t start_transfer(bool use_wget, const std::string& link, const std::string& file, int64_t size) {
  if (use_wget) {
    ChildSpec spec;
    spec.exe = find_program("wget");
    if (spec.exe.empty()) spec.exe = "/usr/bin/wget";
    spec.args = {"-O", file, "--", link};
    spec.file_size_limit = size + 1;
    pid_t pid = start_child(spec);
    if (pid > 0) ZLOG(ZD_FUNCTION, 5, "new process %d download %s using wget", static_cast<int>(pid), file.c_str());
    return pid;
  }
  // Opened before the fork, so a failure is returned to the caller as -1 and no child is started
  // without its standard descriptors.
  int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd < 0) return -1;
  pid_t pid = fork_clean();
  if (pid == 0) {
    // The child runs for up to ten minutes: it keeps standard input, output and error on
    // /dev/null and opens what it needs itself (the package file, its connection, the logs).
    for (int fd = 0; fd < 3; ++fd) dup2(null_fd, fd);
    // This closes the inherited log descriptors as well, so the log can be reopened only after it.
    close_descriptors_from(3);
    zd_log_reopen_in_child();
    zd_log(ZD_FUNCTION, 5, "download_run", __LINE__, "new process %d download %s using internal function",
           static_cast<int>(getpid()), file.c_str());
    get_file(link.c_str(), file.c_str(), size);
    // _exit skips the exit handlers and buffered output inherited from the daemon.
    _exit(127);
  }
  close(null_fd);
  return pid;
}

}  // namespace

int64_t getFreeMemory() {
  const FilePtr f(std::fopen(paths().proc_meminfo.c_str(), "re"));
  if (!f) return -1;
  char line[256];
  int64_t kb = -1;
  while (std::fgets(line, sizeof line, f.get()) != nullptr) {
    long long v = 0;
    if (std::sscanf(line, "MemFree: %lld", &v) == 1) {
      // The bound keeps the multiplication by 1024 within 64 bits: 123456 kB becomes 126418944
      // bytes.
      if (v >= 0 && v <= INT64_MAX / 1024) kb = v;
      break;
    }
  }
  return kb < 0 ? -1 : kb * 1024;
}

bool package_size_valid(int64_t size) { return size > 0 && size <= kPackageSizeMax; }

int check_memory(const AppInfo* offer) {
  const int64_t free = getFreeMemory();
  const int64_t size = offer->size;
  // An offer of 10000000 bytes needs 14194304. An invalid size counts as 0, so the sum cannot
  // overflow, and callers must test the size separately.
  const int64_t need = (package_size_valid(size) ? size : 0) + kMemoryReserve;
  const char* name = offer->app_name ? offer->app_name->c_str() : "";
  ZLOG(ZD_FUNCTION, 4, "check_memory free:%lld, app_name:%s, size:%lld, need memory:%lld", static_cast<long long>(free),
       name, static_cast<long long>(size), static_cast<long long>(need));
  if (free >= 0 && free > need) return 0;
  zd_log_error("check_memory", __LINE__, "no memory to upgrade %s, size %lldk, need %lldk, free %lldk", name,
               static_cast<long long>(size / 1024), static_cast<long long>(need / 1024),
               static_cast<long long>(free / 1024));
  return -1;
}

std::string package_path(const AppInfo* offer) {
  const char* file_name = plain_version_name(offer);
  return file_name ? paths().dl_dir + "/" + file_name : "";
}

bool download_link_allowed(const std::string& link) {
  return link.rfind("http://", 0) == 0 || link.rfind("https://", 0) == 0;
}

int prepare_download_dir() {
  const std::string& dir = paths().dl_dir;
  struct stat64 st;
  if (lstat64(dir.c_str(), &st) == 0) {
    bool good = S_ISDIR(st.st_mode) && st.st_uid == geteuid();
    // A directory of our own with the wrong mode is corrected and keeps its contents; a foreign
    // directory or another kind of entry is removed below.
    if (good && (st.st_mode & 07777) != 0700 && chmod(dir.c_str(), 0700) != 0) good = false;
    if (!good) {
      if (S_ISDIR(st.st_mode))
        remove_tree(dir.c_str());
      else
        unlink(dir.c_str());
    } else {
      return 0;
    }
  }
  // EEXIST is tolerated because whatever stands there is examined again next.
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return -1;
  if (lstat64(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() ||
      (st.st_mode & 07777) != 0700) {
    // A new directory can still have another mode: below a set-group-ID parent it may come out as
    // 02700, which chmod brings to 0700.
    if (lstat64(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() &&
        chmod(dir.c_str(), 0700) == 0)
      return 0;
    return -1;
  }
  return 0;
}

int create_package_file(const std::string& path) {
  struct stat64 st;
  if (lstat64(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    if (S_ISDIR(st.st_mode))
      remove_tree(path.c_str());
    else
      unlink(path.c_str());
  }
  // Truncation matters because success is judged by size: an earlier complete package would
  // otherwise pass for this transfer's. O_NOFOLLOW makes the open fail if a link appears after the
  // test above.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  close(fd);
  return 0;
}

namespace {

void download_body(AppInfo* rec) {
  const uint32_t run = rec->run_id.load();
  const WorkerCopy copy = copy_for_worker(rec);
  AppInfo* offer = copy.offer.get();
  const std::string& name = copy.name;
  const std::string& local_version = copy.local_version;
  if (offer == nullptr) {
    ZLOG(ZD_FUNCTION, 1, "no new version, exit download");
    int32_t expected = DOWNLOADING;
    rec->status.compare_exchange_strong(expected, NO_UPDATE_INFO);
    return;
  }
  offer->app_name = name;
  const std::string to_version = offer->version.value_or("");
  auto refuse = [&](int32_t status, const char* report) {
    {
      MutexLock lock(app_lock());
      if (rec->offer) rec->offer->upgrade_requested.store(0);
    }
    if (report) reportUpgradeResult(name, local_version, to_version, report);
    int32_t expected = DOWNLOADING;
    if (rec->run_id.load() == run) rec->status.compare_exchange_strong(expected, status);
  };
  if (!package_size_valid(offer->size)) {
    ZERR("invalid package size %lld of %s", static_cast<long long>(offer->size), name.c_str());
    return refuse(DOWNLOAD_FAILED, "download failed");
  }
  if (check_memory(offer) != 0) {
    zd_log_error("download_run", __LINE__, "havn't enough memory for download %s, size %lldk", name.c_str(),
                 static_cast<long long>(offer->size / 1024));
    return refuse(DOWNLOAD_FAILED, "no memory");
  }
  const std::string file = package_path(offer);
  if (file.empty() || !offer->link || !download_link_allowed(*offer->link)) {
    ZLOG(ZD_FUNCTION, 1, "no version name or download url, exit download");
    return refuse(NO_UPDATE_INFO, nullptr);
  }
  const std::string link = *offer->link;
  const bool use_wget = download_method() == 1;
  if (use_wget && settings_get(&DaemonSettings::platform) != "TAVR") pin_download_host(link);

  pid_t pid = -1;
  if (prepare_download_dir() != 0 || create_package_file(file) != 0) {
    ZERR("cannot prepare %s", file.c_str());
  } else {
    pid = start_transfer(use_wget, link, file, offer->size);
  }
  for (int count = 0; pid > 0; ++count) {
    int st = 0;
    if (waitpid(pid, &st, WNOHANG) == pid) {
      ZLOG(ZD_FUNCTION, 1, "process %d download %s finish", static_cast<int>(pid), file.c_str());
      break;
    }
    if (rec->status.load() != DOWNLOADING || rec->run_id.load() != run) {
      kill(pid, SIGKILL);
      wait_child(pid);
      ZLOG(ZD_FUNCTION, 1, "process %d download %s canceled", static_cast<int>(pid), file.c_str());
      // The partial file would hold RAM until a later download of that name. No other download
      // of the record starts before this thread ends (download_active).
      unlink(file.c_str());
      return;
    }
    if (count > kDownloadPolls) {
      kill(pid, SIGKILL);
      wait_child(pid);
      ZLOG(ZD_FUNCTION, 1, "process %d download %s timeout", static_cast<int>(pid), file.c_str());
      break;
    }
    usleep(kDownloadPollMs * 1000);
  }

  int32_t status;
  struct stat64 st;
  if (lstat64(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    ZLOG(ZD_FUNCTION, 1, "download %s failed", file.c_str());
    reportUpgradeResult(name, local_version, to_version, "download failed");
    status = DOWNLOAD_FAILED;
  } else {
    ZLOG(ZD_FUNCTION, 1, "download_run %s st_size:%lld, size:%lld", name.c_str(), static_cast<long long>(st.st_size),
         static_cast<long long>(offer->size));
    if (static_cast<int64_t>(st.st_size) == offer->size) {
      status = DOWNLOADED;
    } else {
      ZLOG(ZD_FUNCTION, 1, "download %s failed, size %lld(%lld)", file.c_str(), static_cast<long long>(offer->size),
           static_cast<long long>(st.st_size));
      reportUpgradeResult(name, local_version, to_version, "download failed");
      status = DOWNLOAD_FAILED;
    }
  }
  if (status == DOWNLOAD_FAILED) {
    count_download_failure();
    unlink(file.c_str());
  }
  ZLOG(ZD_FUNCTION, 7, "download_run thread for %s exit, status %d", name.c_str(), status);
  // The last touch of the record: a stop that came while the result was checked wins, and its
  // file goes as a stopped transfer's does.
  int32_t expected = DOWNLOADING;
  if (rec->run_id.load() != run || !rec->status.compare_exchange_strong(expected, status)) unlink(file.c_str());
}

}  // namespace

void* download_run(void* arg) {
  // Detached, so its resources are released at its end without a join.
  pthread_detach(pthread_self());
  AppInfo* rec = static_cast<AppInfo*>(arg);
  // Set and cleared around download_body, so each of its early returns clears the flag too.
  rec->download_active.store(1);
  download_body(rec);
  rec->download_active.store(0);  // the thread's last touch of the record
  return nullptr;
}
