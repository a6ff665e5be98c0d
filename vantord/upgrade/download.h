// SPDX-License-Identifier: MIT
// The download thread: fetches an offer's package into the download directory in a child
// process (the internal download or wget, alternating after failures), polled every 500 ms,
// and checks its size; plus the free-memory test that guards every download.
#pragma once
#include <cstdint>
#include <string>

struct AppInfo;

constexpr int64_t kPackageSizeMax = 0x7fffffff;  // 2^31 - 1
constexpr int64_t kMemoryReserve = 4194304;      // 4 MiB kept free beside the package
constexpr int kDownloadPolls = 1200;             // polls of 500 ms before the transfer is killed
constexpr int kDownloadPollMs = 500;

// MemFree of /proc/meminfo in bytes, or -1 when the file cannot be read or holds no MemFree.
int64_t getFreeMemory();
// 0 when free memory exceeds the offer's size + 4 MiB, else -1 (also when the free memory
// cannot be read). Sizes are computed in 64 bits.
int check_memory(const AppInfo* offer);
// Whether a package size can be downloaded at all (1 to 2^31 - 1).
bool package_size_valid(int64_t size);
// Whether a link may be downloaded: only http:// and https:// links.
bool download_link_allowed(const std::string& link);

// Makes the download directory a real directory owned by this process's user with mode 0700,
// removing whatever else stands there (a link is removed, never followed). 0 or -1.
int prepare_download_dir();
// Creates (or truncates) the package file at `path` as a new regular file, mode 0600, never
// through a link: anything but a regular file at the path is removed first. 0 or -1.
int create_package_file(const std::string& path);

// The offer's package file in the download directory; "" without a usable version name.
std::string package_path(const AppInfo* offer);

// Thread entry: `arg` is a local record in DOWNLOADING.
void* download_run(void* arg);
