// SPDX-License-Identifier: MIT
// The Parameter Service's datagrams on 127.0.0.1:6907: the 32-byte header of the web server's
// requests and of the replies, the request text behind it, and the parameter lookup. Header
// words are 32-bit unsigned integers in the host's byte order. Header-only: vantorctl uses it too.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

constexpr uint16_t kParamPort = 6907;
constexpr size_t kParamHeaderSize = 32;
constexpr size_t kParamDatagramMax = 256;                               // bytes of a request that are read
constexpr size_t kParamTextMax = kParamDatagramMax - kParamHeaderSize;  // longest request text
constexpr size_t kParamReplyTextMax = 4063;                             // longest JSON text of one reply
constexpr uint32_t kParamMarker = 0x8888;

struct ParamRequestHeader {
  uint8_t unused0[8];
  uint32_t cookie;        // copied into every reply
  uint32_t remote_ip;     // the browser's IPv4 address as the web server saw it; logged only
  uint32_t num_variable;  // logged only
  uint32_t echo_value;    // copied into the reply when the marker is present
  uint32_t marker;        // kParamMarker asks for the marker in the reply
  uint8_t marker_flag;    // the marker counts only when this byte is 0
  uint8_t unused29[3];
};
static_assert(sizeof(ParamRequestHeader) == kParamHeaderSize);
static_assert(offsetof(ParamRequestHeader, cookie) == 8);
static_assert(offsetof(ParamRequestHeader, remote_ip) == 12);
static_assert(offsetof(ParamRequestHeader, num_variable) == 16);
static_assert(offsetof(ParamRequestHeader, echo_value) == 20);
static_assert(offsetof(ParamRequestHeader, marker) == 24);
static_assert(offsetof(ParamRequestHeader, marker_flag) == 28);

// The reply header for a request header: all zero but the cookie, and the marker with the
// request's echo value when the request carries the marker with a zero flag.
inline ParamRequestHeader param_reply_header(const ParamRequestHeader& req) {
  ParamRequestHeader out{};
  out.cookie = req.cookie;
  if (req.marker == kParamMarker && req.marker_flag == 0) {
    out.marker = kParamMarker;
    out.echo_value = req.echo_value;
  }
  return out;
}

// A datagram: the header followed by `text` (no terminator).
inline std::string param_datagram(const ParamRequestHeader& h, std::string_view text) {
  std::string out(reinterpret_cast<const char*>(&h), sizeof h);
  out.append(text);
  return out;
}

// The value of `name` in a request text: the first occurrence of "name=" anywhere in the text
// (not only after "&"), up to the next "&" or the end. false when the name does not occur.
inline bool param_lookup(std::string_view text, std::string_view name, std::string* value) {
  std::string key(name);
  key += '=';
  size_t at = text.find(key);
  if (at == std::string_view::npos) return false;
  std::string_view rest = text.substr(at + key.size());
  size_t end = rest.find('&');
  if (value) value->assign(rest.substr(0, end));
  return true;
}
