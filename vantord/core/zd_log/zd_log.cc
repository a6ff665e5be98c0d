// SPDX-License-Identifier: MIT
// The daemon's logging. Each file has two atomic flags instead of a lock: `writing` is held by the one
// thread that uses the stream (a writer, or a rotation started from outside the write path), `rotating`
// marks a rotation; a line that finds a rotation is dropped and counted, one that finds another
// writer waits a few milliseconds at most, then is dropped. Every access to a stream
// happens while its `writing` flag is held, so no thread can write into a stream that is being closed.
#include "vantord/core/zd_log/zd_log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>

#include "vantord/core/mutex.h"
#include "vantord/core/paths.h"
#include "vantord/core/zd_log/fixed_places.h"

namespace {

constexpr int kComponents = 5;
constexpr size_t kNameMax = 127;
constexpr const char* kPrefix[kComponents] = {"SYSTEM:", nullptr, "CALL:", "API:", "SERVICE:"};
constexpr const char kErrorKind[] = "ERROR:";
constexpr size_t kErrorKindLen = sizeof(kErrorKind) - 1;

struct LogFile {
  char name[kNameMax + 1];
  FILE* stream;  // used only by the holder of `writing`
  uint16_t max_kb;
  uint8_t backups;
  uint8_t backup_at_open;
  bool is_msg_log;  // the message log is not moved to ".bak" at start
  std::atomic_flag rotating;
  std::atomic_flag writing;
  std::atomic<unsigned> missed;
};

constexpr int kDebug = 0, kErr = 1, kMsg = 2, kFiles = 3;  // the indexes of g_files

LogFile g_files[kFiles];
std::atomic<uint8_t> g_level[kComponents];
std::atomic<int> g_output{LOG_SCREEN};
Mutex g_output_mutex;  // serialises mode changes (never taken by writers)
std::atomic<void (*)(const char*)> g_rotate_hook{nullptr};
bool g_forked_child = false;  // set once in a forked child, before its first line

// One log line, built in a stack buffer; only a line longer than the buffer moves to the heap.
class LineBuf {
 public:
  LineBuf() = default;
  LineBuf(const LineBuf&) = delete;
  LineBuf& operator=(const LineBuf&) = delete;
  ~LineBuf() {
    if (data_ != stack_) std::free(data_);
  }

  void add(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
    va_list ap;
    va_start(ap, fmt);
    vadd(fmt, ap);
    va_end(ap);
  }

  void vadd(const char* fmt, va_list ap) {
    va_list again;
    va_copy(again, ap);
    int n = std::vsnprintf(data_ + len_, cap_ - len_, fmt, ap);
    if (n < 0) {
      data_[len_] = '\0';
    } else if (static_cast<size_t>(n) < cap_ - len_) {
      len_ += static_cast<size_t>(n);
    } else if (reserve(static_cast<size_t>(n))) {
      std::vsnprintf(data_ + len_, cap_ - len_, fmt, again);
      len_ += static_cast<size_t>(n);
    } else {
      len_ = cap_ - 1;  // no memory for the long form: keep what fitted
    }
    va_end(again);
  }

  void add_str(const char* s) { insert(len_, s, std::strlen(s)); }

  void insert(size_t pos, const char* s, size_t n) {
    if (!reserve(n)) return;
    std::memmove(data_ + pos + n, data_ + pos, len_ - pos + 1);
    std::memcpy(data_ + pos, s, n);
    len_ += n;
  }

  const char* data() const { return data_; }
  size_t size() const { return len_; }

 private:
  // Room for `more` characters after the current end, plus the terminating NUL.
  bool reserve(size_t more) {
    size_t need = len_ + more + 1;
    if (need <= cap_) return true;
    size_t cap = cap_ * 2 > need ? cap_ * 2 : need;
    char* p = static_cast<char*>(std::malloc(cap));
    if (!p) return false;
    std::memcpy(p, data_, len_ + 1);
    if (data_ != stack_) std::free(data_);
    data_ = p;
    cap_ = cap;
    return true;
  }

  char stack_[2048];
  char* data_ = stack_;
  size_t cap_ = sizeof(stack_);
  size_t len_ = 0;
};

const char* base_label(const char* label) {
  const char* slash = std::strrchr(label, '/');
  return slash ? slash + 1 : label;
}

// Time stamp and label part; returns the offset where the message starts.
size_t begin_line(LineBuf& b, const char* label, int line) {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  struct tm tm {};
  time_t secs = ts.tv_sec;
  if (localtime_r(&secs, &tm))
    b.add("[%02d/%02d %02d:%02d:%02d.%06ld]", tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
          static_cast<long>(ts.tv_nsec / 1000));
  if (label) {
    if (line != 0)
      b.add(" %s(%d) - ", label, line);
    else
      b.add(" %s() - ", label);
  }
  return b.size();
}

size_t build_line(LineBuf& b, const char* label, int line, const char* fmt, va_list ap) {
  size_t msg_at = begin_line(b, label, line);
  b.vadd(fmt, ap);
  b.add_str("\n");
  return msg_at;
}

bool size_of(const LogFile& f, long long* size) {
  struct stat st {};
  int rc = f.stream ? fstat(fileno(f.stream), &st) : stat(f.name, &st);
  if (rc != 0) return false;
  *size = static_cast<long long>(st.st_size);
  return true;
}

// A non-empty file that is forced out or has reached its limit is moved to its backups.
bool rotation_due(const LogFile& f, bool force) {
  long long size = 0;
  return size_of(f, &size) && size > 0 && (force || size >= static_cast<long long>(f.max_kb) * 1024);
}

// The rotation check proper; the caller holds `rotating` (and `writing`, so the stream is its own).
void rotate_held(LogFile& f, bool force) {
  if (f.name[0] == '\0') return;
  if (!g_forked_child && rotation_due(f, force)) {
    if (f.stream) {
      std::fclose(f.stream);
      f.stream = nullptr;
    }
    for (int i = f.backups - 1; i >= 0; --i) {
      char src[kNameMax + 8];
      char dst[kNameMax + 8];
      if (i == 0)
        std::snprintf(src, sizeof(src), "%s", f.name);
      else
        std::snprintf(src, sizeof(src), "%s.%d", f.name, i);
      std::snprintf(dst, sizeof(dst), "%s.%d", f.name, i + 1);
      if (access(src, F_OK) == 0 && std::rename(src, dst) != 0)
        zd_log_error(ZD_AT(kLogRename), "fail to rename the file - %s to %s", src, dst);
    }
    if (auto hook = g_rotate_hook.load()) hook(f.name);
  }
  if (!f.stream) {
    // Close-on-exec: the companion programs the daemon starts must not inherit the logs.
    f.stream = std::fopen(f.name, "ae");
    if (f.stream) {
      unsigned n = f.missed.exchange(0);
      if (n != 0) {
        std::fprintf(f.stream, "log miss events: %d\n", static_cast<int>(n));
        std::fflush(f.stream);
      }
    }
  }
}

// Run from the write path, where the caller already holds `writing`. `rotating` is raised only
// when there is something to do: a writer waiting for the stream gives up at once when it sees
// it, so the size check after every line must not raise it.
void rotate_check(LogFile& f, bool force) {
  if (f.name[0] == '\0' || (f.stream && !rotation_due(f, force))) return;
  if (f.rotating.test_and_set(std::memory_order_acquire)) return;
  rotate_held(f, force);
  f.rotating.clear(std::memory_order_release);
}

// A rotation from outside the write path takes both flags; writers meanwhile drop (and count) their lines.
void begin_exclusive(LogFile& f) {
  while (f.rotating.test_and_set(std::memory_order_acquire)) std::this_thread::yield();
  while (f.writing.test_and_set(std::memory_order_acquire)) std::this_thread::yield();
}

void end_exclusive(LogFile& f) {
  f.writing.clear(std::memory_order_release);
  f.rotating.clear(std::memory_order_release);
}

// Set on a thread whose lines must not be lost to a concurrent writer (the exit line).
thread_local bool t_wait_for_writer = false;

// Takes the writing flag. A line that finds another thread writing waits for it a short, bounded
// time (a line costs microseconds) rather than being lost; after that it is dropped.
bool take_writing(LogFile& f) {
  if (!f.writing.test_and_set(std::memory_order_acquire)) return true;
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(t_wait_for_writer ? 1000 : 5);
  while (f.writing.test_and_set(std::memory_order_acquire)) {
    if (f.rotating.test(std::memory_order_acquire) || std::chrono::steady_clock::now() > until) return false;
    std::this_thread::yield();
  }
  return true;
}

void write_file(LogFile& f, const char* data, size_t len) {
  // Take the writing flag first: whoever holds it owns the stream.
  bool owner = take_writing(f);
  if (f.rotating.test(std::memory_order_acquire)) {
    f.missed.fetch_add(1, std::memory_order_relaxed);
    if (owner) f.writing.clear(std::memory_order_release);
    return;
  }
  if (!owner) return;  // another thread kept writing this file: dropped, not counted
  if (g_output.load() == LOG_FILE) {
    if (!f.stream) rotate_check(f, false);  // a file whose open failed is retried here
    if (f.stream) {
      std::fwrite(data, 1, len, f.stream);
      std::fflush(f.stream);
      rotate_check(f, false);
    }
  }
  f.writing.clear(std::memory_order_release);
}

void emit(int which, const LineBuf& b);

// One line with an optional label, written to one file.
void emit_line(int which, const char* label, int line, const char* fmt, va_list ap) {
  LineBuf b;
  build_line(b, label, line, fmt, ap);
  emit(which, b);
}

void emit(int which, const LineBuf& b) {
  switch (g_output.load()) {
    case LOG_SCREEN:
      std::fwrite(b.data(), 1, b.size(), stdout);
      std::fflush(stdout);
      break;
    case LOG_FILE:
      write_file(g_files[which], b.data(), b.size());
      break;
    default:
      break;
  }
}

bool valid_component(int component) { return component >= 0 && component < kComponents; }

// -1 for an unknown component, -2 when `level` is above the component's level, else 0.
int filter(int component, int level) {
  if (!valid_component(component)) return -1;
  if (level > g_level[component].load(std::memory_order_relaxed)) return -2;
  return 0;
}

void open_at_start(LogFile& f) {
  if (f.stream) return;
  struct stat st {};
  if (f.backup_at_open && !f.is_msg_log && f.name[0] != '\0' && stat(f.name, &st) == 0 && st.st_size > 0) {
    std::string bak = std::string(f.name) + ".bak";
    std::rename(f.name, bak.c_str());
  }
  rotate_held(f, f.backup_at_open != 0);
}

void init_file(LogFile& f, const std::string& name, bool is_msg_log) {
  if (f.stream) std::fclose(f.stream);
  f.stream = nullptr;
  if (name.size() > kNameMax) {
    std::printf("ERROR: log filename is too long\n");
    std::fflush(stdout);
    f.name[0] = '\0';
  } else {
    std::memcpy(f.name, name.c_str(), name.size() + 1);
  }
  f.max_kb = 512;
  f.backups = 1;
  f.backup_at_open = 1;
  f.is_msg_log = is_msg_log;
  f.rotating.clear();
  f.writing.clear();
  f.missed.store(0);
}

}  // namespace

void zd_log_wait_for_writers(bool wait) { t_wait_for_writer = wait; }

void zd_log_init() {
  const Paths& p = paths();
  init_file(g_files[kDebug], p.debug_log, false);
  init_file(g_files[kErr], p.err_log, false);
  init_file(g_files[kMsg], p.msg_log, true);
  for (auto& l : g_level) l.store(3);
  g_output.store(LOG_SCREEN);
}

int zd_log_set_output(int mode) {
  MutexLock lock(g_output_mutex);
  int cur = g_output.load();
  if (mode == cur) return 0;
  bool files = cur == LOG_FILE || mode == LOG_FILE;
  if (files)
    for (auto& f : g_files) begin_exclusive(f);
  if (cur == LOG_FILE) {
    for (auto& f : g_files) {
      if (f.stream) std::fclose(f.stream);
      f.stream = nullptr;
    }
  }
  g_output.store(mode);
  if (mode == LOG_FILE) {
    for (auto& f : g_files) {
      open_at_start(f);
      end_exclusive(f);
    }
  } else if (files) {
    for (auto& f : g_files) end_exclusive(f);
  }
  return mode == LOG_FILE ? 1 : 0;
}

int zd_log_set_level(int component, int level) {
  if (!valid_component(component)) return -1;
  g_level[component].store(static_cast<uint8_t>(level));
  return 0;
}

int zd_log_get_level(int component) {
  if (!valid_component(component)) return -1;
  return g_level[component].load();
}

void zd_log_apply_loglevel(int loglevel) {
  for (int c = ZD_SYSTEM; c <= ZD_API; ++c) zd_log_set_level(c, loglevel);
  zd_log_set_level(ZD_SERVICE, loglevel >= 5 ? loglevel : 0);
}

int zd_log(int component, int level, const char* label, int line, const char* fmt, ...) {
  int rc = filter(component, level);
  if (rc != 0) return rc;
  char combined[256];
  const char* shown = label ? base_label(label) : nullptr;
  if (const char* prefix = kPrefix[component]) {
    if (shown)
      std::snprintf(combined, sizeof(combined), "%s %s", prefix, shown);
    else
      std::snprintf(combined, sizeof(combined), "%s", prefix);
    shown = combined;
  }
  va_list ap;
  va_start(ap, fmt);
  emit_line(kDebug, shown, line, fmt, ap);
  va_end(ap);
  return 0;
}

int zd_log_plain(int component, int level, const char* fmt, ...) {
  int rc = filter(component, level);
  if (rc != 0) return rc;
  va_list ap;
  va_start(ap, fmt);
  emit_line(kDebug, nullptr, 0, fmt, ap);
  va_end(ap);
  return 0;
}

void zd_log_error(const char* label, int line, const char* fmt, ...) {
  LineBuf b;
  va_list ap;
  va_start(ap, fmt);
  size_t msg_at = build_line(b, label ? base_label(label) : nullptr, line, fmt, ap);
  va_end(ap);
  emit(kErr, b);
  if (g_output.load() == LOG_FILE) {
    // The debug-log copy carries the kind "ERROR:" in front of the message (only lines with a label have it).
    if (label) b.insert(msg_at, kErrorKind, kErrorKindLen);
    emit(kDebug, b);
  }
}

int zd_log_msg(const char* fmt, ...) {
  if (g_level[ZD_SERVICE].load(std::memory_order_relaxed) == 0) return -1;
  va_list ap;
  va_start(ap, fmt);
  emit_line(kMsg, nullptr, 0, fmt, ap);
  va_end(ap);
  return 0;
}

void zd_log_set_rotate_hook(void (*hook)(const char* name)) { g_rotate_hook.store(hook); }

void zd_log_reopen_in_child() {
  g_forked_child = true;
  for (LogFile& f : g_files) {
    f.stream = nullptr;  // its descriptor is closed; the stream object is left as it is
    f.writing.clear(std::memory_order_release);
    f.rotating.clear(std::memory_order_release);
  }
}
