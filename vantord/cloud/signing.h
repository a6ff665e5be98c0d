// SPDX-License-Identifier: MIT
// The proof of origin of requests that carry no device credential yet: the timestamp text and
// the MAC address text that go into a signature and into the request beside it.
#pragma once
#include <cstddef>

constexpr size_t kTimestampTextSize = 12;  // seconds since 1970 in decimal, and a NUL
constexpr size_t kMacNocolonSize = 18;
constexpr size_t kSignBufferSize = 100;  // callers' signature buffers

// The current time in seconds since 1970-01-01 UTC, decimal, no sign or leading zeros.
void get_timestamp(char* out);
// The device's MAC address with every ":" removed (letter case kept). 0, or the MAC read's failure.
int get_mac_nocolon(char* out);
