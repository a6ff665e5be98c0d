// SPDX-License-Identifier: MIT
#include "vantord/http/dns.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <resolv.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "vantord/core/zd_log/zd_log.h"
#include "vantord/digest/bytes.h"
#include "vantord/http/connection.h"

namespace {

constexpr size_t kServerSlot = 100;
// An empty slot, or one that does not hold a dotted IPv4 address, is skipped by dns_lookup.
char g_dns_servers[3][kServerSlot];
std::atomic<uint16_t> g_dns_id{1};

constexpr int kDnsWaitSeconds = 3;
constexpr int kMaxPointers = 16;
constexpr size_t kMaxName = 255;

using byte_order::load_be16;
using byte_order::store_be16;

// The host without one trailing dot, as compared with the question of a reply.
size_t name_length(const char* host) {
  // The bound is 257 so that an overlong name stays too long even after its dot is dropped: 257
  // becomes 256, still above kMaxName.
  size_t n = strnlen(host, kMaxName + 2);
  if (n > 0 && host[n - 1] == '.') --n;
  return n;
}

// Closes the descriptor whenever dns_lookup moves on to the next server or returns.
struct Socket {
  int fd = -1;
  ~Socket() {
    if (fd >= 0) close(fd);
  }
};

}  // namespace

void set_internal_dns(const char* dns1, const char* dns2, const char* dns3) {
  const char* in[3] = {dns1, dns2, dns3};
  for (int i = 0; i < 3; ++i) {
    if (in[i] == nullptr) continue;
    std::snprintf(g_dns_servers[i], kServerSlot, "%s", in[i]);
  }
}

// Bytes 2 and 3 hold the flags: 0x81 0x80 decodes to qr 1, opcode 0, rd 1, ra 1 and rcode 0, a
// normal answer.
int dns_decode_header(const uint8_t* msg, size_t len, DnsHeader* h) {
  if (len < 12) return -1;
  h->id = load_be16(msg);
  h->qr = msg[2] >> 7;
  h->opcode = (msg[2] >> 3) & 0x0f;
  h->aa = (msg[2] >> 2) & 1;
  h->tc = (msg[2] >> 1) & 1;
  h->rd = msg[2] & 1;
  h->ra = msg[3] >> 7;
  h->rcode = msg[3] & 0x0f;
  h->qdcount = load_be16(msg + 4);
  h->ancount = load_be16(msg + 6);
  h->nscount = load_be16(msg + 8);
  h->arcount = load_be16(msg + 10);
  return 0;
}

int dns_decode_name(const uint8_t* msg, size_t len, size_t* pos, char* out) {
  size_t p = *pos;
  size_t end_in_place = 0;  // where the name ends as it stands at *pos; 0 until known
  size_t n = 0;
  int pointers = 0;
  out[0] = '\0';
  for (;;) {
    if (p >= len) return -1;
    uint8_t b = msg[p];
    if (b == 0) {
      if (end_in_place == 0) end_in_place = p + 1;
      break;
    }
    if ((b & 0xc0) == 0xc0) {
      if (p + 1 >= len || ++pointers > kMaxPointers) return -1;
      // The low 14 bits are an offset from the start of the message: 0xc0 0x0c points to byte 12,
      // just after the header.
      size_t target = static_cast<size_t>(((b & 0x3f) << 8) | msg[p + 1]);
      if (target >= p) return -1;  // only backwards: no loops
      // Only the first pointer fixes the end, since what follows in the message starts right after
      // its two bytes.
      if (end_in_place == 0) end_in_place = p + 2;
      p = target;
      continue;
    }
    if (b > 63) return -1;  // 0x40..0xbf: no such label type
    if (p + 1 + b > len) return -1;
    // Counts the separating dot as well. The longest name accepted is 254 characters, so its NUL
    // still fits in the 256 bytes of out.
    if (n + (n ? 1 : 0) + b >= kMaxName) return -1;
    if (n) out[n++] = '.';
    std::memcpy(out + n, msg + p + 1, b);
    n += b;
    out[n] = '\0';
    p += 1 + b;
  }
  *pos = end_in_place;
  return 0;
}

int dns_build_query(const char* host, uint16_t id, uint8_t* out, size_t out_size) {
  size_t n = name_length(host);
  // The encoded name takes n + 2 bytes: each dot turns into a length byte, plus one length byte in
  // front and the zero at the end. Four more hold the type and class.
  if (n == 0 || n > kMaxName || out_size < 12 + n + 2 + 4) return -1;
  std::memset(out, 0, 12);
  store_be16(out, id);
  out[2] = 0x01;  // RD
  store_be16(out + 4, 1);
  size_t w = 12;
  size_t start = 0;
  // Writes "ab.c" as 2 a b 1 c. After the last label start is n + 1, which ends the loop; it
  // equals n only after a second trailing dot, and the empty label found there is refused.
  while (start <= n) {
    const char* dot = static_cast<const char*>(std::memchr(host + start, '.', n - start));
    size_t label = (dot ? static_cast<size_t>(dot - host) : n) - start;
    if (label == 0 || label > 63) return -1;
    out[w++] = static_cast<uint8_t>(label);
    std::memcpy(out + w, host + start, label);
    w += label;
    start += label + 1;
  }
  out[w++] = 0;
  store_be16(out + w, 1);      // QTYPE A
  store_be16(out + w + 2, 1);  // QCLASS IN
  return static_cast<int>(w + 4);
}

int dns_parse_reply(const uint8_t* msg, size_t len, uint16_t id, const char* host, char* ip_text) {
  DnsHeader h;
  if (dns_decode_header(msg, len, &h) != 0) return -1;
  if (h.id != id || h.qr != 1 || h.rcode != 0 || h.ancount < 1) return -1;
  // The question must be the one asked.
  if (h.qdcount != 1) return -1;
  char name[kMaxName + 1];
  size_t pos = 12;
  if (dns_decode_name(msg, len, &pos, name) != 0 || pos + 4 > len) return -1;
  size_t hn = name_length(host);
  // Compared without regard to case, as DNS names are; the trailing dot is left out because
  // decoded names have none.
  if (std::strlen(name) != hn || strncasecmp(name, host, hn) != 0) return -1;
  if (load_be16(msg + pos) != 1 || load_be16(msg + pos + 2) != 1) return -1;
  pos += 4;
  bool found = false;
  uint8_t addr[4];
  for (unsigned i = 0; i < h.ancount; ++i) {
    // The name is decoded only to move pos past it. The 10 bytes after it are type, class, a
    // 4-byte time to live and the data length.
    if (dns_decode_name(msg, len, &pos, name) != 0 || pos + 10 > len) return -1;
    uint16_t type = load_be16(msg + pos);
    uint16_t klass = load_be16(msg + pos + 2);
    uint16_t rdlength = load_be16(msg + pos + 8);
    pos += 10;
    // pos is at most len here, so the subtraction cannot wrap. Records of other types, such as
    // aliases, are stepped over by their length.
    if (rdlength > len - pos) return -1;
    if (type == 1 && klass == 1 && rdlength == 4) {
      std::memcpy(addr, msg + pos, 4);
      found = true;  // a later A record replaces an earlier one
    }
    pos += rdlength;
  }
  if (!found) return -1;
  std::snprintf(ip_text, kDnsIpTextSize, "%u.%u.%u.%u", addr[0], addr[1], addr[2], addr[3]);
  return 0;
}

int dns_lookup(const char* host, char* ip_text) {
  std::unique_ptr<uint8_t[]> query(new (std::nothrow) uint8_t[kDnsMessageSize]);
  std::unique_ptr<uint8_t[]> reply(new (std::nothrow) uint8_t[kDnsMessageSize]);
  if (!query || !reply) {
    ZLOG(ZD_FUNCTION, 1, "dns_lookup fail, havn't enough memory");
    return -1;
  }
  // The counter starts at 1, so the first query carries 2; after 65535 it wraps to 0. All servers
  // asked in one lookup get the same identifier.
  uint16_t id = static_cast<uint16_t>(g_dns_id.fetch_add(1) + 1);
  int qlen = dns_build_query(host, id, query.get(), kDnsMessageSize);
  if (qlen < 0) {
    ZERR("dns_lookup: cannot query name of %zu characters", std::strlen(host));
    return -1;
  }
  for (const char* server : g_dns_servers) {
    struct sockaddr_in sa {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(53);
    if (server[0] == '\0' || inet_pton(AF_INET, server, &sa.sin_addr) != 1) continue;
    Socket s;
    s.fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s.fd < 0) continue;
    // A connected UDP socket receives only datagrams from this server. Each server gets a new
    // socket, so a late reply from the previous one is not read here.
    if (connect(s.fd, reinterpret_cast<struct sockaddr*>(&sa), sizeof sa) != 0) continue;
    if (send(s.fd, query.get(), static_cast<size_t>(qlen), MSG_NOSIGNAL) != qlen) continue;
    if (wait_readable(s.fd, kDnsWaitSeconds) != 0) continue;
    ssize_t n = recv(s.fd, reply.get(), kDnsMessageSize, 0);
    if (n <= 0) continue;
    if (dns_parse_reply(reply.get(), static_cast<size_t>(n), id, host, ip_text) == 0) return 0;
  }
  return -1;
}

// Nothing is written to conn or text unless an address was found.
int dns_resove(const char* host, HttpsConnection* conn, char* text, size_t text_size) {
  char ip[kDnsIpTextSize] = "";
  struct in_addr addr {};
  struct addrinfo hints {};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  // Has no effect while a host name is passed.
  hints.ai_flags = AI_PASSIVE;
  struct addrinfo* res = nullptr;
  int rc = getaddrinfo(host, nullptr, &hints, &res);
  if (rc == 0 && res != nullptr && res->ai_addr != nullptr && res->ai_family == AF_INET) {
    addr = reinterpret_cast<struct sockaddr_in*>(res->ai_addr)->sin_addr;
    inet_ntop(AF_INET, &addr, ip, sizeof ip);
    freeaddrinfo(res);
    ZLOG(ZD_FUNCTION, 4, "IP address [%s] for hostname - <%s>", ip, host);
  } else {
    if (res != nullptr) freeaddrinfo(res);
    // Reloads the resolver configuration, so that later system lookups see changed name servers.
    res_init();
    if (dns_lookup(host, ip) != 0 || inet_pton(AF_INET, ip, &addr) != 1) {
      ZERR("check dns address!!! getaddrinfo(%d) - %s.", rc, gai_strerror(rc));
      return CONNECT_NO_NAME;
    }
    ZLOG(ZD_FUNCTION, 4, "internal resolv IP address [%s] for hostname - <%s>", ip, host);
  }
  if (conn != nullptr) conn->server_addr.sin_addr = addr;
  if (text != nullptr && text_size > 0) {
    std::memset(text, 0, text_size);
    std::strncpy(text, ip, text_size - 1);
  }
  return 0;
}
