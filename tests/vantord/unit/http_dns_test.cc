// SPDX-License-Identifier: MIT
// The daemon's own DNS client against dnsmasq and a scripted responder, on loopback in the
// test's own network namespace.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "peers.h"
#include "vantord/core/settings/settings.h"
#include "vantord/http/connection.h"
#include "vantord/http/dns.h"
#include "vantord/test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

// High byte first, as DNS sends its 16-bit fields: 0x8180 becomes 81 80. Bits above the low 16 are
// dropped.
Bytes u16(unsigned v) { return {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)}; }
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// Turns a dotted name into length-prefixed labels closed by a zero byte: "t.vt.test" gives 1 t, 2
// vt, 4 test, 0, which is 11 bytes. Label lengths are not checked here, so a caller that wants a
// valid name must keep each label within 63 bytes.
Bytes name(const std::string& dotted) {
  Bytes out;
  size_t start = 0;
  while (start < dotted.size()) {
    size_t dot = dotted.find('.', start);
    // The last label has no dot after it. Taking the end of the string instead lets the same code
    // emit it, and start then lands past the end and stops the loop.
    if (dot == std::string::npos) dot = dotted.size();
    out.push_back(static_cast<uint8_t>(dot - start));
    out.insert(out.end(), dotted.begin() + static_cast<long>(start), dotted.begin() + static_cast<long>(dot));
    start = dot + 1;
  }
  out.push_back(0);
  return out;
}
// The owner is passed as raw bytes, so a case can give a written-out name, a pointer or a
// malformed one. RDLENGTH is derived from rdata and therefore agrees with it; a record with a
// wrong address length is made by passing more data. The four fixed bytes are the TTL, 60 seconds.
Bytes rr(const Bytes& owner, unsigned type, unsigned klass, const Bytes& rdata) {
  return cat({owner, u16(type), u16(klass), {0, 0, 0, 60}, u16(static_cast<unsigned>(rdata.size())), rdata});
}
// The top two bits mark a pointer and the rest is the offset, 12, where the question starts right
// after the fixed-size header.
const Bytes kAtQuestion = {0xc0, 0x0c};  // pointer to the question's name
Bytes a(unsigned last) { return {127, 0, 0, static_cast<uint8_t>(last)}; }

// A reply to `q`: its identifier, the given flags and answer count, its question echoed
// (or `question` instead), then `answers`.
Bytes reply(const Bytes& q, const Bytes& answers, unsigned ancount, unsigned flags = 0x8180, int id_delta = 0,
            const Bytes* question = nullptr) {
  // The sum is cut to 16 bits when written, so a delta wraps instead of spilling over. Query 2
  // with a delta of 1 is answered as 3.
  unsigned id = ((q[0] << 8) | q[1]) + static_cast<unsigned>(id_delta);
  // Copies everything behind the 12-byte header, which is exactly the question because the query
  // carries no further records. The echo therefore has the query's length, and the first answer
  // starts at offset q.size().
  Bytes qpart = question ? *question : Bytes(q.begin() + 12, q.end());
  return cat({u16(id & 0xffff), u16(flags), u16(1), u16(ancount), u16(0), u16(0), qpart, answers});
}

const char* kHost = "dev.vt.test";

class DnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VT_REQUIRE_NETNS();
    settings_set_int(&DaemonSettings::conn_timeout, 5);
  }
};

// --- replies from a scripted server: the bad ones are refused and the next server is asked ---

struct ReplyCase {
  const char* what;
  std::function<Bytes(const Bytes& q)> make;
  const char* want;  // the address taken from the first server, or nullptr: refused
};

// Needs extra to be at least 1, since the owner must have a last pointer to refer to. Every
// pointer leads backwards to a valid name, so the 16 and 17 pointer cases differ in nothing but
// the count.
Bytes chain_of_pointers(const Bytes& q, int extra) {
  // A first record (type 99) whose data holds `extra` pointers, each to the one before (the first
  // to the question's name); the A record's owner points at the last: 1 + extra pointers.
  size_t rdata_at = q.size() + 2 + 10;  // after the question: owner pointer, then the fixed fields
  Bytes rdata;
  for (int i = 0; i < extra; ++i) {
    // For dev.vt.test the query is 29 bytes, so rdata_at is 41. The pointers at 41, 43 and 45 then
    // lead to 12, 41 and 43.
    size_t target = i == 0 ? 12 : rdata_at + static_cast<size_t>(2 * (i - 1));
    rdata.push_back(static_cast<uint8_t>(0xc0 | (target >> 8)));
    rdata.push_back(static_cast<uint8_t>(target));
  }
  // With extra 15 this is 41 + 28 = 69, the start of the fifteenth pointer; the owner adds the
  // sixteenth.
  size_t last = rdata_at + static_cast<size_t>(2 * (extra - 1));
  Bytes owner = {static_cast<uint8_t>(0xc0 | (last >> 8)), static_cast<uint8_t>(last)};
  return reply(q, cat({rr(kAtQuestion, 99, 1, rdata), rr(owner, 1, 1, a(7))}), 2);
}

// The replies are built when the query arrives, because the identifier, the echoed question and
// the pointer offsets all depend on it.
std::vector<ReplyCase> reply_cases() {
  return {
      {"one A record", [](const Bytes& q) { return reply(q, rr(kAtQuestion, 1, 1, a(7)), 1); }, "127.0.0.7"},
      {"CNAME then two A records: the last wins",
       [](const Bytes& q) {
         return reply(q,
                      cat({rr(kAtQuestion, 5, 1, name("t.vt.test")), rr(name("t.vt.test"), 1, 1, a(7)),
                           rr(name("t.vt.test"), 1, 1, a(8))}),
                      3);
       },
       "127.0.0.8"},
      {"owner name written out", [](const Bytes& q) { return reply(q, rr(name(kHost), 1, 1, a(7)), 1); }, "127.0.0.7"},
      {"16 pointers in one name", [](const Bytes& q) { return chain_of_pointers(q, 15); }, "127.0.0.7"},
      {"17 pointers in one name", [](const Bytes& q) { return chain_of_pointers(q, 16); }, nullptr},
      {"other identifier", [](const Bytes& q) { return reply(q, rr(kAtQuestion, 1, 1, a(7)), 1, 0x8180, 1); }, nullptr},
      {"not a response (QR 0)", [](const Bytes& q) { return reply(q, rr(kAtQuestion, 1, 1, a(7)), 1, 0x0180); },
       nullptr},
      {"RCODE 3", [](const Bytes& q) { return reply(q, Bytes{}, 0, 0x8183); }, nullptr},
      {"ANCOUNT 0", [](const Bytes& q) { return reply(q, Bytes{}, 0); }, nullptr},
      {"self pointer",
       [](const Bytes& q) {
         // The echoed question is as long as the one asked, so this offset is where the owner
         // itself is written. Following it without a limit would never end.
         size_t at = q.size();
         return reply(q, rr({static_cast<uint8_t>(0xc0 | (at >> 8)), static_cast<uint8_t>(at)}, 1, 1, a(7)), 1);
       },
       nullptr},
      {"pointer forward",
       [](const Bytes& q) {
         // Four bytes on is the record's own class field, whose first byte is 0. A reader that
         // followed the pointer would find an empty name there rather than run off the reply.
         return reply(q, rr({0xc0, static_cast<uint8_t>(q.size() + 4)}, 1, 1, a(7)), 1);
       },
       nullptr},
      {"cut inside a record",
       [](const Bytes& q) {
         // RDLENGTH was written before the cut and still says 4, while two bytes of data remain.
         Bytes r = reply(q, rr(kAtQuestion, 1, 1, a(7)), 1);
         r.pop_back();  // two bytes of the address missing
         r.pop_back();
         return r;
       },
       nullptr},
      {"ANCOUNT 100 in a short reply", [](const Bytes& q) { return reply(q, rr(kAtQuestion, 1, 1, a(7)), 100); },
       nullptr},
      {"wrong question",
       [](const Bytes& q) {
         // The identifier and flags still match, and the answer's pointer now leads to the
         // substituted name, so the reply agrees with itself but not with the query.
         Bytes other = cat({name("evil.vt.test"), u16(1), u16(1)});
         return reply(q, rr(kAtQuestion, 1, 1, a(7)), 1, 0x8180, 0, &other);
       },
       nullptr},
      {"A record of class CH only", [](const Bytes& q) { return reply(q, rr(kAtQuestion, 1, 3, a(7)), 1); }, nullptr},
      {"A record with RDLENGTH 5 only",
       [](const Bytes& q) {
         return reply(q, rr(kAtQuestion, 1, 1, {127, 0, 0, 7, 0}), 1);
       },
       nullptr},
      {"label of 64 bytes",
       [](const Bytes& q) {
         // 64 is one more than a label may hold, and its top bits are not those of a pointer
         // either.
         return reply(q, rr(cat({{64}, Bytes(64, 'x'), {0}}), 1, 1, a(7)), 1);
       },
       nullptr},
      {"CNAME only, no A record", [](const Bytes& q) { return reply(q, rr(kAtQuestion, 5, 1, name("t.vt.test")), 1); },
       nullptr},
      {"header only", [](const Bytes& q) { return Bytes(q.begin(), q.begin() + 12); }, nullptr},
  };
}

// GoogleTest finds this by argument lookup and prints the case's label in place of the raw bytes
// of the struct.
void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.what; }

class DnsReplyTest : public DnsTest, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(DnsReplyTest, FirstServerOrNext) {
  const ReplyCase& c = GetParam();
  DnsResponder scripted, good;
  ASSERT_TRUE(scripted.start("127.0.0.2", c.make));
  ASSERT_TRUE(good.start("127.0.0.3", [](const Bytes& q) { return reply(q, rr(kAtQuestion, 1, 1, a(99)), 1); }));
  set_internal_dns("127.0.0.2", "127.0.0.3", "");
  char ip[kDnsIpTextSize] = "unchanged";
  ASSERT_EQ(dns_lookup(kHost, ip), 0);
  // The second server answers with 99, an address no scripted case uses, so the text shows whose
  // reply was taken.
  EXPECT_STREQ(ip, c.want ? c.want : "127.0.0.99");
  EXPECT_EQ(scripted.queries(), 1);
  // An accepted reply ends the search; a refused one moves it on without asking the first server
  // again.
  EXPECT_EQ(good.queries(), c.want ? 0 : 1);

  // Alone, a refused reply fails the lookup and leaves the output as it was.
  if (c.want == nullptr) {
    set_internal_dns("127.0.0.2", "", "");
    char ip2[kDnsIpTextSize] = "unchanged";
    EXPECT_EQ(dns_lookup(kHost, ip2), -1);
    EXPECT_STREQ(ip2, "unchanged");
  }
}

INSTANTIATE_TEST_SUITE_P(Replies, DnsReplyTest, ::testing::ValuesIn(reply_cases()), CaseName<&ReplyCase::what>());

// --- the query itself ---

TEST_F(DnsTest, FirstQueryCarriesIdentifierTwoAndTheStandardLayout) {
  DnsResponder s;
  ASSERT_TRUE(s.start("127.0.0.2", [](const Bytes& q) { return reply(q, rr(kAtQuestion, 1, 1, a(7)), 1); }));
  set_internal_dns("127.0.0.2", "", "");
  char ip[kDnsIpTextSize];
  ASSERT_EQ(dns_lookup(kHost, ip), 0);
  ASSERT_EQ(dns_lookup(kHost, ip), 0);
  auto got = s.received();
  ASSERT_EQ(got.size(), 2u);
  // Flags 0x0100 ask for recursion, one question is counted and the other three counts are zero;
  // type 1 and class 1 request an IPv4 address.
  Bytes want = cat({u16(2), u16(0x0100), u16(1), u16(0), u16(0), u16(0), name(kHost), u16(1), u16(1)});
  EXPECT_EQ(got[0], want);
  // The second lookup carries 3, so the identifier runs on from one call to the next.
  EXPECT_EQ(got[1][0], 0);
  EXPECT_EQ(got[1][1], 3);
}

TEST_F(DnsTest, NamesThatCannotBeAskedAreNotSent) {
  DnsResponder s;
  ASSERT_TRUE(s.start("127.0.0.2", [](const Bytes& q) { return reply(q, rr(kAtQuestion, 1, 1, a(7)), 1); }));
  set_internal_dns("127.0.0.2", "", "");
  char ip[kDnsIpTextSize];
  const std::string long_label = std::string(64, 'x') + ".vt.test";
  std::string long_name;
  while (long_name.size() < 256) long_name += "abcdefghi.";
  // The loop stops at 260 characters, giving 264 with this ending. Each label is short, so the
  // total length is the sole reason to refuse the name.
  long_name += "test";
  for (const std::string& host : {long_label, long_name, std::string("a..vt.test"), std::string(".vt.test")}) {
    EXPECT_EQ(dns_lookup(host.c_str(), ip), -1) << host;
  }
  // A failed lookup alone could also mean a refused reply; the zero count shows that nothing went
  // out.
  EXPECT_EQ(s.queries(), 0);
  // 63 is the longest label that may be sent.
  EXPECT_EQ(dns_lookup((std::string(63, 'x') + ".vt.test").c_str(), ip), 0);
}

// --- dnsmasq as the server ---

class DnsmasqTest : public DnsTest {
 protected:
  void SetUp() override {
    DnsTest::SetUp();
    // A skip in the base SetUp returns from that function only. Without this check dnsmasq would
    // be started although the test is skipped.
    if (IsSkipped()) return;
    // The address option without an address makes dnsmasq itself deny other names under vt.test,
    // so unknown ones fail without being forwarded.
    ASSERT_TRUE(dnsmasq_.start(
        root_.path(), "127.0.0.1",
        {"--host-record=only.vt.test,127.0.10.1", "--host-record=multi.vt.test,127.0.20.1",
         "--host-record=multi.vt.test,127.0.20.2", "--cname=alias.vt.test,multi.vt.test", "--address=/vt.test/"}));
  }
  // Declared before the server so that it is destroyed after it, and the directory outlasts the
  // process using it.
  TempRoot root_;
  Dnsmasq dnsmasq_;
};

TEST_F(DnsmasqTest, NameKnownOnlyToTheOwnServers) {
  set_internal_dns("127.0.0.1", "", "");
  char ip[kDnsIpTextSize];
  ASSERT_EQ(dns_lookup("only.vt.test", ip), 0);
  EXPECT_STREQ(ip, "127.0.10.1");

  // dns_resove: the system resolver does not know the name, the own client does.
  HttpsConnection conn;
  char text[8];
  // Leaves no terminator in the buffer, so the string comparison below also proves that one is
  // written.
  std::memset(text, 'x', sizeof text);
  ASSERT_EQ(dns_resove("only.vt.test", &conn, text, sizeof text), 0);
  EXPECT_EQ(conn.server_addr.sin_addr.s_addr, htonl(0x7f000a01));
  EXPECT_STREQ(text, "127.0.1");  // cut to the text size - 1
}

TEST_F(DnsmasqTest, CnameFollowedByTwoAddressesGivesTheLast) {
  set_internal_dns("127.0.0.1", "", "");
  char ip[kDnsIpTextSize];
  ASSERT_EQ(dns_lookup("alias.vt.test", ip), 0);
  // dnsmasq puts the CNAME first and the two A records after it; the last one is taken.
  std::string got = ip;
  // Either address passes because the order of the two records is not fixed here; the scripted
  // CNAME case pins down that the last one wins.
  EXPECT_TRUE(got == "127.0.20.1" || got == "127.0.20.2") << got;
}

TEST_F(DnsmasqTest, UnknownNameFails) {
  // The same server fills all three places, so the lookup fails only after the whole list has been
  // tried.
  set_internal_dns("127.0.0.1", "127.0.0.1", "127.0.0.1");
  char ip[kDnsIpTextSize] = "unchanged";
  EXPECT_EQ(dns_lookup("nosuch.vt.test", ip), -1);
  EXPECT_STREQ(ip, "unchanged");
  HttpsConnection conn;
  // A null text buffer of size 0 is accepted by callers that need just the address.
  EXPECT_EQ(dns_resove("nosuch.vt.test", &conn, nullptr, 0), 12);
  EXPECT_EQ(conn.server_addr.sin_addr.s_addr, 0u);
}

TEST_F(DnsmasqTest, SilentServerIsPassedAfterItsWait) {
  DnsResponder silent;
  ASSERT_TRUE(silent.start("127.0.0.2", [](const Bytes&) { return Bytes{}; }));
  set_internal_dns("127.0.0.2", "127.0.0.1", "");
  char ip[kDnsIpTextSize];
  ASSERT_EQ(dns_lookup("only.vt.test", ip), 0);
  EXPECT_STREQ(ip, "127.0.10.1");
  // One query means the silent server is not asked again before the next one gets its turn.
  EXPECT_EQ(silent.queries(), 1);
}

}  // namespace
