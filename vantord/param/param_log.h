// SPDX-License-Identifier: MIT
// Message-log copies of the Parameter Service's requests and replies, without their secrets.
#pragma once
#include <string>
#include <string_view>

// The request text with the values of id80004 (account password), id80007 (activation token)
// and active_toekn replaced by "***", wherever "name=" stands.
std::string mask_request_text(std::string_view text);
// The reply text with the string values of the members "password", "active_token", "token",
// "access_token" and "id80011" (authorization code) replaced by "***".
std::string mask_reply_text(std::string_view text);
