#include "vantord/upgrade/install.h"

#include <pthread.h>
#include <cerrno>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>

#include "vantord/core/paths.h"
#include "vantord/core/zd_log/zd_log.h"
#include "vantord/digest/signature.h"
#include "vantord/upgrade/app_info.h"
#include "vantord/core/child_process.h"
#include "vantord/upgrade/install_script.h"
#include "vantord/upgrade/report.h"
#include "vantord/upgrade/upgrade_state.h"
#include "vantord/upgrade/version_list.h"

namespace {

constexpr int kScriptPollMs = 50;
constexpr off_t kStatSuccess = 10;
constexpr off_t kStatOther = 2;

// Runs the install script on the package in a process group of its own. Its wait status, or
// -1 when it could not be started; with `cancelled` set when a stop ended the whole group.
int run_install_script(const std::string& package, AppInfo* rec, bool* cancelled) {
  if (rec->cancel_install.load() != 0) {
    *cancelled = true;
    return -1;
  }
  ChildSpec spec;
  spec.exe = paths().install_script;
  spec.args = {package};
  spec.own_group = true;
  pid_t pid = start_child(spec);
  if (pid < 0) return -1;
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return status;
    if (r < 0 && errno != EINTR) return -1;
    if (rec->cancel_install.load() != 0) {
      kill(-pid, SIGKILL);
      wait_child(pid);
      *cancelled = true;
      return -1;
    }
    usleep(kScriptPollMs * 1000);
  }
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
  FILE* f = std::fopen(paths().up_msg.c_str(), "re");
  if (f == nullptr) return;
  if (std::fgets(buf, static_cast<int>(kUpgradeMessageSize), f) == nullptr) buf[0] = '\0';
  std::fclose(f);
  buf[std::strcspn(buf, "\r\n")] = '\0';
}

void* upgrade_process(void* arg) {
  pthread_detach(pthread_self());
  AppInfo* rec = static_cast<AppInfo*>(arg);
  WorkerCopy copy = copy_for_worker(rec);
  AppInfo* offer = copy.offer;
  const std::string& name = copy.name;
  const std::string& local_version = copy.local_version;
  auto finish = [&]() {
    freeAppInfo(offer);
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
  bool cancelled = false;
  int status = run_install_script(package, rec, &cancelled);
  if (!cancelled && status != 0) {
    generateInstallShell(paths().install_script.c_str());
    ZLOG(ZD_FUNCTION, 1, "command:%s fail with %d, try again!", command.c_str(), status);
    status = run_install_script(package, rec, &cancelled);
  }
  if (cancelled) {
    ZLOG(ZD_FUNCTION, 1, "install of %s cancelled", name.c_str());
    return finish();
  }
  ZLOG(ZD_FUNCTION, 7, "%d command:%s ,return %d", static_cast<int>(getpid()), command.c_str(), status);

  int32_t result;
  char message[kUpgradeMessageSize] = {};
  off_t stat_size = -1;
  if (lstat64(paths().up_stat.c_str(), &st) != 0) {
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
