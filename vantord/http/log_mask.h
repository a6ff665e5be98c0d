// SPDX-License-Identifier: MIT
// Copies of requests and responses for the message log with every secret value masked.
#pragma once
#include <cstddef>
#include <string>

// The text with the values of Authorization, password, token, access_token, active_token,
// device_key, refresh_token and secret replaced by asterisks, wherever they stand: a header
// ("Name: value"), a query or form field ("name=value"), or a JSON member ("name":"value").
std::string mask_secrets(const char* text, size_t len);
