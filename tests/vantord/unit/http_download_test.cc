// SPDX-License-Identifier: MIT
// File download against nginx on loopback (HTTP and HTTPS) in the test's own namespace.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "peers.h"
#include "vantord/core/settings/settings.h"
#include "vantord/http/connection.h"
#include "vantord/http/dns.h"
#include "vantord/http/download.h"
#include "vantord/test_support.h"

namespace {

class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VT_REQUIRE_NETNS();
    ASSERT_TRUE(prepare_http_client(root_.path(), &pki_));
    std::string cert, key;
    ASSERT_TRUE(pki_.issue("localhost", &cert, &key));
    // 300001 bytes of noise: many buffers' worth, not a multiple of any of them.
    std::mt19937 rng(7);
    content_.resize(300001);
    for (auto& c : content_) c = static_cast<char>(rng());
    std::string www = root_.at("/nginx/www");
    make_dirs(www + "/pkg");
    write_file(www + "/pkg/a.bin", content_);
    write_file(www + "/pkg/b.tar", "bee");
    std::string body =
        "listen 127.0.0.1:8080;\nlisten 127.0.0.1:8443 ssl;\nserver_name localhost;\n"
        "ssl_certificate " +
        cert + ";\nssl_certificate_key " + key + ";\nroot " + www + ";\n";
    // /r1 .. /r4 lead to the file in four redirects; /s1 .. /s6 need five.
    for (int i = 1; i <= 4; ++i)
      body += "location = /r" + std::to_string(i) + " { return 302 " +
              (i < 4 ? "/r" + std::to_string(i + 1) : "/pkg/a.bin") + "; }\n";
    for (int i = 1; i <= 5; ++i)
      body += "location = /s" + std::to_string(i) + " { return 302 /s" + std::to_string(i + 1) + "; }\n";
    body += "location = /s6 { return 302 /pkg/a.bin; }\n";
    body += "location = /same { absolute_redirect off; return 302 /pkg/b.tar; }\n";
    body += "location = /long { absolute_redirect off; return 302 /" + std::string(1100, 'l') + "; }\n";
    ASSERT_TRUE(nginx_.start(root_.at("/nginx"), body));
    ASSERT_TRUE(wait_tcp_port(8080));
    ASSERT_TRUE(wait_tcp_port(8443));
  }
  // The access log's lines, once `n` have been written.
  std::vector<std::string> requests(size_t n) {
    std::vector<std::string> lines;
    for (int i = 0; i < 500; ++i) {
      lines = read_lines(nginx_.access_log());
      if (lines.size() >= n) break;
      usleep(10000);
    }
    return lines;
  }

  TempRoot root_;
  TestPki pki_{root_.at("/pki")};
  Nginx nginx_;
  std::string content_;
};

TEST_F(DownloadTest, LargeFileArrivesIdenticalOverHttpAndHttps) {
  for (const char* url : {"http://localhost:8080/pkg/a.bin", "https://localhost:8443/pkg/a.bin"}) {
    std::string out = root_.at("/out.bin");
    ASSERT_EQ(get_file(url, out.c_str()), 0) << url;
    EXPECT_TRUE(read_file(out) == content_) << url;
  }
  auto lines = requests(2);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "GET /pkg/a.bin HTTP/1.0|localhost|200");
}

TEST_F(DownloadTest, FourRedirectsAreFollowedAFifthEndsTheDownload) {
  for (const char* base : {"http://localhost:8080", "https://localhost:8443"}) {
    std::string out = root_.at("/out.bin");
    ASSERT_EQ(get_file((std::string(base) + "/r1").c_str(), out.c_str()), 0) << base;
    EXPECT_TRUE(read_file(out) == content_) << base;
    ASSERT_EQ(get_file((std::string(base) + "/s1").c_str(), out.c_str()), -2) << base;
    EXPECT_EQ(read_file(out), "") << base;
  }
  // Per scheme: /r1 and four redirected requests, then /s1 and four more.
  auto lines = requests(20);
  ASSERT_EQ(lines.size(), 20u);
  // The absolute location goes to the same server as the request target, with the first Host line.
  EXPECT_EQ(lines[1], "GET http://localhost:8080/r2 HTTP/1.0|localhost|302");
  EXPECT_EQ(lines[4], "GET http://localhost:8080/pkg/a.bin HTTP/1.0|localhost|200");
  EXPECT_EQ(lines[9], "GET http://localhost:8080/s5 HTTP/1.0|localhost|302");
  EXPECT_EQ(lines[11], "GET https://localhost:8443/r2 HTTP/1.0|localhost|302");
}

TEST_F(DownloadTest, RedirectToAPathOnTheSameServer) {
  std::string out = root_.at("/out.bin");
  ASSERT_EQ(get_file("http://localhost:8080/same", out.c_str()), 0);
  EXPECT_EQ(read_file(out), "bee");
  auto lines = requests(2);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "GET /pkg/b.tar HTTP/1.0|localhost|200");
  // A location longer than 1023 characters is not followed.
  EXPECT_EQ(get_file("https://localhost:8443/long", out.c_str()), -2);
  EXPECT_EQ(requests(3).size(), 3u);
}

TEST_F(DownloadTest, Failures) {
  std::string out = root_.at("/f.bin");
  EXPECT_EQ(get_file("ftp://localhost/pkg/a.bin", out.c_str()), -1);
  EXPECT_FALSE(file_exists(out));  // not even opened
  EXPECT_EQ(get_file("http://localhost:8080/pkg/a.bin", root_.at("/no/dir/f").c_str()), -1);
  EXPECT_EQ(get_file("http://nosuch.vt.test/pkg/a.bin", out.c_str()), -2);
  EXPECT_EQ(get_file("https://nosuch.vt.test/pkg/a.bin", out.c_str()), -3);
  EXPECT_EQ(get_file("http://localhost:8081/pkg/a.bin", out.c_str()), -3);
  EXPECT_EQ(get_file("https://localhost:8444/pkg/a.bin", out.c_str()), -3);
  // A missing file: the exchange ends normally (the 404 page is what arrives).
  EXPECT_EQ(get_file("http://localhost:8080/pkg/none", out.c_str()), 0);
}

}  // namespace
