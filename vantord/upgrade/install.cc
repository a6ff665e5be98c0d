// SPDX-License-Identifier: MIT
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

#include "vantord/core/child_process.h"
#include "vantord/core/file_replace.h"
#include "vantord/core/owners.h"
#include "vantord/core/paths.h"
#include "vantord/core/settings/key_signatures.h"
#include "vantord/core/zd_log/zd_log.h"
#include "vantord/upgrade/app_info.h"
#include "vantord/upgrade/download.h"
#include "vantord/upgrade/install_script.h"
#include "vantord/upgrade/report.h"
#include "vantord/upgrade/upgrade_state.h"
#include "vantord/upgrade/version_list.h"

namespace {

constexpr off_t kStatSuccess = 10;
constexpr off_t kStatOther = 2;

// How one run of the install script ended.
enum RunEnd : int { RUN_RAN, RUN_NOT_RUN, RUN_TIMED_OUT, RUN_CANCELLED };

// The install work directory, opened without following a link, when it is the one the script
// made: a directory of this process's user with mode 0700, which no other user can have put
// anything in. -1 otherwise (logged when something else stands there).
UniqueFd open_work_dir() {
  UniqueFd fd(open(paths().up_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    if (errno != ENOENT) ZERR("install work directory %s not usable: %s", paths().up_dir.c_str(), std::strerror(errno));
    return fd;
  }
  struct stat64 st;
  if (fstat64(fd.get(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 07777) != 0700) {
    ZERR("install work directory %s is not the install script's own, its result is ignored", paths().up_dir.c_str());
    return UniqueFd();
  }
  return fd;
}

// A result file in the work directory, opened without following a link: a regular file only.
UniqueFd open_result(const UniqueFd& dir, const char* name, struct stat64* st) {
  if (!dir) return UniqueFd();
  UniqueFd fd(openat(dir.get(), name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd && (fstat64(fd.get(), st) != 0 || !S_ISREG(st->st_mode))) return UniqueFd();
  return fd;
}

// Removes the result files of an earlier run, so that only this run's can be read.
void remove_results() {
  const UniqueFd dir(open(paths().up_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return;
  unlinkat(dir.get(), "up_stat", 0);
  unlinkat(dir.get(), "up_msg", 0);
}

// Runs the install script on the package in a process group of its own, for at most
// install_run_limit_ms(); a stop or the time limit kills the whole group. *status is the wait
// status of a run that ended.
RunEnd run_install_script(const std::string& package, AppInfo* rec, int* status) {
  *status = -1;
  if (rec->cancel_install.load() != 0) return RUN_CANCELLED;
  remove_results();
  ChildSpec spec;
  spec.exe = paths().install_script;
  spec.args = {package};
  spec.own_group = true;
  pid_t pid = start_child(spec);
  if (pid < 0) {
    ZERR("cannot run %s: %s", spec.exe.c_str(), std::strerror(errno));
    return RUN_NOT_RUN;
  }
  ChildEnd end;
  *status = wait_child_bounded(
      pid, install_run_limit_ms(), true, [rec] { return rec->cancel_install.load() != 0; }, &end);
  if (end == CHILD_CANCELLED) return RUN_CANCELLED;
  if (end == CHILD_TIMED_OUT) {
    ZERR("%s %s did not end within %lld ms, killed", spec.exe.c_str(), package.c_str(), install_run_limit_ms());
    return RUN_TIMED_OUT;
  }
  return RUN_RAN;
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
  struct stat64 st;
  const UniqueFd fd = open_result(open_work_dir(), "up_msg", &st);
  if (!fd) return;
  size_t used = 0;
  for (ssize_t n;
       used < kUpgradeMessageSize - 1 && (n = read(fd.get(), buf + used, kUpgradeMessageSize - 1 - used)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    used += static_cast<size_t>(n);
  }
  buf[used] = '\0';
  buf[std::strcspn(buf, "\r\n")] = '\0';
}

namespace {

// The install record: "NAME\nFROM\nTO\n", written crash-safely. Texts with a line break are
// not recorded (no plug-in name or version has one).
void record_install(const std::string& name, const std::string& from, const std::string& to) {
  if ((name + from + to).find_first_of("\r\n") != std::string::npos) return;
  if (replace_file(paths().install_record.c_str(), name + "\n" + from + "\n" + to + "\n", 0600) != 0)
    ZERR("cannot record the install of %s", name.c_str());
}

void clear_install_record() { unlink(paths().install_record.c_str()); }

}  // namespace

bool report_interrupted_install() {
  std::string text;
  if (read_whole_file(paths().install_record.c_str(), &text) != 0) return false;
  clear_install_record();
  std::string field[3];
  size_t at = 0;
  for (std::string& f : field) {
    const size_t end = text.find('\n', at);
    if (end == std::string::npos) return false;  // cut short: nothing to tell
    f = text.substr(at, end - at);
    at = end + 1;
  }
  bool runs_target = false;
  {
    MutexLock lock(app_lock());
    const AppInfo* rec = find_app(field[0].c_str());
    runs_target = rec != nullptr && rec->version && *rec->version == field[2];
  }
  ZLOG(ZD_FUNCTION, 1, "install of %s %s -> %s was interrupted, %s", field[0].c_str(), field[1].c_str(),
       field[2].c_str(), runs_target ? "it runs: report it" : "it does not run: installed again later");
  if (runs_target) reportUpgradeResult(field[0], field[1], field[2], "ok");
  return runs_target;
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
    rec->install_active.store(0);  // the thread's last touch of the record
    install_busy.store(0);
    return nullptr;
  };
  if (offer == nullptr) {
    ZLOG(ZD_FUNCTION, 1, "no new version, exit upgrade");
    return finish();
  }
  const std::string to_version = offer->version.value_or("");
  const std::string package = package_path(offer);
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
  // Until its result is reported, the install is on record: a cut that comes meanwhile is told
  // at the next start.
  record_install(name, local_version, to_version);
  RunEnd end = run_install_script(package, rec, &status);
  // A script that failed or could not be started is written again and run once more; one that
  // hung is not.
  if ((end == RUN_RAN && status != 0) || end == RUN_NOT_RUN) {
    if (generateInstallShell(paths().install_script.c_str()) != 0) {
      end = RUN_NOT_RUN;
    } else {
      ZLOG(ZD_FUNCTION, 1, "command:%s fail with %d, try again!", command.c_str(), status);
      end = run_install_script(package, rec, &status);
    }
  }
  if (end == RUN_CANCELLED) {
    // The killed script never got to delete the package. No download of the record starts
    // before this thread ends (install_active).
    unlink(package.c_str());
    clear_install_record();
    ZLOG(ZD_FUNCTION, 1, "install of %s cancelled", name.c_str());
    return finish();
  }
  ZLOG(ZD_FUNCTION, 7, "%d command:%s ,return %d", static_cast<int>(getpid()), command.c_str(), status);
  // The script deletes the package at its end; one that never got there leaves it to the thread.
  if (end != RUN_RAN) unlink(package.c_str());

  // Only a run that ended by itself has a result, and only in the work directory it made.
  int32_t result;
  char message[kUpgradeMessageSize] = {};
  off_t stat_size = -1;
  const bool have_result = end == RUN_RAN && open_result(open_work_dir(), "up_stat", &st);
  if (!have_result) {
    reportUpgradeResult(name, local_version, to_version, "fail");
    result = INSTALL_FAILED;
  } else {
    stat_size = st.st_size;
    if (stat_size == kStatSuccess) {
      result = INSTALLED;
      // What the installer wrote reaches the medium before the cloud hears "ok".
      sync();
      reportUpgradeResult(name, local_version, to_version, "ok");
    } else {
      readUpgradeMessage(message);
      reportUpgradeResult(name, local_version, to_version, message);
      result = stat_size == kStatOther ? INSTALL_OTHER : INSTALL_FAILED;
    }
  }
  clear_install_record();
  ZLOG(ZD_FUNCTION, 1, "%s upgrade result %lld(%s)", name.c_str(), static_cast<long long>(stat_size), message);
  if (result == INSTALLED) {
    {
      MutexLock lock(app_lock());
      // From the copy this install verified, not whatever offer the record holds by now.
      adoptOfferVersion(rec, *offer);
    }
    dumpVersionToFile();
  }
  move_status(rec, INSTALLING, result);  // a stop that came meanwhile keeps its status 0
  return finish();
}
