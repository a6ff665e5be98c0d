// SPDX-License-Identifier: MIT
// The owners of what the daemon acquires: each releases what it holds when it goes, on every
// path out of a function. The C-style interfaces keep taking and returning the plain handles
// (get(), release()); the owners live inside the code.
//   JsonPtr   a parsed or built json-c value (json_object_put)
//   FilePtr   a stdio stream (fclose)
//   DirPtr    a directory stream (closedir)
//   UniqueFd  a file descriptor (close)
// The settings lock is a SettingsLock (core/settings/settings.h), a plug-in record an AppInfoPtr
// (upgrade/app_info.h).
#pragma once
#include <dirent.h>
#include <json-c/json_object.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

struct JsonPut {
  void operator()(json_object* o) const { json_object_put(o); }
};
using JsonPtr = std::unique_ptr<json_object, JsonPut>;

struct FileClose {
  void operator()(FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<FILE, FileClose>;

struct DirClose {
  void operator()(DIR* d) const { closedir(d); }
};
using DirPtr = std::unique_ptr<DIR, DirClose>;

// One descriptor (-1: none), closed when the owner goes or is reset.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    reset(o.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Hands the descriptor over; the owner then holds none.
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};
