// SPDX-License-Identifier: MIT
// The plug-in records: AppInfo (a local record in app_list, or the offer a local record owns),
// the status codes, the JSON form, and the rule by which version texts are compared.
#pragma once
#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "vantord/core/mutex.h"

struct json_object;

enum AppStatus : int32_t {
  NEW_VERSION = 0,
  DOWNLOADING = 2,
  DOWNLOAD_FAILED = 3,
  DOWNLOADED = 4,
  INSTALLING = 5,
  INSTALL_FAILED = 6,
  UPGRADED = 7,
  INSTALLED = 8,
  UP_TO_DATE = 9,
  NO_UPDATE_INFO = 10,
  INSTALL_OTHER = 11,
  NO_SIGNATURE = 12,
  BAD_SIGNATURE = 13,
};

using OptText = std::optional<std::string>;  // absent and empty are different

// Guards the texts, sizes and `offer` pointers of the records against readers on other
// threads: the upgrade thread replaces offers under it; the status list, the user actions and
// the workers (which take copies) read under it. Status words and requests are atomics.
// The analysis checks `offer` only: the texts are fields of unshared records too (copies, offers
// being built), which are read without the lock.
Mutex& app_lock();

struct AppInfo {
  AppInfo* next = nullptr;  // list links (app_list membership)
  AppInfo* prev = nullptr;
  OptText app_name;
  OptText cloudserver;   // offer of the cloud agent: the cloud-server switch
  OptText link;          // offer: download URL
  OptText version_name;  // package name; the download's file name
  OptText version;       // installed (local) or offered version
  OptText rel_info;      // release note
  OptText signature;     // offer: 40 lowercase hex digits
  int64_t size = 0;      // bytes, parsed in 64 bits; downloads refuse values outside 1..2^31-1
  std::atomic<int32_t> upgrade_requested{0};
  std::atomic<int32_t> status{NEW_VERSION};
  pthread_t download_thread{};
  pthread_t install_thread{};
  AppInfo* offer GUARDED_BY(app_lock()) = nullptr;  // owned
  // Worker control: stopPluginAppUpdate bumps `run_id`, so a download thread of an earlier
  // request ends even when the status is already back at DOWNLOADING; `cancel_install` asks
  // the install thread to end its script.
  std::atomic<uint32_t> run_id{0};
  std::atomic<int32_t> cancel_install{0};
  // 1 from the start of a download thread until its last touch of the record; no second
  // download of the record starts while a stopped one is still ending.
  std::atomic<int32_t> download_active{0};
  // The same for an install thread: a stopped install removes its package as it ends, before
  // any new download of the record may write that file again.
  std::atomic<int32_t> install_active{0};
};

// The list head (static; circular, insertion order). Records are never removed while the daemon runs.
AppInfo* app_list_head();
// Appends `rec` at the tail.
void app_list_append(AppInfo* rec);
// Frees every record and its offer (tests; the daemon never empties its list).
void app_list_clear();
// Whether a record takes part in walks (its name is present and not empty).
bool app_named(const AppInfo* rec);
// The first named record called `name`, or nullptr.
AppInfo* find_app(const char* name);

// Fills `rec` from the JSON object (see the key table in app_info.cc); "version" only with
// `from_local_file`. 0; UPGRADE_SKIPPED when `obj` is missing; UPGRADE_BAD_JSON when it is not an
// object.
int parseAppInfoJsonObj(json_object* obj, AppInfo* rec, bool from_local_file);
// A new unlinked record with copies of the texts, size and request; nullptr when out of memory.
AppInfo* dupAppInfo(const AppInfo* rec);
// Releases the texts and zeroes size, request and thread handles; keeps links, status, offer.
void clearAppInfo(AppInfo* rec);
void freeAppInfo(AppInfo* rec);

// Owner of a record outside app_list (a copy, a new offer, one being parsed): freeAppInfo when
// it goes.
struct AppInfoFree {
  void operator()(AppInfo* rec) const { freeAppInfo(rec); }
};
using AppInfoPtr = std::unique_ptr<AppInfo, AppInfoFree>;
// The local record takes the offer's version_name and version (absent when the offer's is).
void adoptOfferVersion(AppInfo* local, const AppInfo& offer) REQUIRES(app_lock());

// a·65536 + b·256 + c of "a.b.c" in 64 bits; 0 for any character other than digits and dots
// before the third ".", and for a component of more than 7 digits.
uint64_t versionNumber(const char* text);
inline uint64_t versionNumber(const OptText& t) { return t ? versionNumber(t->c_str()) : 0; }
// Whether the offer is not newer than the local record (also when either is missing).
bool isNotNewer(const AppInfo* local, const AppInfo* offer);

// Appends a local record with `name` and `version` (no version_name) and logs it.
AppInfo* addVersionToLocal(const char* name, const char* version);

// What a worker thread works on: copies taken under the record lock, so that the upgrade
// thread may replace the record's offer meanwhile. `offer` is empty when the record has none.
struct WorkerCopy {
  std::string name;           // the local record's name
  std::string local_version;  // its installed version ("" when unknown)
  AppInfoPtr offer;           // a copy of the record's offer, or none
};
WorkerCopy copy_for_worker(AppInfo* rec);

// The package name when it is a plain file name (not empty, no "/", not "." or ".."), else nullptr.
const char* plain_version_name(const AppInfo* offer);
