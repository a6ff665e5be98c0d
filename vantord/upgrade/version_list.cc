// SPDX-License-Identifier: MIT
#include "vantord/upgrade/version_list.h"

#include <json-c/json.h>

#include <cstring>
#include <memory>
#include <optional>

#include "vantord/core/child_process.h"
#include "vantord/core/file_replace.h"
#include "vantord/core/owners.h"
#include "vantord/core/paths.h"
#include "vantord/core/settings/settings.h"
#include "vantord/core/zd_log/zd_log.h"
#include "vantord/device/agent_channel.h"
#include "vantord/device/versions_dir.h"
#include "vantord/upgrade/app_info.h"

namespace {

constexpr int kProbeTimeoutMs = 5000;
constexpr size_t kProbeOutputMax = 4096;
constexpr size_t kAgentVersionMax = 15;
constexpr size_t kKeepProbeMax = 127;
constexpr size_t kVersionsTextMax = 2047;
constexpr const char* kKeepAliveAgentVersion = "1.0.25";

// An absent text leaves the key out altogether, while an empty one is written as "", so the two
// stay distinct in the JSON.
void add_text(json_object* o, const char* key, const OptText& t) {
  if (t) json_object_object_add(o, key, json_object_new_string_len(t->data(), static_cast<int>(t->size())));
}

// json-c owns the text it returns, so it is copied into a std::string that outlives the object.
std::string plain(json_object* o) { return json_object_to_json_string_ext(o, JSON_C_TO_STRING_PLAIN); }

// The lines of `text` as `sed -n 's/.*version //p'` prints them: what follows the last
// "version " of each line that holds one.
std::string after_version(const std::string& text) {
  std::string out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    size_t v = line.rfind("version ");
    // 8 is the length of "version ": "nimbard version 1.0.25" yields "1.0.25" plus a newline. A
    // last line without a newline gets one too.
    if (v != std::string::npos) out += line.substr(v + 8) + "\n";
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  return out;
}

// The lines of `text` that hold `word`, as grep prints them.
std::string lines_with(const std::string& text, const char* word) {
  std::string out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    if (line.find(word) != std::string::npos) out += line + "\n";
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  return out;
}

}  // namespace

int loadLocalVersion() {
  const std::string& path = paths().version_list;
  JsonPtr list(json_object_from_file(path.c_str()));
  if (!list) {
    zd_log_error("loadLocalVersion", __LINE__, "parse local version list faild, file not exist or isn't json format");
    return UPGRADE_BAD_JSON;
  }
  if (!json_object_is_type(list.get(), json_type_array)) {
    zd_log_error("loadLocalVersion", __LINE__, "invalid local version list");
    return UPGRADE_LIST_NOT_ARRAY;
  }
  const size_t n = json_object_array_length(list.get());
  if (n == 0) {
    ZLOG(ZD_FUNCTION, 1, "local version list is empty");
    return UPGRADE_LIST_EMPTY;
  }
  for (size_t i = 0; i < n; ++i) {
    json_object* e = json_object_array_get_idx(list.get(), i);
    if (e == nullptr) continue;
    AppInfoPtr rec(new AppInfo);
    if (parseAppInfoJsonObj(e, rec.get(), true) != 0) {
      zd_log_error("loadLocalVersion", __LINE__, "parse local app info error");
      continue;
    }
    app_list_append(rec.release());
  }
  return 0;
}

std::string getNimbardVersion() {
  std::string out;
  if (run_capture(paths().nimbard_bin, {"--version"}, &out, kProbeOutputMax, kProbeTimeoutMs) != 0) return "";
  // The cut comes before the newline is removed: "1.0.25" and its newline are 7 characters and
  // lose the newline below, while a 15-character version has already lost it to the cut.
  std::string v = after_version(out).substr(0, kAgentVersionMax);
  if (v.size() > 1 && v.back() == '\n') v.pop_back();
  return v;
}

bool keldrinSupportsKeep() {
  std::string out;
  if (run_capture(paths().keldrin_bin, {"--version"}, &out, kProbeOutputMax, kProbeTimeoutMs) != 0) return false;
  // A matching line gives at least "enable" and a newline, so more than one character means a
  // match; the cut cannot change the answer.
  return lines_with(out, "enable").substr(0, kKeepProbeMax).size() > 1;
}

std::atomic<uint8_t> g_agent_keep_supported{0};
std::atomic<uint8_t> g_safety_keep_supported{0};

static int write_list_file();

void dumpLocalVersion() {
  const std::string agent = getNimbardVersion();
  const bool keep = !agent.empty() && versionNumber(agent.c_str()) >= versionNumber(kKeepAliveAgentVersion);
  if (keep) g_agent_keep_supported.store(1);
  ZLOG(ZD_FUNCTION, 1, "nimbard version %s, %s keep alive", agent.c_str(), keep ? "support" : "not support");
  if (keldrinSupportsKeep()) {
    g_safety_keep_supported.store(1);
    ZLOG(ZD_FUNCTION, 1, "keldrin support keep alive");
  }
  const std::string own = settings_get(&DaemonSettings::version);
  bool have_own = false, have_agent = false, file_behind = false;
  {
    MutexLock lock(app_lock());
    AppInfo* head = app_list_head();
    for (AppInfo* r = head->next; r != head; r = r->next) {
      if (!app_named(r)) continue;
      const std::optional<std::string> listed = r->version;
      if (*r->app_name == "vantord") {
        r->version = own;
        have_own = true;
      } else if (*r->app_name == "nimbard") {
        if (!agent.empty()) r->version = agent;
        have_agent = true;
      }
      file_behind = file_behind || r->version != listed;
      ZLOG(ZD_FUNCTION, 1, "LocalVersion Info %s, %s, %s", r->app_name->c_str(),
           r->version_name ? r->version_name->c_str() : "(null)", r->version ? r->version->c_str() : "(null)");
    }
  }
  if (!have_own) addVersionToLocal("vantord", own.c_str());
  if (!have_agent && !agent.empty()) addVersionToLocal("nimbard", agent.c_str());
  // An install that a power cut ended after the program was in place but before the list file
  // was written leaves the file naming the old version: it is brought to the running one.
  if (file_behind) write_list_file();
  publishVersionList(false);
}

// The named records as a JSON array: "app_name" and "version", or with `full` the list file's
// "app_name", "version_name", "version", "rel_info".
static std::string records_json(bool full) {
  JsonPtr arr(json_object_new_array());
  MutexLock lock(app_lock());
  AppInfo* head = app_list_head();
  for (AppInfo* r = head->next; r != head; r = r->next) {
    if (!app_named(r)) continue;
    json_object* o = json_object_new_object();
    add_text(o, "app_name", r->app_name);
    if (full) add_text(o, "version_name", r->version_name);
    add_text(o, "version", r->version);
    if (full) add_text(o, "rel_info", r->rel_info);
    json_object_array_add(arr.get(), o);
  }
  return plain(arr.get());
}

std::string installed_versions_json() { return records_json(false); }

// The list file, replaced crash-safely by the named records: 0 or -1.
static int write_list_file() {
  const std::string text = records_json(true);
  const std::string& path = paths().version_list;
  int rc = replace_file(path.c_str(), text, 0644);
  if (rc != 0)
    ZERR("write version list to local file %s failed", path.c_str());
  else
    zd_log(ZD_FUNCTION, 1, "dumpVersionToFile", __LINE__, "write version list to local file %s", path.c_str());
  return rc;
}

void publishVersionList(bool send_to_agent) {
  const std::string json = installed_versions_json();
  std::string lines;
  {
    MutexLock lock(app_lock());
    AppInfo* head = app_list_head();
    for (AppInfo* r = head->next; r != head; r = r->next)
      if (app_named(r)) lines += *r->app_name + ":" + r->version.value_or("") + "\n";
  }
  if (lines.size() > kVersionsTextMax) lines.resize(kVersionsTextMax);
  daemon_setenv("cloud_version", json.c_str());
  if (send_to_agent) sendToNimbard(json.c_str());
  write_versions(lines.c_str());
}

int dumpVersionToFile() {
  int rc = write_list_file();
  publishVersionList(true);
  return rc;
}
