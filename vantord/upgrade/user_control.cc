// SPDX-License-Identifier: MIT
#include "vantord/upgrade/user_control.h"

#include <json-c/json.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "vantord/core/owners.h"
#include "vantord/core/zd_log/zd_log.h"
#include "vantord/upgrade/app_info.h"
#include "vantord/upgrade/download.h"

namespace {

constexpr size_t kFirstNoteLimit = 512;

// One status object per named record; notes cut to `limit` bytes (0: whole), or all "null".
std::vector<std::string> status_objects(size_t limit, bool null_notes) {
  std::vector<std::string> out;
  MutexLock lock(app_lock());
  AppInfo* head = app_list_head();
  for (AppInfo* r = head->next; r != head; r = r->next) {
    if (!app_named(r)) continue;
    const JsonPtr owner(json_object_new_object());
    json_object* o = owner.get();
    auto add = [o](const char* k, const std::string& v) {
      json_object_object_add(o, k, json_object_new_string_len(v.data(), static_cast<int>(v.size())));
    };
    add("pluginName", *r->app_name);
    if (r->version) add("pluginVersion", *r->version);
    if (r->offer && r->offer->version)
      add("pluginNewVersion", *r->offer->version);
    else if (r->version)
      add("pluginNewVersion", *r->version);
    std::string note = "null";
    if (!null_notes && r->offer && r->offer->rel_info) {
      note = *r->offer->rel_info;
      if (limit > 0 && note.size() > limit) note.resize(limit);
    }
    add("pluginNote", note);
    json_object_object_add(o, "pluginSpace", json_object_new_int64(r->offer ? r->offer->size : r->size));
    json_object_object_add(o, "status", json_object_new_int(r->status.load()));
    out.emplace_back(json_object_to_json_string_ext(o, JSON_C_TO_STRING_PLAIN));
  }
  return out;
}

std::string join(const std::vector<std::string>& objs, size_t count) {
  std::string t = "[";
  for (size_t i = 0; i < count; ++i) t += (i ? "," : "") + objs[i];
  return t + "]";
}

// The caller must have checked that the text and its NUL fit.
size_t place(char* buf, const std::string& text) {
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  return text.size();
}

}  // namespace

size_t dumpVersionStatus(char* buf, size_t capacity) {
  if (buf == nullptr || capacity == 0) return 0;
  buf[0] = '\0';
  size_t limit = 0;
  for (;;) {
    std::vector<std::string> objs = status_objects(limit, false);
    std::string text = join(objs, objs.size());
    // One byte beyond the NUL stays unused: a capacity of 100 takes at most 98 characters.
    if (text.size() + 1 < capacity) return place(buf, text);
    if (limit == 1) break;
    // The limit runs 0 (whole notes), 512, 256 and so on down to 1, at most eleven tries. Each try
    // reads the list afresh, so statuses may differ between them.
    limit = limit == 0 ? kFirstNoteLimit : limit / 2;
    ZLOG(ZD_FUNCTION, 1, "plugin release note is too long, limit to %zu", limit);
  }
  // Even 1-byte notes do not fit: every note "null", then as many whole objects as fit.
  std::vector<std::string> objs = status_objects(0, true);
  // With three objects this tries 3, 2, 1 and 0. The last gives "[]", which needs a capacity of 4;
  // below that the result is 0 and the buffer holds an empty string.
  for (size_t n = objs.size() + 1; n-- > 0;) {
    std::string text = join(objs, n);
    if (text.size() + 1 < capacity) return place(buf, text);
  }
  return 0;
}

int startPluginAppUpdate(const char* name) {
  if (name == nullptr || name[0] == '\0') return 0;
  MutexLock lock(app_lock());
  AppInfo* head = app_list_head();
  for (AppInfo* r = head->next; r != head; r = r->next)
    if (app_named(r) && r->offer && r->offer->upgrade_requested.load() == 1) return UPGRADE_ALREADY_REQUESTED;
  for (AppInfo* r = head->next; r != head; r = r->next) {
    if (!app_named(r) || *r->app_name != name || r->offer == nullptr || isNotNewer(r, r->offer)) continue;
    if (check_memory(r->offer) != 0) return UPGRADE_NO_MEMORY;
    r->offer->upgrade_requested.store(1);
    ZLOG(ZD_FUNCTION, 0, "start plugin %s upgrade", name);
    return 0;
  }
  return 0;
}

int stopPluginAppUpdate(const char* name) {
  if (name == nullptr || name[0] == '\0') return 0;
  MutexLock lock(app_lock());
  AppInfo* head = app_list_head();
  for (AppInfo* r = head->next; r != head; r = r->next) {
    if (!app_named(r) || *r->app_name != name || r->offer == nullptr) continue;
    if (r->status.load() == INSTALLING) r->cancel_install.store(1);
    r->run_id.fetch_add(1);
    // A package waiting for its install is removed here: no thread owns it (an install thread
    // that has not yet taken the record finds it stopped). A running download or install
    // removes its own file as it ends.
    if (r->status.exchange(NEW_VERSION) == DOWNLOADED) {
      const std::string package = package_path(r->offer);
      if (!package.empty()) unlink(package.c_str());
    }
    r->offer->upgrade_requested.store(0);
    ZLOG(ZD_FUNCTION, 0, "stop plugin %s upgrade", name);
    return 0;
  }
  return 0;
}
