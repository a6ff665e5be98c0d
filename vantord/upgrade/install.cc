#include "vantord/upgrade/install.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "vantord/core/paths.h"
#include "vantord/core/zd_log/zd_log.h"
#include "vantord/core/settings/key_signatures.h"
#include "vantord/upgrade/app_info.h"
#include "vantord/core/child_process.h"
#include "vantord/upgrade/install_script.h"
#include "vantord/upgrade/report.h"
#include "vantord/upgrade/upgrade_state.h"
#include "vantord/upgrade/version_list.h"

namespace {

constexpr off_t kStatSuccess = 10;
constexpr off_t kStatOther = 2;

// How one run of the install script ended.
enum class RunEnd { ran, not_run, timed_out, cancelled };

// The install work directory, opened without following a link, when it is the one the script
// made: a directory of this process's user with mode 0700, which no other user can have put
// anything in. -1 otherwise (logged when something else stands there).
int open_work_dir() {
  int fd = open(paths().up_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ENOENT) ZERR("install work directory %s not usable: %s", paths().up_dir.c_str(), std::strerror(errno));
    return -1;
  }
  struct stat64 st;
  if (fstat64(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 07777) != 0700) {
    ZERR("install work directory %s is not the install script's own, its result is ignored", paths().up_dir.c_str());
    close(fd);
    return -1;
  }
  return fd;
}

// A result file in the work directory, opened without following a link: a regular file only.
int open_result(int dir_fd, const char* name, struct stat64* st) {
  int fd = openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  if (fstat64(fd, st) != 0 || !S_ISREG(st->st_mode)) {
    close(fd);
    return -1;
  }
  return fd;
}

// Removes the result files of an earlier run, so that only this run's can be read.
void remove_results() {
  int dir = open(paths().up_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) return;
  unlinkat(dir, "up_stat", 0);
  unlinkat(dir, "up_msg", 0);
  close(dir);
}

// Runs the install script on the package in a process group of its own, for at most
// install_run_limit_ms(); a stop or the time limit kills the whole group. *status is the wait
// status of a run that ended.
RunEnd run_install_script(const std::string& package, AppInfo* rec, int* status) {
  *status = -1;
  if (rec->cancel_install.load() != 0) return RunEnd::cancelled;
  remove_results();
  ChildSpec spec;
  spec.exe = paths().install_script;
  spec.args = {package};
  spec.own_group = true;
  pid_t pid = start_child(spec);
  if (pid < 0) {
    ZERR("cannot run %s: %s", spec.exe.c_str(), std::strerror(errno));
    return RunEnd::not_run;
  }
  ChildEnd end;
  *status = wait_child_bounded(pid, install_run_limit_ms(), true, [rec] { return rec->cancel_install.load() != 0; }, &end);
  if (end == ChildEnd::cancelled) return RunEnd::cancelled;
  if (end == ChildEnd::timed_out) {
    ZERR("%s %s did not end within %lld ms, killed", spec.exe.c_str(), package.c_str(), install_run_limit_ms());
    return RunEnd::timed_out;
  }
  return RunEnd::ran;
}

// Moves the record on from `from`, unless a stop has moved it meanwhile.
void move_status(AppInfo* rec, int32_t from, int32_t to) { rec->status.compare_exchange_strong(from, to); }

}  // namespace

bool package_signature_ok(const std::string& path, const std::string& version, const std::string& signature) {
  char computed[kSignatureTextSize] = {};
  if (file_signature(path.c_str(), version.c_str(), computed, sizeof computed) != 0) return false;
  return signature_equal(computed, signature.c_str());
}

void readUpgradeMessage(char* buf) {
  buf[0] = '\0';
  int dir = open_work_dir();
  if (dir < 0) return;
  struct stat64 st;
  int fd = open_result(dir, "up_msg", &st);
  close(dir);
  if (fd < 0) return;
  size_t used = 0;
  for (ssize_t n; used < kUpgradeMessageSize - 1 && (n = read(fd, buf + used, kUpgradeMessageSize - 1 - used)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    used += static_cast<size_t>(n);
  }
  close(fd);
  buf[used] = '\0';
  buf[std::strcspn(buf, "\r\n")] = '\0';
}

void* upgrade_process(void* arg) {
  pthread_detach(pthread_self());
  AppInfo* rec = static_cast<AppInfo*>(arg);
  const WorkerCopy copy = copy_for_worker(rec);
  const AppInfo* offer = copy.offer.get();
  const std::string& name = copy.name;
  const std::string& local_version = copy.local_version;
  auto finish = [&]() {
    rec->cancel_install.store(0);
    install_busy.store(0);
    return nullptr;
  };
  if (offer == nullptr) {
    ZLOG(ZD_FUNCTION, 1, "no new version, exit upgrade");
    return finish();
  }
  const std::string to_version = offer->version.value_or("");
  const char* file_name = plain_version_name(offer);
  const std::string package = file_name ? paths().dl_dir + "/" + file_name : "";
  struct stat64 st;
  if (package.empty() || lstat64(package.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    ZLOG(ZD_FUNCTION, 1, "file not found, exit upgrade");
    move_status(rec, DOWNLOADED, INSTALL_FAILED);
    return finish();
  }
  int32_t expected = DOWNLOADED;
  if (!rec->status.compare_exchange_strong(expected, INSTALLING)) return finish();  // stopped before it began
  if (!offer->signature || offer->signature->empty()) {
    ZLOG(ZD_FUNCTION, 1, "%s version info havn't signature, refuse upgrade.", name.c_str());
    unlink(package.c_str());
    move_status(rec, INSTALLING, NO_SIGNATURE);
    reportUpgradeResult(name, local_version, to_version, "not found signature");
    return finish();
  }
  if (!package_signature_ok(package, to_version, *offer->signature)) {
    ZLOG(ZD_FUNCTION, 1, "%s version signature not match, refuse upgrade.", name.c_str());
    unlink(package.c_str());
    move_status(rec, INSTALLING, BAD_SIGNATURE);
    reportUpgradeResult(name, local_version, to_version, "signature not match");
    return finish();
  }

  const std::string command = paths().install_script + " " + package;
  int status = -1;
  RunEnd end = run_install_script(package, rec, &status);
  // A script that failed or could not be started is written again and run once more; one that
  // hung is not.
  if ((end == RunEnd::ran && status != 0) || end == RunEnd::not_run) {
    if (generateInstallShell(paths().install_script.c_str()) != 0) {
      end = RunEnd::not_run;
    } else {
      ZLOG(ZD_FUNCTION, 1, "command:%s fail with %d, try again!", command.c_str(), status);
      end = run_install_script(package, rec, &status);
    }
  }
  if (end == RunEnd::cancelled) {
    ZLOG(ZD_FUNCTION, 1, "install of %s cancelled", name.c_str());
    return finish();
  }
  ZLOG(ZD_FUNCTION, 7, "%d command:%s ,return %d", static_cast<int>(getpid()), command.c_str(), status);
  // The script deletes the package at its end; one that never got there leaves it to the thread.
  if (end != RunEnd::ran) unlink(package.c_str());

  // Only a run that ended by itself has a result, and only in the work directory it made.
  int32_t result;
  char message[kUpgradeMessageSize] = {};
  off_t stat_size = -1;
  int dir = end == RunEnd::ran ? open_work_dir() : -1;
  int stat_fd = dir >= 0 ? open_result(dir, "up_stat", &st) : -1;
  if (dir >= 0) close(dir);
  if (stat_fd >= 0) close(stat_fd);
  if (stat_fd < 0) {
    reportUpgradeResult(name, local_version, to_version, "fail");
    result = INSTALL_FAILED;
  } else {
    stat_size = st.st_size;
    if (stat_size == kStatSuccess) {
      result = INSTALLED;
      reportUpgradeResult(name, local_version, to_version, "ok");
    } else {
      readUpgradeMessage(message);
      reportUpgradeResult(name, local_version, to_version, message);
      result = stat_size == kStatOther ? INSTALL_OTHER : INSTALL_FAILED;
    }
  }
  ZLOG(ZD_FUNCTION, 1, "%s upgrade result %lld(%s)", name.c_str(), static_cast<long long>(stat_size), message);
  if (result == INSTALLED) {
    {
      std::lock_guard<std::mutex> lock(app_lock());
      // From the copy this install verified, not whatever offer the record holds by now.
      rec->version_name = offer->version_name;
      rec->version = offer->version;
    }
    dumpVersionToFile();
  }
  move_status(rec, INSTALLING, result);  // a stop that came meanwhile keeps its status 0
  return finish();
}
