// SPDX-License-Identifier: MIT
#include "vantord/upgrade/app_info.h"

#include <json-c/json.h>

#include <cstring>
#include <new>

#include "vantord/core/result.h"
#include "vantord/core/zd_log/zd_log.h"

namespace {

AppInfo g_head;  // links only: g_head.next is the first record, g_head.prev the last
bool g_head_ready = false;
Mutex g_app_lock;

void head_init() {
  if (!g_head_ready) {
    g_head.next = g_head.prev = &g_head;
    g_head_ready = true;
  }
}

// A JSON value as text: a string's characters, any other value's JSON text; null is absent.
OptText value_text(json_object* v) {
  // json-c hands over a JSON null as a null pointer, so the parser skips such a member and the
  // field keeps its earlier value.
  if (v == nullptr) return std::nullopt;
  // The length is passed along so that zero bytes inside the string survive; plain_version_name
  // tests for them.
  if (json_object_is_type(v, json_type_string))
    return std::string(json_object_get_string(v), json_object_get_string_len(v));
  // The boolean true becomes "true" and the number 12 becomes "12", so these members may be quoted
  // or bare.
  return std::string(json_object_to_json_string_ext(v, JSON_C_TO_STRING_PLAIN));
}

// The leading decimal number of a text (optional blanks and sign), saturated to 64 bits; 0 if none.
int64_t leading_number(const std::string& t) {
  size_t i = 0;
  while (i < t.size() && (t[i] == ' ' || t[i] == '\t')) ++i;
  bool neg = false;
  if (i < t.size() && (t[i] == '-' || t[i] == '+')) neg = t[i++] == '-';
  int64_t v = 0;
  for (; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i) {
    int d = t[i] - '0';
    // Tested before multiplying, since signed overflow is undefined. With v = 922337203685477580,
    // a digit 7 still fits and gives INT64_MAX, while 8 saturates.
    if (v > (INT64_MAX - d) / 10) {
      v = INT64_MAX;
      break;
    }
    v = v * 10 + d;
  }
  return neg ? -v : v;
}

}  // namespace

Mutex& app_lock() { return g_app_lock; }

AppInfo* app_list_head() {
  head_init();
  return &g_head;
}

void app_list_append(AppInfo* rec) {
  head_init();
  // The old tail must be read before g_head.prev is overwritten. In an empty list that tail is the
  // head itself, so the same four lines set both of its links.
  rec->prev = g_head.prev;
  rec->next = &g_head;
  g_head.prev->next = rec;
  g_head.prev = rec;
}

void app_list_clear() {
  MutexLock lock(app_lock());  // the offer pointers are guarded by it
  head_init();
  for (AppInfo* r = g_head.next; r != &g_head;) {
    AppInfo* next = r->next;
    if (r->offer) freeAppInfo(r->offer);
    freeAppInfo(r);
    r = next;
  }
  g_head.next = g_head.prev = &g_head;
}

bool app_named(const AppInfo* rec) { return rec->app_name && !rec->app_name->empty(); }

AppInfo* find_app(const char* name) {
  if (name == nullptr) return nullptr;
  AppInfo* head = app_list_head();
  for (AppInfo* r = head->next; r != head; r = r->next)
    if (app_named(r) && *r->app_name == name) return r;
  return nullptr;
}

int parseAppInfoJsonObj(json_object* obj, AppInfo* rec, bool from_local_file) {
  if (obj == nullptr) return UPGRADE_SKIPPED;
  if (!json_object_is_type(obj, json_type_object)) {
    ZLOG(ZD_FUNCTION, 1, "app info isn't a json object");
    return UPGRADE_BAD_JSON;
  }
  // Members in object order, so a later key (or "to_version" after "version") wins.
  json_object_object_foreach(obj, key, val) {
    OptText t = value_text(val);
    if (!t) continue;
    if (std::strcmp(key, "app_name") == 0)
      rec->app_name = t;
    else if (std::strcmp(key, "link") == 0)
      rec->link = t;
    else if (std::strcmp(key, "version_name") == 0)
      rec->version_name = t;
    else if (std::strcmp(key, "version") == 0) {
      if (from_local_file) rec->version = t;
    } else if (std::strcmp(key, "to_version") == 0)
      rec->version = t;
    else if (std::strcmp(key, "cloudserver") == 0)
      rec->cloudserver = t;
    else if (std::strcmp(key, "force_upgrade") == 0)
      rec->upgrade_requested.store(*t == "true" ? 1 : 0);
    else if (std::strcmp(key, "signature") == 0)
      rec->signature = t;
    else if (std::strcmp(key, "rel_info") == 0)
      rec->rel_info = t;
    else if (std::strcmp(key, "size") == 0)
      rec->size = leading_number(*t);
  }
  return 0;
}

AppInfo* dupAppInfo(const AppInfo* rec) {
  AppInfo* d = new (std::nothrow) AppInfo;
  if (d == nullptr) {
    zd_log_error("dupAppInfo", __LINE__, "dupAppInfo faild, no memory");
    return nullptr;
  }
  // Copied field by field because the atomics make AppInfo uncopyable, so a new field needs a line
  // here. The offer pointer stays null in the copy, which keeps a single owner for the offer.
  d->app_name = rec->app_name;
  d->cloudserver = rec->cloudserver;
  d->link = rec->link;
  d->version_name = rec->version_name;
  d->version = rec->version;
  d->rel_info = rec->rel_info;
  d->signature = rec->signature;
  d->size = rec->size;
  d->upgrade_requested.store(rec->upgrade_requested.load());
  return d;
}

void clearAppInfo(AppInfo* rec) {
  for (OptText* t : {&rec->app_name, &rec->cloudserver, &rec->link, &rec->version_name, &rec->version, &rec->rel_info,
                     &rec->signature})
    t->reset();
  rec->size = 0;
  rec->upgrade_requested.store(0);
  rec->download_thread = pthread_t{};
  rec->install_thread = pthread_t{};
}

void freeAppInfo(AppInfo* rec) {
  if (rec == nullptr) return;
  clearAppInfo(rec);
  delete rec;
}

void adoptOfferVersion(AppInfo* local, const AppInfo& offer) REQUIRES(app_lock()) {
  local->version_name = offer.version_name;
  local->version = offer.version;
}

uint64_t versionNumber(const char* text) {
  if (text == nullptr) return 0;
  uint64_t comp[3] = {0, 0, 0};
  int ended = 0;   // components ended by "."
  int digits = 0;  // digits of the current component
  uint64_t cur = 0;
  for (const char* p = text; *p != '\0' && ended < 3; ++p) {
    if (*p >= '0' && *p <= '9') {
      // Leading zeros count as digits too. Seven digits keep the sum far below 64 bits.
      if (++digits > 7) return 0;
      cur = cur * 10 + static_cast<uint64_t>(*p - '0');
    } else if (*p == '.') {
      comp[ended++] = cur;
      cur = 0;
      digits = 0;
    } else {
      return 0;
    }
  }
  // The last component has no dot behind it, so it is stored here: "1.2.3" gives 65536 + 512 + 3 =
  // 66051, and "1.2" gives 66048. After a third dot the array is already full.
  if (ended < 3) comp[ended] = cur;
  return comp[0] * 65536 + comp[1] * 256 + comp[2];
}

bool isNotNewer(const AppInfo* local, const AppInfo* offer) {
  if (local == nullptr || offer == nullptr) return true;
  // An absent or malformed offered version counts as 0 and so is never newer.
  return versionNumber(offer->version) <= versionNumber(local->version);
}

AppInfo* addVersionToLocal(const char* name, const char* version) {
  AppInfo* rec = new (std::nothrow) AppInfo;
  if (rec == nullptr) return nullptr;
  // Both arguments must be non-null, as strings are built from them.
  rec->app_name = name;
  rec->version = version;
  app_list_append(rec);
  ZLOG(ZD_FUNCTION, 1, "LocalVersion Info %s, %s, %s", name, "(null)", version);
  return rec;
}

WorkerCopy copy_for_worker(AppInfo* rec) {
  WorkerCopy c;
  MutexLock lock(app_lock());
  c.name = rec->app_name.value_or("");
  c.local_version = rec->version.value_or("");
  if (rec->offer != nullptr) c.offer.reset(dupAppInfo(rec->offer));
  return c;
}

const char* plain_version_name(const AppInfo* offer) {
  if (offer == nullptr || !offer->version_name) return nullptr;
  const std::string& n = *offer->version_name;
  // The name is appended to the download directory, so it must not lead out of it. A zero byte
  // would cut the path short of the name tested here. The returned pointer lives only as long as
  // the offer's text.
  if (n.empty() || n == "." || n == ".." || n.find('/') != std::string::npos || n.find('\0') != std::string::npos)
    return nullptr;
  return n.c_str();
}
