// SPDX-License-Identifier: MIT
// Device identity and product information: the two windows of the flash environment partition
// (MAC address, device id), the firmware's version file and the kernel's uptime. Read-only: the
// daemon never writes the partition or the version file.
#pragma once
#include <cstddef>

constexpr const char* kPlaceholderDeviceId = "devid";  // stands for "no device id"
constexpr const char* kPlatform = "KX520";
constexpr size_t kMacTextSize = 18;       // 17 characters and a NUL
constexpr size_t kDeviceIdTextSize = 37;  // 36 characters and a NUL

// Tries to stat `path` up to `attempts` times, sleeping one second after each failure; logs the
// last failure.
void wait_for_device(const char* path, int attempts = 10);
// How many attempts readEnv_block waits for the partition (10; tests lower it).
void identity_set_flash_wait(int attempts);

// Reads exactly `count` bytes at `offset` of the flash partition into `buf`. 0 or -1 (logged).
int readEnv_block(char* buf, long offset, size_t count);

// The MAC address text after "ethaddr=" in the window at offset 0 (kMacTextSize bytes). 0, or -1
// when the partition cannot be read or the key is missing.
int read_mac_addr(char* out);
// The device id text after "device_id=" in the window at offset 1024 (kDeviceIdTextSize bytes).
int read_device_id(char* out);
// The textual form of a UUID: at least 32 characters, "-" at 8, 13, 18 and 23, no byte above 127.
bool device_id_valid(const char* id);
// Reads and validates the device id into the settings' device_id ("devid" when invalid or
// unreadable) and logs it.
void load_device_id();

// Fills the settings' platform ("KX520"), product_type and product_version from the version file.
void read_product_info();

// The first field of /proc/uptime (seconds since boot with their fraction) into `buf`, cut to
// size - 1. 0, or -1 when the file cannot be opened (`buf` then empty).
int read_uptime(char* buf, size_t size);
