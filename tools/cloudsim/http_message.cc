// SPDX-License-Identifier: MIT
#include "http_message.h"

#include <openssl/evp.h>

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "json_util.h"

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // The casts matter: std::tolower is undefined for negative values, which a plain char above 127
  // can be.
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

std::string HttpRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (iequals(n, name)) return v;
  return "";
}

bool HttpRequest::has_header(std::string_view name) const {
  for (const auto& h : headers)
    if (iequals(h.first, name)) return true;
  return false;
}

std::string HttpRequest::param(std::string_view name) const {
  const std::string* v = find_field(query, name);
  return v ? *v : "";
}

bool HttpRequest::has_param(std::string_view name) const { return find_field(query, name) != nullptr; }

bool HttpRequest::wants_close() const {
  std::string c = header("Connection");
  // HTTP/1.0 counts as closing whatever its Connection header says.
  return iequals(c, "close") || version == "HTTP/1.0";
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
  return std::string(s.substr(b, e - b));
}

}  // namespace

std::string percent_decode(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // A "%" without two hex digits after it is kept as it stands, so "100%" comes out unchanged. A
    // decoded "%2B" stays a plus sign, because the continue skips the plus rule below.
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(plus_is_space && s[i] == '+' ? ' ' : s[i]);
  }
  return out;
}

// Splitting comes before decoding, so an encoded "&" or "=" stays inside its value. Empty parts
// are skipped, and the first "=" divides: "a=b=c&&d" gives a with "b=c" and d with "".
Fields split_fields(std::string_view s, bool plus_is_space) {
  Fields out;
  while (!s.empty()) {
    size_t amp = s.find('&');
    std::string_view part = s.substr(0, amp);
    if (!part.empty()) {
      size_t eq = part.find('=');
      std::string_view name = part.substr(0, eq);
      std::string_view value = eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
      out.emplace_back(percent_decode(name, plus_is_space), percent_decode(value, plus_is_space));
    }
    if (amp == std::string_view::npos) break;
    s.remove_prefix(amp + 1);
  }
  return out;
}

// The pointer refers into f and holds while f lives unchanged. Names compare with case, unlike
// header names.
const std::string* find_field(const Fields& f, std::string_view name) {
  for (const auto& [n, v] : f)
    if (n == name) return &v;
  return nullptr;
}

// The buffer and *out stay untouched unless the result is 1. After 0 the caller appends more bytes
// and calls again, and the head is parsed anew from the start. Bytes behind the request stay in
// buf for the next call.
int take_request(std::string* buf, HttpRequest* out) {
  // The head ends at the first empty line; lines end with LF, a CR before it is dropped.
  size_t pos = 0;
  std::vector<std::string> lines;
  size_t head_end = std::string::npos;
  while (pos < buf->size()) {
    size_t lf = buf->find('\n', pos);
    if (lf == std::string::npos) break;
    std::string line = buf->substr(pos, lf - pos);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    pos = lf + 1;
    if (line.empty()) {
      if (lines.empty()) continue;  // blank lines before a request are tolerated (RFC 9112 2.2)
      head_end = pos;
      break;
    }
    lines.push_back(std::move(line));
  }
  // An unfinished head may grow to kMaxHead bytes before it is refused. The second test catches a
  // head that arrived complete but too long.
  if (head_end == std::string::npos) return buf->size() > kMaxHead ? -1 : 0;
  if (head_end > kMaxHead) return -1;

  HttpRequest r;
  r.head = buf->substr(0, head_end);
  r.request_line = lines[0];
  size_t sp1 = r.request_line.find(' ');
  // If there is no first space, npos is passed on, so the one test below covers both missing
  // spaces.
  size_t sp2 = sp1 == std::string::npos ? sp1 : r.request_line.find(' ', sp1 + 1);
  if (sp2 == std::string::npos) return -1;
  r.method = r.request_line.substr(0, sp1);
  r.target = r.request_line.substr(sp1 + 1, sp2 - sp1 - 1);
  r.version = r.request_line.substr(sp2 + 1);
  if (r.method.empty() || r.target.empty() || r.version.rfind("HTTP/", 0) != 0) return -1;
  size_t q = r.target.find('?');
  r.path = r.target.substr(0, q);
  if (q != std::string::npos) r.query_raw = r.target.substr(q + 1);
  r.query = split_fields(r.query_raw, false);
  for (size_t i = 1; i < lines.size(); ++i) {
    size_t colon = lines[i].find(':');
    // A line without a colon, or with nothing before it, fails the whole request.
    if (colon == std::string::npos || colon == 0) return -1;
    r.headers.emplace_back(lines[i].substr(0, colon), trim(std::string_view(lines[i]).substr(colon + 1)));
  }
  size_t body_len = 0;
  if (r.has_header("Content-Length")) {
    std::string v = r.header("Content-Length");
    // Digits alone are accepted, so signs and blanks fail. Nine digits at most keep strtoul from
    // overflowing before the comparison with kMaxBody.
    if (v.empty() || v.size() > 9 || v.find_first_not_of("0123456789") != std::string::npos) return -1;
    body_len = std::strtoul(v.c_str(), nullptr, 10);
    if (body_len > kMaxBody) return -1;
  }
  // The head is complete but the body is not: with a Content-Length of 10 and 4 body bytes
  // present, the answer is 0.
  if (buf->size() < head_end + body_len) return 0;
  r.body = buf->substr(head_end, body_len);
  buf->erase(0, head_end + body_len);
  *out = std::move(r);
  return 1;
}

bool basic_credentials(const HttpRequest& req, std::string* user, std::string* pass) {
  std::string v = req.header("Authorization");
  if (v.size() < 6 || !iequals(std::string_view(v).substr(0, 6), "Basic ")) return false;
  std::string b64 = trim(std::string_view(v).substr(6));
  // Base64 comes in groups of four characters. The upper limit also keeps the size well within the
  // int that EVP_DecodeBlock takes.
  if (b64.empty() || b64.size() % 4 != 0 || b64.size() > 4096) return false;
  std::string raw(b64.size() / 4 * 3 + 1, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(raw.data()),
                          reinterpret_cast<const unsigned char*>(b64.data()), static_cast<int>(b64.size()));
  if (n < 0) return false;
  size_t len = static_cast<size_t>(n);
  // EVP_DecodeBlock keeps the bytes that the padding stands for: drop one per "=".
  for (size_t i = b64.size(); i > 0 && b64[i - 1] == '='; --i) --len;
  raw.resize(len);
  // The first colon divides, so a password may contain colons and a user name may not.
  size_t colon = raw.find(':');
  if (colon == std::string::npos) return false;
  *user = raw.substr(0, colon);
  *pass = raw.substr(colon + 1);
  return true;
}

HttpReply code_reply(int code, const char* message) {
  HttpReply r;
  JsonPtr o = json_new_object();
  json_set_int(o.get(), "code", code);
  json_set_string(o.get(), "message", message);
  r.body = sim_json_text(o.get());
  r.code = code;
  r.has_code = true;
  return r;
}

namespace {
const char* reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 302:
      return "Found";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    default:
      return "Status";
  }
}
}  // namespace

std::string render_reply(const HttpReply& r, bool close, long content_length) {
  std::string out = "HTTP/1.1 " + std::to_string(r.status) + " " + reason(r.status) + "\r\n";
  if (!r.content_type.empty()) out += "Content-Type: " + r.content_type + "\r\n";
  // The announced length can differ from the body's: a number is written as given, which lets a
  // caller promise more bytes than follow. kNoLength is negative and so drops the header.
  long len = content_length == kLengthOfBody ? static_cast<long>(r.body.size()) : content_length;
  if (len >= 0) out += "Content-Length: " + std::to_string(len) + "\r\n";
  for (const auto& h : r.extra_headers) out += h + "\r\n";
  out += close ? "Connection: close\r\n" : "Connection: keep-alive\r\n";
  out += "\r\n";
  out += r.body;
  return out;
}
