// SPDX-License-Identifier: MIT
// The request loop on a persistent connection against the TLS test server: reuse, reconnect
// after the server closed the idle connection, one retry after a reset, connect failures.
#include <gtest/gtest.h>
#include <json-c/json.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <string>

#include "peers.h"
#include "vantord/core/paths.h"
#include "vantord/core/settings/settings.h"
#include "vantord/http/dns.h"
#include "vantord/http/request_loop.h"
#include "vantord/test_support.h"

namespace {

const char* kHost = "localhost:8443";
const char* kRequest = "GET /v1/devices/d HTTP/1.1\nHost: localhost\nConnection: keep-alive\r\n\r\n";

class RequestLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VT_REQUIRE_NETNS();
    ASSERT_TRUE(prepare_http_client(root_.path(), &pki_));
    persistent_connections_init();
  }
  void TearDown() override { close_https(&conn_); }
  void serve(const std::vector<std::string>& args, const std::string& name = "localhost") {
    std::string cert, key;
    ASSERT_TRUE(pki_.issue(name, &cert, &key));
    std::vector<std::string> a = {"--port", "8443", "--cert", cert, "--key", key};
    a.insert(a.end(), args.begin(), args.end());
    ASSERT_TRUE(server_.start(root_.at("/server.log"), a));
  }
  // One request; the reply's "code", or -1 without a JSON reply.
  int request(int* code) {
    json_object* json = nullptr;
    int rc = new_https_request_2(&conn_, kHost, kRequest, nullptr, &json);
    json_object* c = nullptr;
    *code = json && json_object_object_get_ex(json, "code", &c) ? json_object_get_int(c) : -1;
    json_object_put(json);
    return rc;
  }
  bool wait_state(int state) {
    for (int i = 0; i < 500; ++i) {
      if (tcp_state(conn_.socket) == state) return true;
      usleep(10000);
    }
    return false;
  }
  std::string debug_log() const { return read_file(paths().debug_log); }

  TempRoot root_;
  TestPki pki_{root_.at("/pki")};
  TestServer server_;
  HttpsConnection conn_;
};

TEST_F(RequestLoopTest, TwoRequestsShareOneConnectionAndHandshake) {
  serve({"--body", "{\"code\":7}"});
  int code;
  ASSERT_EQ(request(&code), 0);
  EXPECT_EQ(code, 7);
  ASSERT_EQ(request(&code), 0);
  EXPECT_EQ(code, 7);
  EXPECT_EQ(server_.count("accept"), 1);
  EXPECT_EQ(server_.count("handshake"), 1);
  EXPECT_EQ(server_.count("request"), 2);
}

TEST_F(RequestLoopTest, ServerClosedIdleConnectionIsReopenedFirst) {
  serve({"--after", "close"});
  int code;
  ASSERT_EQ(request(&code), 0);
  ASSERT_TRUE(server_.wait_count("close", 1));
  ASSERT_TRUE(wait_state(TCP_CLOSE_WAIT));
  ASSERT_EQ(request(&code), 0);
  EXPECT_EQ(code, 0);
  EXPECT_NE(debug_log().find("reconnect https...."), std::string::npos);
  // No failed attempt: each connection carried exactly one request.
  EXPECT_EQ(server_.count("accept"), 2);
  EXPECT_EQ(server_.count("request"), 2);
}

TEST_F(RequestLoopTest, ResetIdleConnectionMakesTheSendFailAndIsRetriedOnce) {
  serve({});
  int code;
  ASSERT_EQ(request(&code), 0);
  server_.reset_idle();
  ASSERT_TRUE(server_.wait_count("reset", 1));
  ASSERT_TRUE(wait_state(TCP_CLOSE));  // not CLOSE_WAIT: the loop only learns of it by the send
  ASSERT_EQ(request(&code), 0);
  EXPECT_EQ(code, 0);
  EXPECT_NE(read_file(paths().err_log).find("send_https fail"), std::string::npos);
  EXPECT_EQ(server_.count("accept"), 2);
  EXPECT_EQ(server_.count("request"), 2);
}

TEST_F(RequestLoopTest, ResetDuringARequestIsRetriedOnce) {
  serve({"--reset-on", "2"});
  int code;
  ASSERT_EQ(request(&code), 0);
  ASSERT_EQ(request(&code), 0);  // the second request is reset, its repeat answered
  EXPECT_EQ(code, 0);
  EXPECT_EQ(server_.count("accept"), 2);
  EXPECT_EQ(server_.count("request"), 3);
}

TEST_F(RequestLoopTest, FailureOnAFreshConnectionIsNotRetried) {
  serve({"--reset-on", "1"});
  int code;
  EXPECT_EQ(request(&code), 22);
  EXPECT_EQ(conn_.socket, -1);
  EXPECT_EQ(server_.count("accept"), 1);
  EXPECT_EQ(server_.count("request"), 1);
}

TEST_F(RequestLoopTest, ConnectFailuresAreReturned) {
  int code;
  EXPECT_EQ(request(&code), 13);  // nobody listens
  EXPECT_NE(read_file(paths().err_log).find("failed connect https!"), std::string::npos);
  json_object* json = nullptr;
  EXPECT_EQ(new_https_request_2(&conn_, "nosuch.vt.test", kRequest, nullptr, &json), 12);
  serve({}, "other.vt.test");
  EXPECT_EQ(request(&code), 14);
  EXPECT_EQ(server_.count("request"), 0);
}

TEST_F(RequestLoopTest, NoConnectionMeansApiConnection) {
  serve({});
  json_object* json = nullptr;
  ASSERT_EQ(new_https_request_2(nullptr, kHost, kRequest, nullptr, &json), 0);
  json_object_put(json);
  EXPECT_NE(api_connection.socket, -1);
  ASSERT_EQ(new_https_request_2(nullptr, kHost, kRequest, nullptr, nullptr), 0);
  EXPECT_EQ(server_.count("accept"), 1);
  close_https(&api_connection);
}

}  // namespace
