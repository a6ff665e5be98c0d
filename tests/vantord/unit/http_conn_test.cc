// SPDX-License-Identifier: MIT
// Connections: URL splitting, TCP connect options, TLS connect and verification, the address
// cache, liveness, and the TLS library start. Peers run on loopback in the test's own namespace.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/rand.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "peers.h"
#include "vantord/core/settings/settings.h"
#include "vantord/http/connection.h"
#include "vantord/http/dns.h"
#include "vantord/test_support.h"

namespace {

int g_rand_calls = 0;

}  // namespace

// The C library's pseudo-random function, replaced for this program: the TLS start must never
// take seed material from it.
extern "C" int rand(void) {
  ++g_rand_calls;
  return 4;
}

namespace {

TEST(SslLibraryInit, SeedsWithoutRand) {
  ssl_library_init();
  EXPECT_EQ(g_rand_calls, 0);
  EXPECT_EQ(RAND_status(), 1);
  unsigned char b[16];
  EXPECT_EQ(RAND_bytes(b, sizeof b), 1);
}

struct UrlCase {
  const char* url;
  const char* host;
  const char* path;
  int port;
};

TEST(ParseUrl, Table) {
  const UrlCase cases[] = {
      {"https://h:8443/a/b", "h", "/a/b", 8443},
      {"h", "h", "", 443},
      {"http://h/x", "h", "/x", 80},
      {"https://h.example/p?q=1", "h.example", "/p?q=1", 443},
      {"ftp://f.example/pkg", "f.example", "/pkg", 21},
      {"http://h:81", "h", "", 81},
      {"h:99999/x", "h", "/x", 0},
  };
  for (const auto& c : cases) {
    char host[kUrlHostSize], path[kUrlPathSize];
    int port = -1;
    parse_url(c.url, host, sizeof host, path, &port, sizeof path);
    EXPECT_STREQ(host, c.host) << c.url;
    EXPECT_STREQ(path, c.path) << c.url;
    EXPECT_EQ(port, c.port) << c.url;
  }
  // Empty URL: outputs cleared, port unchanged.
  char host[8] = "x", path[8] = "y";
  int port = 7;
  parse_url("", host, sizeof host, path, &port, sizeof path);
  EXPECT_STREQ(host, "");
  EXPECT_STREQ(path, "");
  EXPECT_EQ(port, 7);
  // Outputs are cut to their sizes.
  parse_url("https://abcdefghijk/0123456789", host, sizeof host, path, &port, sizeof path);
  EXPECT_STREQ(host, "abcdefg");
  EXPECT_STREQ(path, "/012345");
}

int listen_on(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  struct sockaddr_in sa {};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(fd, 8) != 0) return -1;
  return fd;
}

TEST(ConnectNonb, SegmentSizeOnlyStrictlyBetween512And1420) {
  VT_REQUIRE_NETNS();
  int ls = listen_on(9000);
  ASSERT_GE(ls, 0);
  struct sockaddr_in sa {};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(9000);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const struct {
    const char* mss;
    bool set;
  } cases[] = {{"1400", true}, {"513", true}, {"512", false}, {"1420", false}, {"", false}, {"abc", false}};
  for (const auto& c : cases) {
    settings_set(&DaemonSettings::tcp_mss, c.mss);
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(connect_nonb(fd, &sa, 5), 0) << c.mss;
    int mss = 0;
    socklen_t len = sizeof mss;
    ASSERT_EQ(getsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &mss, &len), 0);
    // Loopback's own segment size is far above 1420.
    if (c.set) {
      EXPECT_LE(mss, std::atoi(c.mss)) << c.mss;
    } else {
      EXPECT_GT(mss, 1420) << c.mss;
    }
    close(fd);
    int peer = accept(ls, nullptr, nullptr);
    if (peer >= 0) close(peer);
  }
  close(ls);
  settings_set(&DaemonSettings::tcp_mss, "");
}

// A test CA trusted through SSL_CERT_FILE and a TLS test server on 127.0.0.1:8443.
class TlsConnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VT_REQUIRE_NETNS();
    ASSERT_TRUE(prepare_http_client(root_.path(), &pki_));
  }
  // Starts the server with a certificate for `name` on port 8443.
  void serve(TestServer& s, const std::string& name, std::vector<std::string> args = {}) {
    std::string cert, key;
    ASSERT_TRUE(pki_.issue(name, &cert, &key));
    args.insert(args.begin(), {"--cert", cert, "--key", key});
    ASSERT_TRUE(s.start(root_.at("/server" + std::to_string(++servers_) + ".log"), args));
  }
  TempRoot root_;
  TestPki pki_{root_.at("/pki")};
  int servers_ = 0;
};

TEST_F(TlsConnTest, ConnectsVerifiedAndCloses) {
  TestServer s;
  serve(s, "localhost");
  HttpsConnection conn;
  std::string url = "https://localhost:" + std::to_string(s.port()) + "/v1/x";
  ASSERT_EQ(connect_https(&conn, url.c_str()), 0);
  EXPECT_GT(conn.socket, 0);
  EXPECT_NE(conn.ssl, nullptr);
  EXPECT_NE(conn.ctx, nullptr);
  EXPECT_EQ(conn.server_addr.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
  EXPECT_TRUE(s.wait_count("handshake", 1));
  EXPECT_EQ(check_https_alive(&conn), 0);
  close_https(&conn);
  EXPECT_EQ(conn.socket, -1);
  EXPECT_EQ(conn.ssl, nullptr);
  EXPECT_EQ(conn.ctx, nullptr);
  EXPECT_EQ(conn.server_addr.sin_addr.s_addr, htonl(INADDR_LOOPBACK));  // the cache survives
  close_https(&conn);                                                   // a second close does nothing
  EXPECT_EQ(check_https_alive(&conn), -1);
}

TEST_F(TlsConnTest, IpAddressUrlIsVerifiedAgainstTheAddress) {
  TestServer s;
  serve(s, "127.0.0.1");
  HttpsConnection conn;
  ASSERT_EQ(connect_https(&conn, ("https://127.0.0.1:" + std::to_string(s.port())).c_str()), 0);
  close_https(&conn);
}

TEST_F(TlsConnTest, VerificationFailuresGive14) {
  TestServer wrong_name;
  serve(wrong_name, "other.vt.test");
  HttpsConnection conn;
  EXPECT_EQ(connect_https(&conn, ("https://localhost:" + std::to_string(wrong_name.port())).c_str()), 14);
  EXPECT_EQ(conn.socket, -1);
  EXPECT_EQ(conn.ssl, nullptr);
  EXPECT_EQ(conn.server_addr.sin_addr.s_addr, htonl(INADDR_LOOPBACK));  // kept after a TLS failure

  // A chain to a CA that is not trusted.
  TestPki other(root_.at("/other-pki"));
  ASSERT_TRUE(other.ok());
  std::string cert, key;
  ASSERT_TRUE(other.issue("localhost", &cert, &key));
  TestServer untrusted;
  ASSERT_TRUE(untrusted.start(root_.at("/untrusted.log"), {"--cert", cert, "--key", key}));
  EXPECT_EQ(connect_https(&conn, ("https://localhost:" + std::to_string(untrusted.port())).c_str()), 14);
  EXPECT_EQ(conn.socket, -1);
}

// Connections share one parsed trusted store; a change of its file, in place or by the variable
// that names it, reaches the next connection, while the open ones stay usable.
TEST_F(TlsConnTest, TrustedStoreIsSharedAndFollowsItsFile) {
  TestServer ours;
  serve(ours, "localhost");
  TestPki other(root_.at("/other-pki"));
  ASSERT_TRUE(other.ok());
  std::string cert, key;
  ASSERT_TRUE(other.issue("localhost", &cert, &key));
  TestServer theirs;
  ASSERT_TRUE(theirs.start(root_.at("/theirs.log"), {"--cert", cert, "--key", key}));
  const std::string our_url = "https://localhost:" + std::to_string(ours.port());
  const std::string their_url = "https://localhost:" + std::to_string(theirs.port());
  const std::string our_ca = read_file(pki_.ca_cert());

  HttpsConnection a, b, c;
  ASSERT_EQ(connect_https(&a, our_url.c_str()), 0);
  ASSERT_EQ(connect_https(&b, our_url.c_str()), 0);
  EXPECT_EQ(SSL_CTX_get_cert_store(a.ctx), SSL_CTX_get_cert_store(b.ctx));
  EXPECT_EQ(connect_https(&c, their_url.c_str()), 14);

  const struct {
    const char* change;
    int ours, theirs;
  } steps[] = {{"file rewritten with the other CA", 14, 0}, {"variable names a copy of our CA", 0, 14}};
  for (const auto& st : steps) {
    if (st.ours == 14) {
      write_file(pki_.ca_cert(), read_file(other.ca_cert()));
    } else {
      write_file(root_.at("/our-ca.pem"), our_ca);
      setenv("SSL_CERT_FILE", root_.at("/our-ca.pem").c_str(), 1);
    }
    EXPECT_EQ(connect_https(&c, our_url.c_str()), st.ours) << st.change;
    close_https(&c);
    EXPECT_EQ(connect_https(&c, their_url.c_str()), st.theirs) << st.change;
    close_https(&c);
  }
  EXPECT_EQ(check_https_alive(&a), 0);
  EXPECT_EQ(SSL_write(a.ssl, "x", 1), 1);  // the first store lives on with the contexts that hold it
  close_https(&a);
  close_https(&b);
}

TEST_F(TlsConnTest, HandshakeWaitIsBounded) {
  // A server that accepts TCP and never answers the handshake: the set-up limit (conn_timeout,
  // 5 s here, below the 8 s of one read wait), then 14.
  int ls = listen_on(8444);
  ASSERT_GE(ls, 0);
  HttpsConnection conn;
  EXPECT_EQ(connect_https(&conn, "https://localhost:8444"), 14);
  EXPECT_EQ(conn.socket, -1);
  close(ls);
}

TEST_F(TlsConnTest, AddressCacheKeptAfterSuccessClearedAfterTcpFailure) {
  // cached.vt.test is known only to the scripted DNS server, which counts the lookups.
  DnsResponder dns;
  ASSERT_TRUE(dns.start("127.0.0.2", [](const std::vector<uint8_t>& q) {
    std::vector<uint8_t> r(q);
    r[2] = 0x81, r[3] = 0x80, r[7] = 1;
    const uint8_t rec[] = {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 127, 0, 0, 1};
    r.insert(r.end(), rec, rec + sizeof rec);
    return r;
  }));
  const std::string url = "https://cached.vt.test:8443/";
  HttpsConnection conn;
  {
    TestServer s;
    serve(s, "cached.vt.test", {"--port", "8443"});
    ASSERT_EQ(connect_https(&conn, url.c_str()), 0);
    close_https(&conn);
    ASSERT_EQ(connect_https(&conn, url.c_str()), 0);
    close_https(&conn);
    EXPECT_EQ(dns.queries(), 1);  // the second connect used the cached address
  }
  // Nobody listens now: 13, and the cache is cleared...
  EXPECT_EQ(connect_https(&conn, url.c_str()), 13);
  EXPECT_EQ(conn.socket, -1);
  EXPECT_EQ(conn.server_addr.sin_addr.s_addr, 0u);
  // ...so the next connect resolves again.
  TestServer s2;
  serve(s2, "cached.vt.test", {"--port", "8443"});
  ASSERT_EQ(connect_https(&conn, url.c_str()), 0);
  EXPECT_EQ(dns.queries(), 2);
  close_https(&conn);
}

TEST_F(TlsConnTest, UnresolvableAndUnreachable) {
  HttpsConnection conn;
  EXPECT_EQ(connect_https(&conn, "https://nosuch.vt.test/"), 12);  // no DNS server answers
  EXPECT_EQ(conn.socket, -1);
  EXPECT_EQ(connect_https(&conn, "https://localhost:8445/"), 13);  // nothing listens
  EXPECT_EQ(conn.socket, -1);
  EXPECT_EQ(connect_http("localhost", 8445), -1);
  EXPECT_EQ(connect_http("nosuch.vt.test", 80), -1);
}

TEST_F(TlsConnTest, PlainConnect) {
  TestServer s;
  ASSERT_TRUE(s.start(root_.at("/plain.log"), {}));
  int fd = connect_http("localhost", s.port());
  ASSERT_GT(fd, 0);
  EXPECT_TRUE(s.wait_count("accept", 1));
  close(fd);
}

TEST_F(TlsConnTest, ServerClosingItsSideIsSeenAsCloseWait) {
  TestServer s;
  serve(s, "localhost");
  HttpsConnection conn;
  ASSERT_EQ(connect_https(&conn, ("https://localhost:" + std::to_string(s.port())).c_str()), 0);
  ASSERT_TRUE(s.wait_count("handshake", 1));
  s.reset_idle();  // the server ends the connection
  ASSERT_TRUE(s.wait_count("reset", 1));
  // After a reset the state is CLOSE, not CLOSE_WAIT: the connection still counts as usable.
  EXPECT_EQ(check_https_alive(&conn), 0);
  close_https(&conn);

  TestServer closing;
  serve(closing, "localhost", {"--after", "close"});
  ASSERT_EQ(connect_https(&conn, ("https://localhost:" + std::to_string(closing.port())).c_str()), 0);
  // One request answered, then the server closes: the client side goes to CLOSE_WAIT.
  const char req[] = "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n";
  ASSERT_GT(SSL_write(conn.ssl, req, sizeof req - 1), 0);
  ASSERT_TRUE(closing.wait_count("close", 1));
  for (int i = 0; i < 500 && tcp_state(conn.socket) != TCP_CLOSE_WAIT; ++i) usleep(10000);
  ASSERT_EQ(tcp_state(conn.socket), TCP_CLOSE_WAIT);
  EXPECT_EQ(check_https_alive(&conn), -1);
  EXPECT_EQ(conn.socket, -1);
  EXPECT_EQ(conn.ssl, nullptr);
}

}  // namespace
