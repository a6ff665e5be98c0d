// SPDX-License-Identifier: MIT
#include "vantord/upgrade/install_script.h"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "vantord/core/child_process.h"
#include "vantord/core/file_replace.h"
#include "vantord/core/paths.h"
#include "vantord/core/settings/settings.h"
#include "vantord/core/zd_log/zd_log.h"

namespace {

// Everything below refers to the root only through $R. The tools may be GNU's or BusyBox's, so
// only options both know are used (tar -o: owners are not restored). The package is unpacked by
// tar's own rules (leading "/" and "../" dropped, links that point outside made last); then the
// work directory is made private again whatever mode a "." member gave it, result files and a
// tmpCloudPkg link that the package brought along are not written or entered through. The
// package states no unpacked size: tar's listing gives it, and a package that would not fit in
// the work directory's file system (RAM on the appliance), or that tar fails to unpack whole,
// never reaches its installer (up_stat "*", up_msg the reason, the package and its pieces gone).
// /tmp is anyone's: the web pages go only into a web directory of this user that is no link
// (made here when missing), and the bzip2 form is unpacked through a pipe, with no file of its
// own in /tmp.
constexpr const char kScriptBody[] = R"SH(UP="$R/tmp/up_cloud"
if [ "$1" = "untar_web" ]; then
  W="$R/tmp/web"
  if [ -f "$R/var/bin/cloud_web.tar.gz" ] || [ -f "$R/var/bin/cloud_web.tar.bz2" ]; then
    [ -e "$W" ] || [ -L "$W" ] || mkdir -m 755 -- "$W" 2>/dev/null
  fi
  if [ -L "$W" ] || { [ -e "$W" ] && [ ! -O "$W" ]; }; then
    echo "web pages not unpacked: $W is a link or another user's"
    exit 1
  fi
  if [ -f "$R/var/bin/cloud_web.tar.gz" ]; then
    tar -xzf "$R/var/bin/cloud_web.tar.gz" -C "$R/tmp" 2>/dev/null
  elif [ -f "$R/var/bin/cloud_web.tar.bz2" ]; then
    bunzip2 -c "$R/var/bin/cloud_web.tar.bz2" | tar -xf - -C "$R/tmp" 2>/dev/null
  fi
  if [ -f "$R/tmp/web/cloud/index.htm" ] && [ "$2" != "TAVR" ]; then
    n=$(grep -c login_web.htm "$R/tmp/web/index.htm" 2>/dev/null)
    if [ "${n:-0}" -lt 2 ]; then
      cp "$R/tmp/web/cloud/index.htm" "$R/tmp/web/index.htm"
      js="$R/tmp/web/js/load_r.js"
      if grep -q static/web/pl2q "$js" 2>/dev/null; then
        cp "$R/tmp/web/cloud/load_r.pl2q.js" "$js"
      elif grep -q static/web/kx50 "$js" 2>/dev/null; then
        cp "$R/tmp/web/cloud/load_r.kx50.js" "$js"
      elif grep -q static/web/tavr3k "$js" 2>/dev/null; then
        cp "$R/tmp/web/cloud/load_r.tavr3k.js" "$js"
      fi
    fi
  fi
  exit 0
fi
if [ -z "$1" ]; then
  echo "miss param for run cloud_install.sh"
  exit 0
fi
# A package that cannot be unpacked whole: none of it is kept, no installer runs, the package
# goes and the result files tell why.
refuse() {
  cd -- "$R/tmp" || exit 1
  rm -rf -- "$UP"
  rm -f -- "$1"
  mkdir -m 700 -- "$UP" || exit 1
  printf '*' > "$UP/up_stat"
  echo "$2" > "$UP/up_msg"
  exit 0
}
rm -rf -- "$UP"
if ! mkdir -m 700 -- "$UP"; then
  exit 1
fi
if ! cd -- "$UP"; then
  exit 1
fi
# The unpacked size from tar's listing (its third field is the size in GNU's and BusyBox's
# form), each member in whole 4 KiB blocks, against the space free where it is unpacked. A file
# system of no stated size (ramfs) has no limit to check.
if ! list=$(tar -tvzf "$1" 2>/dev/null); then
  refuse "$1" "upcompress $1 fail"
fi
need=$(printf '%s\n' "$list" | {
  n=0
  while read -r mode owner size rest; do
    case "$size" in
      ''|*[!0-9]*) size=0 ;;
    esac
    if [ ${#size} -gt 15 ]; then
      size=999999999999999
    fi
    n=$((n + (size + 4095) / 4096 * 4))
  done
  echo "$n"
})
free=$(df -Pk . 2>/dev/null | {
  read -r head
  read -r fs blocks used avail rest
  if [ "$blocks" != 0 ]; then
    echo "$avail"
  fi
})
case "$free" in
  ''|*[!0-9]*) ;;
  *) if [ "$need" -gt "$free" ]; then
       refuse "$1" "no memory to unpack $1, need ${need}k, free ${free}k"
     fi ;;
esac
if ! tar -xzof "$1" 2>/dev/null; then
  refuse "$1" "upcompress $1 fail"
fi
chmod 700 .
rm -rf -- up_stat up_msg
if [ -f install.sh ]; then
  ./install.sh >/dev/null 2>&1
elif [ -f tmpCloudPkg/install.sh ] && [ ! -L tmpCloudPkg ]; then
  (cd tmpCloudPkg && ./install.sh >/dev/null 2>&1)
  rm -rf -- "$UP/tmpCloudPkg"
else
  printf '*' > "$UP/up_stat"
  echo "upcompress $1 fail" > "$UP/up_msg"
fi
rm -f -- "$1"
)SH";

std::atomic<long long> g_install_limit_ms{0};
std::atomic<long long> g_untar_limit_ms{0};

bool safe_root(const std::string& root) {
  for (char c : root)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || std::strchr("/._-", c)))
      return false;
  return true;
}

}  // namespace

std::string install_script_text(const std::string& root) {
  if (!safe_root(root)) return "";
  return "#!/bin/sh\nR='" + root + "'\n" + kScriptBody;
}

int generateInstallShell(const char* path) {
  const std::string text = install_script_text(paths().root);
  if (text.empty()) {
    zd_log_error("generateInstallShell", __LINE__, "create file %s error: %s", path, "root not usable in a script");
    return -1;
  }
  if (replace_file(path, text, 0755) != 0 || chmod(path, 0755) != 0) {
    zd_log_error("generateInstallShell", __LINE__, "create file %s error: %s", path, std::strerror(errno));
    return -1;
  }
  return 0;
}

long long install_run_limit_ms() {
  long long ms = g_install_limit_ms.load();
  return ms > 0 ? ms : kInstallRunLimitSeconds * 1000LL;
}

long long untar_web_limit_ms() {
  long long ms = g_untar_limit_ms.load();
  return ms > 0 ? ms : kUntarWebLimitSeconds * 1000LL;
}

void install_script_set_limits_for_test(long long install_ms, long long untar_ms) {
  g_install_limit_ms.store(install_ms);
  g_untar_limit_ms.store(untar_ms);
}

void install_script_startup() {
  const std::string& script = paths().install_script;
  if (generateInstallShell(script.c_str()) != 0) return;
  ChildSpec spec;
  spec.exe = script;
  spec.args = {"untar_web"};
  if (settings_get(&DaemonSettings::platform) == "TAVR") spec.args.push_back("TAVR");
  spec.stdout_fd = 1;
  spec.own_group = true;  // a hung tar or grep goes with the script
  pid_t pid = start_child(spec);
  if (pid <= 0) return;
  ChildEnd end;
  wait_child_bounded(pid, untar_web_limit_ms(), true, nullptr, &end);
  if (end == CHILD_TIMED_OUT)
    ZERR("%s untar_web did not end within %lld ms, killed", script.c_str(), untar_web_limit_ms());
}
