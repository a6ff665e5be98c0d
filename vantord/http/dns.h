// SPDX-License-Identifier: MIT
// Name resolution of the HTTP client: the system resolver first, then an own DNS client (RFC 1035
// over UDP) that asks the three configured servers in turn, 3 seconds each.
#pragma once
#include <cstddef>
#include <cstdint>

struct HttpsConnection;

constexpr size_t kDnsMessageSize = 512;
constexpr size_t kDnsIpTextSize = 16;  // a dotted IPv4 address and its NUL

// The decoded 12-byte message header.
struct DnsHeader {
  uint16_t id;
  uint8_t qr, opcode, aa, tc, rd, ra, rcode;
  uint16_t qdcount, ancount, nscount, arcount;
};

// Each argument that is not nullptr replaces its server slot (dotted IPv4, at most 99 chars).
void set_internal_dns(const char* dns1, const char* dns2, const char* dns3);

// 0, or 12 when neither resolver knows the host. conn (may be nullptr) gets the address cached;
// text (may be nullptr) gets the dotted address, cut to text_size - 1 and zero-filled.
int dns_resove(const char* host, HttpsConnection* conn, char* text, size_t text_size);

// The own DNS client: 0 with the dotted address in ip_text (kDnsIpTextSize bytes), or -1.
int dns_lookup(const char* host, char* ip_text);

// Builds the query for an A record of host; the message length, or -1 when the name cannot be
// sent (longer than 255 characters, an empty label or one longer than 63).
int dns_build_query(const char* host, uint16_t id, uint8_t* out, size_t out_size);

// Checks a reply against the query for host with identifier id and takes the last A record of
// its answer section: 0 with ip_text set, or -1 (ip_text untouched) when the reply is not usable.
int dns_parse_reply(const uint8_t* msg, size_t len, uint16_t id, const char* host, char* ip_text);

// Decodes a name at *pos (RFC 1035 4.1.4) into out (256 bytes), advancing *pos past the name as
// it stands in place. At most 16 pointers, each to an earlier offset; labels 1 to 63 bytes;
// the decoded name must stay below 255 characters. 0, or -1 when the name cannot be parsed.
int dns_decode_name(const uint8_t* msg, size_t len, size_t* pos, char* out);

int dns_decode_header(const uint8_t* msg, size_t len, DnsHeader* h);
