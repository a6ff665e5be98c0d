// SPDX-License-Identifier: MIT
// Requests and responses: the API request layout, 302 detection, bounded reception over real
// sockets (a socket pair, and TLS to the test server), one exchange, and masked log copies.
#include <gtest/gtest.h>
#include <json-c/json.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "peers.h"
#include "vantord/core/paths.h"
#include "vantord/core/settings/settings.h"
#include "vantord/http/connection.h"
#include "vantord/http/log_mask.h"
#include "vantord/http/request.h"
#include "vantord/test_support.h"

namespace {

std::string b64(const std::string& s) {
  std::vector<unsigned char> out(4 * ((s.size() + 2) / 3) + 1);
  EVP_EncodeBlock(out.data(), reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  return reinterpret_cast<char*>(out.data());
}

const std::string kUa = "User-Agent:Mozilla/4.0 (compatible; MSIE 5.01; Windows NT 5.0)\n";
const std::string kGetTail =
    "Accept: */*\nAccept-Language: zh-cn\nAccept-Encoding: gzip, deflate\nConnection: keep-alive\r\n";

TEST(ConstructRequest, LayoutByteForByte) {
  settings_set(&DaemonSettings::api_server, "api.vt.test");
  settings_set(&DaemonSettings::device_key, "k3y");
  settings_set(&DaemonSettings::active_token, "t");
  settings_set(&DaemonSettings::token, "");
  struct Case {
    const char* method;
    const char* body;
    const char* auth;
    std::string want;
  } cases[] = {
      {"GET", nullptr, "KEY",
       "GET /v1/devices/d1 HTTP/1.1\nHost: api.vt.test\nAuthorization: Basic " + b64("k3y:x-auth-device") + "\n" + kUa +
           kGetTail + "\r\n"},
      {"POST", "a=1&b=2&c=34", "none",
       "POST /v1/devices/d1 HTTP/1.1\nHost: api.vt.test\n" + kUa +
           "Content-Type:application/x-www-form-urlencoded\nConnection: keep-alive\r\nContent-Length: 12\r\n\r\n"
           "a=1&b=2&c=34"},
      // An active_token of one character: no credential at all.
      {"GET", nullptr, "TOKEN", "GET /v1/devices/d1 HTTP/1.1\nHost: api.vt.test\n" + kUa + kGetTail + "\r\n"},
      // An empty account token: the credential is the colon alone.
      {"PUT", "", "pass_TOKEN",
       "PUT /v1/devices/d1 HTTP/1.1\nHost: api.vt.test\nAuthorization: Basic Og==\n" + kUa +
           "Content-Type:application/x-www-form-urlencoded\nConnection: keep-alive\r\nContent-Length: 0\r\n\r\n"},
  };
  for (const auto& c : cases) {
    char req[kRequestSize] = {};
    ASSERT_EQ(construct_request(req, sizeof req, c.method, "/v1/devices/d1", c.body, c.auth), 0);
    EXPECT_EQ(std::string(req), c.want) << c.method << " " << c.auth;
  }
  settings_set(&DaemonSettings::active_token, "at0k");
  char req[kRequestSize] = {};
  ASSERT_EQ(construct_request(req, sizeof req, "GET", "/p", nullptr, "TOKENS"), 0);  // matched as a prefix
  EXPECT_NE(std::string(req).find("Authorization: Basic " + b64("at0k:") + "\n"), std::string::npos);

  // Head and body that do not fit are refused, not cut.
  std::string body(1000, 'x');
  EXPECT_EQ(construct_request(req, sizeof req, "POST", "/p", body.c_str(), "KEY"), -1);
  EXPECT_STREQ(req, "");
}

// A path has no bound of its own: the whole request may use all 1023 characters of its buffer.
TEST(ConstructRequest, PathMayFillTheWholeRequest) {
  settings_set(&DaemonSettings::api_server, "api.vt.test");
  settings_set(&DaemonSettings::device_key, "k3y");
  char req[kRequestSize] = {};
  ASSERT_EQ(construct_request(req, sizeof req, "PUT", "/", nullptr, "KEY"), 0);
  const size_t head = std::strlen(req) - 1;  // without the path's one character
  for (const auto& [extra, rc] : {std::pair{0, 0}, std::pair{1, -1}}) {
    const std::string path = "/" + std::string(kRequestSize - 1 - head - 1 + extra, 'p');
    ASSERT_GT(path.size(), 700u);
    EXPECT_EQ(construct_request(req, sizeof req, "PUT", path.c_str(), nullptr, "KEY"), rc) << path.size();
    EXPECT_EQ(std::strlen(req), rc == 0 ? kRequestSize - 1 : 0u);
  }
}

TEST(CheckRedirect, Table) {
  struct Case {
    std::string text;
    int rc;
    std::string after;  // the text afterwards (up to its NUL)
  } cases[] = {
      {"HTTP/1.1 302 Found\r\nLocation: http://h/f\r\n\r\n", 0, "http://h/f"},
      {"HTTP/1.1 302 Found\r\nlocation:/pkg/b.tar\r\nX: y\r\n\r\n", 0, "/pkg/b.tar"},
      {"HTTP/1.1 302 Found\r\nServer: x\r\n\r\n", 0, "HTTP/1.1 302 Found\r\nServer: x\r\n\r\n"},
      {"HTTP/1.1 302 Found\r\nLocation: http://h/f", 1, "HTTP/1.1 302 Found\r\nLocation: http://h/f"},
      // "Location" that is not a header of its own, or stands after the header block.
      {"HTTP/1.1 302 Found\r\nX-Location: http://elsewhere.invalid/\r\n\r\n", 0,
       "HTTP/1.1 302 Found\r\nX-Location: http://elsewhere.invalid/\r\n\r\n"},
      {"HTTP/1.1 302 Found\r\n\r\nLocation: http://elsewhere.invalid/\r\n", 0,
       "HTTP/1.1 302 Found\r\n\r\nLocation: http://elsewhere.invalid/\r\n"},
      {"HTTP/1.1 200 OK\r\nLocation: http://h/f\r\n\r\n", 1, "HTTP/1.1 200 OK\r\nLocation: http://h/f\r\n\r\n"},
      {"HTTP/1.1 3021 X\r\n\r\n", 1, "HTTP/1.1 3021 X\r\n\r\n"},
      {"HTTP/1.1", -1, "HTTP/1.1"},
      {"SIP/2.0 302 Moved\r\n", -1, "SIP/2.0 302 Moved\r\n"},
      {"", -1, ""},
  };
  for (auto& c : cases) {
    std::vector<char> buf(c.text.begin(), c.text.end());
    buf.push_back('\0');
    EXPECT_EQ(check_redirect_n(buf.data(), c.text.size(), nullptr), c.rc) << c.text;
    EXPECT_EQ(std::string(buf.data()), c.after) << c.text;
  }
}

TEST(MaskSecrets, EveryPlaceASecretCanStand) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"GET / HTTP/1.1\nAuthorization: Basic QUJDOng=\nHost: h\n",
       "GET / HTTP/1.1\nAuthorization: **************\nHost: h\n"},
      {"GET /p?user=u&password=s3cret&x=1 HTTP/1.1", "GET /p?user=u&password=******&x=1 HTTP/1.1"},
      {"grant_type=password&username=me&password=pw&refresh_token=rt",
       "grant_type=password&username=me&password=**&refresh_token=**"},
      {"{\"code\":0,\"token\":\"abc\",\"access_token\" : \"x\\\"y\",\"device_key\":12}",
       "{\"code\":0,\"token\":\"***\",\"access_token\" : \"****\",\"device_key\":**}"},
      {"active_token=aa&secret=bb", "active_token=**&secret=**"},
      {"tokens=keep&mytoken=keep", "tokens=keep&mytoken=keep"},
      {"HTTP/1.1 200 OK\r\nX-Bvc-Activetoken: 12ab\r\n\r\n{\"vcode\":\"5678\"}",
       "HTTP/1.1 200 OK\r\nX-Bvc-Activetoken: ****\r\n\r\n{\"vcode\":\"****\"}"},
  };
  for (const auto& c : cases) EXPECT_EQ(mask_secrets(c.in, std::strlen(c.in)), c.out) << c.in;
}

// --- reception over a socket pair: the writer sends each chunk once the reader has taken the last ---

struct RecvCase {
  const char* what;
  std::vector<std::string> chunks;
  int size;
  int want_rc;
  std::string want_start;  // the buffer's beginning afterwards
  std::string want_file;   // the body appended to the file
};

void PrintTo(const RecvCase& c, std::ostream* os) { *os << c.what; }

const std::string kCl20 = "HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\n";

std::vector<RecvCase> recv_cases() {
  std::string big(1000, 'b');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  const std::string big_head = "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n";
  return {
      {"length 20 in two chunks",
       {kCl20 + "0123456789", "abcdefghij"},
       4096,
       static_cast<int>(kCl20.size()) + 20,
       kCl20 + "0123456789abcdefghij",
       "0123456789abcdefghij"},
      {"no length: the first chunk only",
       {"HTTP/1.1 200 OK\r\n\r\n{\"a\":", "1}"},
       4096,
       24,
       "HTTP/1.1 200 OK\r\n\r\n{\"a\":",
       "{\"a\":"},
      {"length only in the body",
       {"HTTP/1.1 200 OK\r\n\r\nContent-Length: 99", "more"},
       4096,
       37,
       "",
       "Content-Length: 99"},
      {"length not at a line start", {"HTTP/1.1 200 OK\r\nX-Content-Length: 99\r\n\r\n", "more"}, 4096, 41, "", ""},
      {"length in lower case", {"HTTP/1.1 200 OK\r\ncontent-length:\t 4\r\n\r\nab", "cd"}, 4096, 43, "", "abcd"},
      {"length that overflows",
       {"HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\nab", "cd"},
       4096,
       59,
       "",
       "ab"},
      {"header block ends in a later chunk",
       {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n", "\r\nhel", "lo"},
       4096,
       43,
       "",
       "hello"},
      {"302 with a location",
       {"HTTP/1.1 302 Found\r\nLocation: http://h/f\r\nContent-Length: 0\r\n\r\n"},
       4096,
       -2,
       std::string("http://h/f\0", 11),
       ""},
      {"302 without a location", {"HTTP/1.1 302 Found\r\nContent-Length: 0\r\n\r\n"}, 4096, -2, "HTTP/1.1 302", ""},
      {"longer than the buffer: drained into the file",
       {big_head + big.substr(0, 10), big.substr(10, 500), big.substr(510)},
       64,
       static_cast<int>(big_head.size()) + 1000,
       "",
       big},
      {"buffer full before the header block ends",
       {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-Pad: " + std::string(100, 'p')},
       32,
       32,
       "HTTP/1.1 200 OK\r\nContent-Length",
       ""},
  };
}

class RecvHttpTest : public ::testing::TestWithParam<RecvCase> {};

TEST_P(RecvHttpTest, Chunks) {
  const RecvCase& c = GetParam();
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  std::atomic<bool> done{false};
  // Where the reader must stop after the first chunk, the later ones are never sent: a reader
  // that waited for them would run into its budget (ETIMEDOUT). Sending them could not show it,
  // as the kernel may hand a read a chunk that arrives while the read is under way.
  const bool first_only = c.want_rc >= 0 && static_cast<size_t>(c.want_rc) == c.chunks[0].size() && c.chunks.size() > 1;
  std::thread writer([&] {
    for (const auto& chunk : c.chunks) {
      if (first_only && &chunk != &c.chunks[0]) return;
      ASSERT_EQ(write(sv[1], chunk.data(), chunk.size()), static_cast<ssize_t>(chunk.size()));
      int queued = 1;
      while (!done && ioctl(sv[0], FIONREAD, &queued) == 0 && queued > 0) usleep(1000);
      if (done) return;
    }
  });
  FILE* file = tmpfile();
  std::vector<char> buf(static_cast<size_t>(c.size) + 1, '\0');
  errno = 0;
  int rc = recv_http(sv[0], buf.data(), c.size, 5, file);
  int err = errno;
  done = true;
  writer.join();
  EXPECT_EQ(rc, c.want_rc);
  EXPECT_NE(err, ETIMEDOUT);
  EXPECT_EQ(std::string(buf.data(), std::min(buf.size(), c.want_start.size())), c.want_start);
  std::fflush(file);
  std::rewind(file);
  std::string got;
  char tmp[512];
  size_t n;
  while ((n = std::fread(tmp, 1, sizeof tmp, file)) > 0) got.append(tmp, n);
  std::fclose(file);
  EXPECT_EQ(got, c.want_file);
  close(sv[0]);
  close(sv[1]);
}

INSTANTIATE_TEST_SUITE_P(Responses, RecvHttpTest, ::testing::ValuesIn(recv_cases()), CaseName<&RecvCase::what>());

TEST(RecvHttp, OneBudgetForTheWholeCall) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  char buf[256];
  errno = 0;
  EXPECT_EQ(recv_http(sv[0], buf, sizeof buf, 1, nullptr), 0);  // nothing at all
  EXPECT_EQ(errno, ETIMEDOUT);
  // The second chunk comes after the budget: the first one is what is returned.
  const std::string first = kCl20 + "0123456789";
  ASSERT_EQ(write(sv[1], first.data(), first.size()), static_cast<ssize_t>(first.size()));
  std::thread late([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    (void)!write(sv[1], "abcdefghij", 10);
  });
  EXPECT_EQ(recv_http(sv[0], buf, sizeof buf, 1, nullptr), static_cast<int>(first.size()));
  late.join();
  close(sv[0]);
  close(sv[1]);
}

// --- TLS: exchanges with the test server ---

class ExchangeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VT_REQUIRE_NETNS();
    ASSERT_TRUE(prepare_http_client(root_.path(), &pki_));
    ASSERT_TRUE(pki_.issue("localhost", &cert_, &key_));
  }
  void TearDown() override { close_https(&conn_); }
  // Starts the server with `args` and connects to it.
  void serve(const std::vector<std::string>& args) {
    std::vector<std::string> a = {"--cert", cert_, "--key", key_};
    a.insert(a.end(), args.begin(), args.end());
    ASSERT_TRUE(server_.start(root_.at("/server.log"), a));
    ASSERT_EQ(connect_https(&conn_, ("https://localhost:" + std::to_string(server_.port())).c_str()), 0);
  }
  std::string request() const { return "GET /v1/x HTTP/1.1\nHost: localhost\nConnection: keep-alive\r\n\r\n"; }

  TempRoot root_;
  TestPki pki_{root_.at("/pki")};
  std::string cert_, key_;
  TestServer server_;
  HttpsConnection conn_;
};

TEST_F(ExchangeTest, JsonHeaderCopyAndSaveFile) {
  // The body arrives in two chunks, the second after a pause.
  serve({"--body", "{\"code\":1004,\"message\":\"m\"}", "--split", "60", "--pause-ms", "300"});
  json_object* json = nullptr;
  char header[kHeaderCopySize] = {};
  std::string save = root_.at("/saved");
  ASSERT_EQ(https_handle_request_save_header(&conn_, request().c_str(), save.c_str(), &json, header), 0);
  ASSERT_NE(json, nullptr);
  json_object* code = nullptr;
  ASSERT_TRUE(json_object_object_get_ex(json, "code", &code));
  EXPECT_EQ(json_object_get_int(code), 1004);
  json_object_put(json);
  EXPECT_EQ(std::string(header), "HTTP/1.1 200 OK\r\nServer: vt-test\r\nContent-Length: 27");
  EXPECT_EQ(read_file(save), "{\"code\":1004,\"message\":\"m\"}");
  EXPECT_NE(conn_.socket, -1);  // kept open for the next request
  // A second exchange on the same connection.
  ASSERT_EQ(https_handle_request(&conn_, request().c_str(), nullptr, &json), 0);
  json_object_put(json);
  EXPECT_EQ(server_.count("accept"), 1);
}

TEST_F(ExchangeTest, ResponseSizesAroundTheBuffer) {
  for (int total : {4095, 4096, 9000}) {
    std::string log = "/s" + std::to_string(total) + ".log";
    TestServer s;
    ASSERT_TRUE(s.start(root_.at(log), {"--cert", cert_, "--key", key_, "--total", std::to_string(total)}));
    HttpsConnection c;
    ASSERT_EQ(connect_https(&c, ("https://localhost:" + std::to_string(s.port())).c_str()), 0);
    json_object* json = nullptr;
    ASSERT_EQ(https_handle_request(&c, request().c_str(), nullptr, &json), 0) << total;
    EXPECT_EQ(json != nullptr, total < 4096) << total;  // 4096 bytes or more: dropped
    json_object_put(json);
    EXPECT_NE(c.socket, -1) << total;
    // The connection stays usable: the whole response was taken off it.
    ASSERT_EQ(https_handle_request(&c, request().c_str(), nullptr, &json), 0) << total;
    json_object_put(json);
    close_https(&c);
  }
}

TEST_F(ExchangeTest, NotJsonRedirectAndFailures) {
  serve({"--body", "<html>not json</html>"});
  json_object* json = reinterpret_cast<json_object*>(1);
  ASSERT_EQ(https_handle_request(&conn_, request().c_str(), nullptr, &json), 0);
  EXPECT_EQ(json, nullptr);
  // A save file that cannot be created: 22, the connection stays open.
  EXPECT_EQ(https_handle_request(&conn_, request().c_str(), root_.at("/no/such/dir/f").c_str(), &json), 22);
  EXPECT_NE(conn_.socket, -1);

  TestServer redirect;
  ASSERT_TRUE(redirect.start(root_.at("/r.log"), {"--cert", cert_, "--key", key_, "--status", "302", "--location",
                                                  "https://localhost/elsewhere", "--body", ""}));
  HttpsConnection c;
  ASSERT_EQ(connect_https(&c, ("https://localhost:" + std::to_string(redirect.port())).c_str()), 0);
  EXPECT_EQ(https_handle_request(&c, request().c_str(), nullptr, &json), 22);
  EXPECT_EQ(c.socket, -1);  // closed
  EXPECT_EQ(https_handle_request(&c, request().c_str(), nullptr, &json), 15);
}

TEST_F(ExchangeTest, TlsBudgetCoversTheWholeResponse) {
  serve({"--body", "{\"code\":0,\"pad\":\"xxxxxxxxxxxxxxxxxxxxxxxx\"}", "--split", "60", "--pause-ms", "2500"});
  ASSERT_EQ(send_https(&conn_, request().c_str()), 0);
  char buf[4096];
  EXPECT_EQ(recv_https(&conn_, buf, sizeof buf, 1, nullptr), 60);
}

TEST_F(ExchangeTest, LogCopiesHaveNoSecrets) {
  serve({"--body", "{\"code\":0,\"access_token\":\"AT-SECRET\",\"refresh_token\":\"RT-SECRET\"}"});
  std::string req =
      "POST /oauth2/token HTTP/1.1\nAuthorization: Basic Q0xJRU5UOlNFQ1JFVA==\r\nContent-Length: 38\r\n\r\n"
      "grant_type=password&password=PW-SECRET";
  json_object* json = nullptr;
  ASSERT_EQ(https_handle_request(&conn_, req.c_str(), nullptr, &json), 0);
  json_object_put(json);
  std::string msg = read_file(paths().msg_log);
  EXPECT_NE(msg.find("*********send request*********"), std::string::npos);
  EXPECT_NE(msg.find("*********recv response*********"), std::string::npos);
  for (const char* secret : {"Q0xJRU5UOlNFQ1JFVA==", "PW-SECRET", "AT-SECRET", "RT-SECRET"}) {
    EXPECT_EQ(msg.find(secret), std::string::npos) << secret;
    EXPECT_EQ(read_file(paths().debug_log).find(secret), std::string::npos) << secret;
  }
}

// A peer that has gone away makes a write fail; it must not raise SIGPIPE (the default action
// would end this test program).
TEST_F(ExchangeTest, WritesToAResetPeerFailWithoutSigpipe) {
  serve({"--after", "close"});
  ASSERT_EQ(send_https(&conn_, request().c_str()), 0);
  char buf[4096];
  ASSERT_GT(recv_https(&conn_, buf, sizeof buf, 5, nullptr), 0);
  ASSERT_TRUE(server_.wait_count("close", 1));
  for (int i = 0; i < 500 && tcp_state(conn_.socket) != TCP_CLOSE_WAIT; ++i) usleep(10000);
  // The first write reaches the closed peer, which answers with a reset; the next one fails.
  send_https(&conn_, request().c_str());
  for (int i = 0; i < 500 && tcp_state(conn_.socket) != TCP_CLOSE; ++i) usleep(10000);
  ASSERT_EQ(tcp_state(conn_.socket), TCP_CLOSE);
  EXPECT_EQ(send_https(&conn_, request().c_str()), -1);
  EXPECT_EQ(send_https(&conn_, request().c_str()), -1);

  TestServer plain;
  ASSERT_TRUE(plain.start(root_.at("/plain.log"), {"--after", "close"}));
  int fd = connect_http("localhost", plain.port());
  ASSERT_GT(fd, 0);
  ASSERT_EQ(send_http(fd, request().c_str()), 0);
  ASSERT_GT(recv_http(fd, buf, sizeof buf, 5, nullptr), 0);
  ASSERT_TRUE(plain.wait_count("close", 1));
  for (int i = 0; i < 500 && tcp_state(fd) != TCP_CLOSE_WAIT; ++i) usleep(10000);
  send_http(fd, request().c_str());
  for (int i = 0; i < 500 && tcp_state(fd) != TCP_CLOSE; ++i) usleep(10000);
  EXPECT_EQ(send_http(fd, request().c_str()), -1);
  EXPECT_EQ(send_http(fd, request().c_str()), -1);
  close(fd);
  EXPECT_EQ(send_http(0, "x"), -1);
}

}  // namespace
