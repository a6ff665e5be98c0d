// SPDX-License-Identifier: MIT
// The account login: the OAuth2 resource-owner password grant at the accounts server, which
// yields the account token that binds the device to the user's account.
#pragma once
#include <string>
#include <string_view>

// 0 with the token stored, 31 when the server refused or the reply held no usable code (the
// token is then cleared), 92 for a token longer than its field (kept as it was), 17 without
// client credentials, 21 when the request cannot be built, or connect_https's result (11 to 14,
// the token kept) when the server cannot be reached.
int login_accounts(const char* host);

// application/x-www-form-urlencoded value: letters, digits and "-._~" stay, every other byte
// becomes %XX.
std::string form_encode(std::string_view text);
