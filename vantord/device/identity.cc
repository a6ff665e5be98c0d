// SPDX-License-Identifier: MIT
#include "vantord/device/identity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "vantord/core/owners.h"
#include "vantord/core/paths.h"
#include "vantord/core/settings/settings.h"
#include "vantord/core/zd_log/fixed_places.h"
#include "vantord/core/zd_log/zd_log.h"
#include "vantord/device/pair_reader.h"

namespace {

std::atomic<int> g_flash_wait{10};

constexpr long kMacWindowOffset = 0;
// 25 is the 8 characters of "ethaddr=" plus 17 of address, and 46 below is the 10 of "device_id="
// plus 36 of id. A full value therefore fits only when its key opens the window.
constexpr size_t kMacWindowSize = 25;
constexpr long kIdWindowOffset = 1024;
constexpr size_t kIdWindowSize = 46;

// The value after `key` in a window: at most `max` characters, ending early at a NUL or the end
// of the window. False when the key is not in the window.
bool window_value(const char* window, size_t size, std::string_view key, size_t max, char* out) {
  // A window may hold NUL bytes and need not end in one, so the search goes by length and not by
  // string functions.
  const void* at = memmem(window, size, key.data(), key.size());
  if (!at) return false;
  const char* v = static_cast<const char*>(at) + key.size();
  size_t room = static_cast<size_t>(window + size - v);
  // The smaller of the two limits applies, so `out` needs max + 1 bytes. A key at the very end of
  // the window gives an empty value and still counts as found.
  size_t n = strnlen(v, room < max ? room : max);
  std::memcpy(out, v, n);
  out[n] = '\0';
  return true;
}

int read_window(long offset, size_t size, std::string_view key, size_t max, char* out) {
  std::vector<char> window(size, '\0');
  if (readEnv_block(window.data(), offset, size) != 0) return -1;
  return window_value(window.data(), size, key, max, out) ? 0 : -1;
}

void sleep_one_second() {
  timespec ts{1, 0};
  // nanosleep stores the time left in `ts`, so a signal does not restart the full second.
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// The cast is needed because isalnum is undefined for negative char values.
bool is_alnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

}  // namespace

void wait_for_device(const char* path, int attempts) {
  struct stat64 st;  // the 64-bit call: see versions_dir.cc
  for (int i = 0; i < attempts; ++i) {
    if (stat64(path, &st) == 0) return;
    sleep_one_second();
  }
  // Giving up is not reported to the caller; readEnv_block goes on and lets its open fail.
  zd_log_error(ZD_AT(kFlashWait), "failed to stat %s\n", path);
}

void identity_set_flash_wait(int attempts) { g_flash_wait.store(attempts); }

int readEnv_block(char* buf, long offset, size_t count) {
  const char* dev = paths().flash.c_str();
  wait_for_device(dev, g_flash_wait.load());
  int fd = open(dev, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    zd_log_error(ZD_AT(kFlashOpen), "Can't open %s\n(%s)\n", dev, strerror(errno));
    return -1;
  }
  int err = 0;  // 0 with a short read: the partition ends before the window does
  size_t got = 0;
  // A failed seek leaves `got` at 0, which the length comparison below turns into -1.
  if (lseek(fd, offset, SEEK_SET) != offset) {
    err = errno;
  } else {
    while (got < count) {
      ssize_t n = read(fd, buf + got, count - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) err = errno;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
  }
  // If a 46-byte window at 1024 meets a partition of 1050 bytes, 26 bytes arrive, and the result
  // is -1 with "end of device" as the reason.
  int rc = got == count ? 0 : -1;
  if (rc != 0) zd_log_error(ZD_AT(kFlashRead), "Failed reading %s\n(%s)\n", dev, err ? strerror(err) : "end of device");
  if (close(fd) != 0) {
    zd_log_error(ZD_AT(kFlashClose), "Failed closing %s\n(%s)\n", dev, strerror(errno));
    // A failed close spoils the result even when the buffer was filled completely.
    rc = -1;
  }
  return rc;
}

int read_mac_addr(char* out) {
  // Cleared first, so the caller has an empty text when the read fails.
  out[0] = '\0';
  return read_window(kMacWindowOffset, kMacWindowSize, "ethaddr=", kMacTextSize - 1, out);
}

int read_device_id(char* out) {
  out[0] = '\0';
  return read_window(kIdWindowOffset, kIdWindowSize, "device_id=", kDeviceIdTextSize - 1, out);
}

bool device_id_valid(const char* id) {
  size_t n = strnlen(id, kDeviceIdTextSize - 1);
  // This minimum also keeps the fixed positions below, up to 23, inside the text. Hexadecimal
  // digits are not checked.
  if (n < 32) return false;
  for (size_t i = 0; i < n; ++i)
    if (static_cast<unsigned char>(id[i]) > 127) return false;
  return id[8] == '-' && id[13] == '-' && id[18] == '-' && id[23] == '-';
}

void load_device_id() {
  char id[kDeviceIdTextSize];
  // The order matters: the id is validated only after a successful read. The placeholder would
  // itself fail device_id_valid, so it cannot be taken for a real id.
  if (read_device_id(id) != 0 || !device_id_valid(id)) copy_field(id, sizeof id, kPlaceholderDeviceId);
  settings_set(&DaemonSettings::device_id, id);
  zd_log(ZD_FUNCTION, 4, "load_device_id", __LINE__, "vantord get devid=%s(%d)", id, static_cast<int>(std::strlen(id)));
}

void read_product_info() {
  settings_set(&DaemonSettings::platform, kPlatform);
  std::vector<PairEntry> table(2);
  table[0].key = "HW_REVISION";
  table[1].key = "SW_REVISION";
  // Without the file, product_type and product_version keep their earlier values; the platform is
  // already set.
  if (read_pairs(paths().version_file.c_str(), '=', &table) != 0) return;
  constexpr size_t kPrefix = 4;  // the firmware's fixed prefix before the revision text
  constexpr size_t kFieldMax = 15;
  if (table[0].has_value) {
    const std::string& hw = table[0].value;
    // The type is the run of letters and digits after the first space at or behind the prefix:
    // "REV:A1 KX520-B" has that space at 6 and gives "KX520". Without such a space the setting is
    // not touched.
    size_t space = hw.size() > kPrefix ? hw.find(' ', kPrefix) : std::string::npos;
    if (space != std::string::npos) {
      size_t end = space + 1;
      while (end < hw.size() && is_alnum(hw[end]) && end - space - 1 < kFieldMax) ++end;
      settings_set(&DaemonSettings::product_type, std::string_view(hw).substr(space + 1, end - space - 1));
    }
  }
  if (table[1].has_value) {
    const std::string& sw = table[1].value;
    // A value without a fifth character gives an empty version.
    settings_set(&DaemonSettings::product_version,
                 sw.size() > kPrefix ? std::string_view(sw).substr(kPrefix, kFieldMax) : std::string_view(""));
  }
}

int read_uptime(char* buf, size_t size) {
  if (size == 0) return -1;
  buf[0] = '\0';
  const FilePtr f(fopen(paths().proc_uptime.c_str(), "re"));
  if (!f) return -1;
  char line[128] = "";
  // "345.67 1200.10" gives "345.67". An empty file leaves the buffer empty but still returns 0.
  if (fgets(line, sizeof line, f.get())) {
    size_t n = std::strcspn(line, " \t\r\n");
    copy_field(buf, size, std::string_view(line, n));
  }
  return 0;
}
