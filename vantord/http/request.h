// SPDX-License-Identifier: MIT
// Requests and responses over a connection: the API request layout, sending, bounded response
// reception (into a buffer or streamed to a file), 302 detection, and one complete exchange.
#pragma once
#include <cstddef>
#include <cstdio>

#include "vantord/core/result.h"  // the EXCHANGE_ codes
#include "vantord/http/connection.h"

struct json_object;

constexpr size_t kRequestSize = 1024;     // callers' request buffers
constexpr int kApiResponseSize = 4096;    // the exchange's response buffer
constexpr size_t kHeaderCopySize = 2048;  // a caller's header copy (at most 2047 bytes kept)
constexpr int kApiTimeoutSeconds = 10;

// Writes the API request (method, path, optional body, Authorization by auth kind "KEY",
// "TOKEN", "pass_TOKEN" or none) into req. 0, or -1 when it does not fit in req_size bytes.
int construct_request(char* req, size_t req_size, const char* method, const char* path, const char* body,
                      const char* auth);

// 0 when every byte was written, -1 otherwise. Never raises SIGPIPE.
int send_https_buf(HttpsConnection* conn, const char* bytes, size_t len);
int send_https(HttpsConnection* conn, const char* text);
int send_http_buf(int sock, const char* bytes, size_t len);
int send_http(int sock, const char* text);

// Receives one response within timeout_s seconds in all: the bytes received (header and body),
// 0 when nothing arrived, or -2 for a 302 (the buffer then begins with the NUL-terminated
// location when the response had one). With a file the body is appended to it; a response
// longer than the buffer is drained (streamed to the file when given).
int recv_https(HttpsConnection* conn, char* buf, int size, int timeout_s, FILE* file);
int recv_http(int sock, char* buf, int size, int timeout_s, FILE* file);
// The same; on -2 *location_len is the location's length, or -1 when the 302 carried none.
int recv_https_with_location(HttpsConnection* conn, char* buf, int size, int timeout_s, FILE* file, int* location_len);
int recv_http_with_location(int sock, char* buf, int size, int timeout_s, FILE* file, int* location_len);

// Where a received response left its connection. Only a response that stated its length and
// was taken off the connection to exactly that length, with nothing behind it, leaves the
// stream at a reply boundary; the rest of one cut short, the bytes after one longer than it
// stated, or the rest of one that stated none would be read as the next response.
struct RecvEnd {
  long expected = -1;  // head plus stated body length; -1 when no length was stated
  bool at_boundary = false;
};
// recv_https, also telling where the response ended.
int recv_https_end(HttpsConnection* conn, char* buf, int size, int timeout_s, FILE* file, RecvEnd* end);
// Whether bytes wait on a kept-open connection before a request asked for any (the late rest of
// an earlier response): the connection is then at no reply boundary and must carry no request.
bool https_unread_waiting(HttpsConnection* conn);

// Over len bytes (not NUL-terminated): 0 for a 302 (its location, when it has one, moved to the
// start of the text, NUL-terminated inside the len bytes and its length stored in *location_len,
// -1 when there is none), 1 for any other status, -1 when the text does not begin with a status
// line.
int check_redirect_n(char* text, size_t len, int* location_len);

// The end of the header block (the offset just past the first blank line) within len bytes, or -1.
long http_header_end(const char* buf, size_t len);
// The value of a "Content-Length:" header within the first header_len bytes: a header at the
// start of a line, any case, blanks before the digits. -1 when there is none or it overflows.
long http_content_length(const char* buf, size_t header_len);

// One exchange on a TLS connection: 0, 15 not connected, 21 send failed (closed), 22 save file
// not writable or nothing usable received (closed unless the file failed). json and
// header_copy (2048 bytes, zeroed by the caller) may be nullptr. A response that leaves the
// connection at no reply boundary (RecvEnd) closes it after its bytes are read. With a save
// path, a response of 4096 bytes or more, or one cut short of its stated length, is 22: its
// body cannot be saved whole. The save file is replaced (replace_file) only by a whole body;
// on any failure the previous file stays as it was.
int https_handle_request_save_header(HttpsConnection* conn, const char* request, const char* save_path,
                                     json_object** json, char* header_copy);
int https_handle_request(HttpsConnection* conn, const char* request, const char* save_path, json_object** json);
