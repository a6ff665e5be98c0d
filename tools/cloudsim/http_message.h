// SPDX-License-Identifier: MIT
// HTTP/1.1 messages as cloudsim sees them: the request head (lines ended by LF, with or without
// CR), its body by Content-Length, query and form fields, Basic credentials; and replies.
#pragma once
#include <string>
#include <string_view>
#include <utility>
#include <vector>

using Fields = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string head;  // the raw bytes up to and including the blank line
  std::string body;
  std::string request_line, method, target, path, query_raw, version;
  Fields headers;  // names as sent
  Fields query;    // percent-decoded

  // The first header of that name (any case), or "" when there is none.
  std::string header(std::string_view name) const;
  bool has_header(std::string_view name) const;
  // The first query field of that name, or "" when there is none.
  std::string param(std::string_view name) const;
  bool has_param(std::string_view name) const;
  bool wants_close() const;
};

constexpr size_t kMaxHead = 16384;
constexpr size_t kMaxBody = 1 << 20;

// Takes one request from the front of `buf`: 1 when a whole request was taken (removed from buf),
// 0 when more bytes are needed, -1 when the bytes cannot be a request (too long, bad line).
int take_request(std::string* buf, HttpRequest* out);

// %XX decoding; with plus_is_space a "+" becomes a blank (form bodies).
std::string percent_decode(std::string_view s, bool plus_is_space);
// "a=1&b=2" into decoded pairs, in order; a field without "=" has an empty value.
Fields split_fields(std::string_view s, bool plus_is_space);
// The first field of that name, or nullptr.
const std::string* find_field(const Fields& f, std::string_view name);

// The user and password of an "Authorization: Basic ..." header; false when there is none or it
// does not decode.
bool basic_credentials(const HttpRequest& req, std::string* user, std::string* pass);

struct HttpReply {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  std::vector<std::string> extra_headers;  // whole lines without their CR LF
  int code = 0;                            // the cloud's code in the body, for the request log
  bool has_code = false;
};

// A JSON reply {"code":N,"message":"..."}.
HttpReply code_reply(int code, const char* message);

constexpr long kLengthOfBody = -1;  // Content-Length: the body's length
constexpr long kNoLength = -2;      // no Content-Length header
// The reply as bytes: status line, headers, blank line, body. content_length is the value
// announced (kLengthOfBody, kNoLength, or a number).
std::string render_reply(const HttpReply& r, bool close, long content_length = kLengthOfBody);

bool iequals(std::string_view a, std::string_view b);
