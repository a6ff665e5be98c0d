// SPDX-License-Identifier: MIT
// The hosted PBX operations against cloudsim: from the QR image to the extension list, the
// activation by verification code, refusals, the service switch, and the texts of the requests.
#include <gtest/gtest.h>
#include <json-c/json.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "cloudsim_peer.h"
#include "vantord/cloud/brisvane.h"
#include "vantord/core/config/config.h"
#include "vantord/core/paths.h"
#include "vantord/core/settings/key_signatures.h"
#include "vantord/core/settings/keys.h"
#include "vantord/test_support.h"

namespace {

// Runs the hosted PBX calls end to end against a simulated cloud and compares return codes, the
// settings and files the calls leave behind, and the requests the peer recorded. The fixture
// prepares a client under a temporary root, and each test starts the peer itself because one of
// them needs an extra argument. An access token comes out of either activation, by QR image or by
// verification code, into the brisvane_token setting and the settings file, and later calls send
// it in their query. Fault rules replace the peer's answer on one route, which is how malformed or
// oversized replies are produced.
constexpr const char* kDeviceId = "3f2a9c1e-5b7d-4e8f-9a0b-1c2d3e4f5a6b";

class CloudPbxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VT_REQUIRE_NETNS();
    ASSERT_TRUE(prepare_cloud_client(root_.path()));
    settings_set(&DaemonSettings::device_id, kDeviceId);
  }
  std::string ini_token() const {
    // config_get leaves the buffer untouched when it fails, so starting from an empty string makes
    // a missing file or key read as "".
    char v[128] = "";
    config_get(paths().settings_ini.c_str(), "Config", "brisvane_token", v, sizeof v);
    return v;
  }
  // Activates through the QR code; the access token.
  std::string activate_by_qr() {
    // The token has room for kActiveTokenMax characters and the NUL. The two polls must stay in
    // this order: the first is answered 4003, and only the second stores the access token in the
    // setting that is returned here.
    char token[kActiveTokenMax + 1] = {};
    EXPECT_EQ(brisvane_active_qr(token, sizeof token), 0);
    EXPECT_EQ(brisvane_check_qr_active_status(token), 4003);  // not scanned yet
    EXPECT_EQ(brisvane_check_qr_active_status(token), 0);
    return settings_get(&DaemonSettings::brisvane_token);
  }
  // Computes the signature a request should carry from the test device id, the message and the
  // timestamp found in the recorded request. A nonzero result fails the calling test without
  // stopping it.
  static std::string sign(const std::string& message, const std::string& ts) {
    char s[kSignatureTextSize];
    EXPECT_EQ(sign_with_devid(kDeviceId, message.c_str(), ts.c_str(), s, sizeof s), 0);
    return s;
  }

  // Declared before peer_, because members are built in this order and peer_ takes its directory
  // from root_.
  TempRoot root_;
  CloudPeer peer_{root_.at("/peer")};
};

TEST_F(CloudPbxTest, QrActivationThenConfigurationStatusAndExtensions) {
  ASSERT_TRUE(peer_.start());
  char token[kActiveTokenMax + 1] = {};
  ASSERT_EQ(brisvane_active_qr(token, sizeof token), 0);
  ASSERT_EQ(std::string(token).size(), 10u);
  std::string png = read_file(paths().qr_png);
  // The first eight bytes of every PNG file. The hex escape ends at the "P", which is no hex
  // digit, so the literal really starts with the single byte 0x89.
  EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
  // The peer files a pending activation under the token it handed out. Finding this device's id
  // there ties the token from the reply to the device that asked.
  EXPECT_EQ(jstr(peer_.state().get(), {"pbx", "qr", token, "device_id"}), kDeviceId);

  JsonPtr qr = peer_.last("pbx_qr");
  // The time differs on each run, so it is cut out of the recorded body. The searched marker is 14
  // characters long, counting its quotes, colon and space, and the next 10 are the digits of the
  // current second.
  std::string ts = jstr(qr.get(), {"body"}).substr(jstr(qr.get(), {"body"}).find("\"timestamp\": \"") + 14, 10);
  // The body is compared byte for byte, spaces included. The signature covers the MAC, device type
  // and device id joined without separators in that order, with the timestamp given separately, so
  // changing the order on one side alone breaks it.
  std::string body = std::string("{ \"mac\": \"") + kTestMacText + "\", \"device_type\": \"KX520\", \"device_id\": \"" +
                     kDeviceId + "\", \"timestamp\": \"" + ts + "\", \"sign\": \"" +
                     sign(std::string(kTestMacText) + "KX520" + kDeviceId, ts) + "\" }";
  EXPECT_EQ(jstr(qr.get(), {"body"}), body);
  // Also an exact comparison: spacing after the colons, header order and the final blank line all
  // count. Content-Length comes from the rebuilt body, so it must equal the bytes really sent.
  EXPECT_EQ(jstr(qr.get(), {"head"}),
            "POST /v1/ippbx/activatecode HTTP/1.1\r\nHost: pbx.cloud.test\r\n"
            "User-Agent:Mozilla/4.0 (compatible; MSIE 5.01; Windows NT 5.0)\r\nAccept: */*\r\n"
            "Content-Type:application/json\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\nConnection: Close\r\n\r\n");
  // This is the peer's own verdict on the request. With a wrong signing key the same field reads
  // "sign".
  EXPECT_EQ(jstr(qr.get(), {"check"}), "ok");

  EXPECT_EQ(brisvane_check_qr_active_status(token), 4003);
  ASSERT_EQ(brisvane_check_qr_active_status(token), 0);
  std::string access = settings_get(&DaemonSettings::brisvane_token);
  EXPECT_EQ(access.size(), 32u);
  // The poll has to leave the token in two places, the live setting and the settings file, and
  // both must agree.
  EXPECT_EQ(ini_token(), access);
  JsonPtr check = peer_.last("pbx_qr_status");
  EXPECT_EQ(jstr(check.get(), {"query", "active_token"}), token);
  EXPECT_EQ(jstr(check.get(), {"check"}), "ok");

  ASSERT_EQ(brisvane_get_kx_config(), 0);
  JsonPtr sip(json_tokener_parse(read_file(paths().sip_config).c_str()));
  ASSERT_TRUE(sip);
  JsonPtr st = peer_.state();
  // json_object_object_get returns borrowed pointers: tok and record belong to the tree that st
  // owns, so st must outlive both.
  json_object* tok = json_object_object_get(json_object_object_get(st.get(), "pbx"), "tokens");
  json_object* record = json_object_object_get(tok, access.c_str());
  std::string password = jstr(record, {"password"});
  // The peer keeps user and password under the access token, so equal values show that the stored
  // file belongs to the account this token opened.
  EXPECT_EQ(jstr(sip.get(), {"user"}), jstr(record, {"user"}));
  EXPECT_EQ(jstr(sip.get(), {"password"}), password);
  EXPECT_EQ(read_file(paths().sip_config).find(' '), std::string::npos);  // compact
  EXPECT_EQ(jstr(peer_.last("pbx_config").get(), {"query", "token"}), access);

  ASSERT_EQ(brisvane_get_kx_sipstatus(), 0);
  JsonPtr status(json_tokener_parse(read_file(paths().brisvane_status).c_str()));
  EXPECT_EQ(jstr(status.get(), {"address"}), "sip.pbx.cloud.test:5060");

  char ext[kExtensionsTextSize] = {};
  char prefix[kJoinPrefixSize] = {};
  // The caller gives only the start, "3"; the limit of 100 seen in the recorded query below is
  // added by the call itself.
  ASSERT_EQ(brisvane_get_kx_extensions("3", ext, sizeof ext, prefix, sizeof prefix), 0);
  EXPECT_STREQ(ext, R"([{"number":"8004","name":"Extension 8004"},{"number":"8005","name":"Extension 8005"}])");
  EXPECT_STREQ(prefix, "8");
  JsonPtr ex = peer_.last("pbx_extensions");
  EXPECT_EQ(jstr(ex.get(), {"query", "start"}), "3");
  EXPECT_EQ(jstr(ex.get(), {"query", "limit"}), "100");

  // Every operation used a connection of its own and asked the server to close it.
  auto reqs = peer_.requests();
  for (size_t i = 0; i < reqs.size(); ++i) {
    // Connections are numbered from 1 and requests indexed from 0, so request 0 must be on
    // connection 1, request 1 on connection 2 and so on. A reused connection would break the
    // sequence at once.
    EXPECT_EQ(jstr(reqs[i].get(), {"conn"}), std::to_string(i + 1));
    EXPECT_NE(jstr(reqs[i].get(), {"head"}).find("Connection: Close\r\n\r\n"), std::string::npos);
  }
  // Neither the access token nor the SIP password reaches a log.
  for (const auto& log : {paths().debug_log, paths().msg_log, paths().err_log}) {
    EXPECT_EQ(read_file(log).find(access), std::string::npos) << log;
    EXPECT_EQ(read_file(log).find(password), std::string::npos) << log;
  }
}

// The first activation stores a token, and repeating the same code is refused. The two places that
// hold the token then part: the setting is emptied while the file is left alone.
TEST_F(CloudPbxTest, VerificationCodeActivatesOnceAndARefusalClearsTheToken) {
  ASSERT_TRUE(peer_.start({"--pbx-vcode", "739105"}));
  ASSERT_EQ(brisvane_active("739105"), 0);
  std::string access = settings_get(&DaemonSettings::brisvane_token);
  EXPECT_EQ(access.size(), 32u);
  EXPECT_EQ(ini_token(), access);
  // Fetched before the second attempt, because last() would then return the refused request
  // instead.
  JsonPtr act = peer_.last("pbx_activate");
  EXPECT_EQ(jstr(act.get(), {"check"}), "ok");
  EXPECT_EQ(read_file(paths().debug_log).find("739105"), std::string::npos);
  // The request is still logged, with the code replaced by asterisks. Together with the check
  // above, this tells masking apart from not logging at all.
  EXPECT_NE(read_file(paths().debug_log).find("\"vcode\": \"******\""), std::string::npos);

  // The caller sees 32, and the cloud's own 4001 appears only in the peer's record and the log.
  // The QR status poll differs, since it returns cloud codes such as 4003 directly.
  EXPECT_EQ(brisvane_active("739105"), 32);  // a code activates once: 4001
  EXPECT_EQ(jstr(peer_.last("pbx_activate").get(), {"code"}), "4001");
  EXPECT_EQ(settings_get(&DaemonSettings::brisvane_token), "");
  EXPECT_EQ(ini_token(), access);  // the file keeps the last good token
  EXPECT_NE(read_file(paths().debug_log).find("brisvane_active failed, code 4001"), std::string::npos);
}

TEST_F(CloudPbxTest, ServiceSwitchedOffOrNoMacSendsNothing) {
  ASSERT_TRUE(peer_.start());
  char token[kActiveTokenMax + 1] = {};
  char ext[kExtensionsTextSize] = {};
  char prefix[kJoinPrefixSize] = {};
  // Runs all six operations and gathers their results. A braced list is evaluated from left to
  // right, so the calls happen in the order written, and each use of all() runs them again.
  auto all = [&] {
    return std::vector<int>{brisvane_active_qr(token, sizeof token),
                            brisvane_check_qr_active_status("t"),
                            brisvane_active("1"),
                            brisvane_get_kx_config(),
                            brisvane_get_kx_sipstatus(),
                            brisvane_get_kx_extensions("0", ext, sizeof ext, prefix, sizeof prefix)};
  };
  settings_set(&DaemonSettings::brisvane_service, "off");
  // Parentheses matter here: they build six elements of 33, while braces would build the two
  // elements 6 and 33.
  EXPECT_EQ(all(), std::vector<int>(6, 33));
  settings_set(&DaemonSettings::brisvane_service, "on");
  // Overwrites the flash window with 2048 zero bytes, so no MAC text can be found. The service is
  // switched on again first, since it would otherwise still answer 33.
  root_.write("/dev/rkflash0p4", std::string(2048, '\0'));
  EXPECT_EQ(all(), std::vector<int>(6, 23));
  // Covers both rounds above: twelve calls and not one request at the peer.
  EXPECT_TRUE(peer_.requests().empty());
  EXPECT_NE(read_file(paths().err_log).find("cann't get device mac address"), std::string::npos);
  // Any other text than "off" lets them run.
  prepare_cloud_client(root_.path());
  // Set again after the client is prepared anew, in the same order as in SetUp.
  settings_set(&DaemonSettings::device_id, kDeviceId);
  settings_set(&DaemonSettings::brisvane_service, "");
  // Nothing was activated in this test, so the cloud refuses the token with 20006. That is a cloud
  // answer, unlike 33 and 23, and the count of one below confirms that the request went out.
  EXPECT_EQ(brisvane_get_kx_config(), 20006);
  EXPECT_EQ(peer_.count("pbx_config"), 1);
}

TEST_F(CloudPbxTest, RefusalsAndRepliesThatAreNotKept) {
  ASSERT_TRUE(peer_.start());
  // A QR request with a bad signature gets a JSON answer in place of the image: 32.
  DaemonKeys good = daemon_keys();
  // Works on a copy so that the good keys can be put back below. Without that, the activation
  // later in this test would be signed with the wrong key and refused as well.
  DaemonKeys bad = good;
  bad.device_sign_key = std::string(64, 'B');
  keys_set(bad);
  char token[kActiveTokenMax + 1] = {};
  EXPECT_EQ(brisvane_active_qr(token, sizeof token), 32);
  EXPECT_STREQ(token, "");
  EXPECT_EQ(jstr(peer_.last("pbx_qr").get(), {"check"}), "sign");
  // The refusal text ends up at the picture's path, so the presence of that file alone does not
  // mean there is an image to show. The return code does.
  EXPECT_EQ(read_file(paths().qr_png), R"({"code":1001,"message":"sign error"})");
  keys_set(good);

  std::string access = activate_by_qr();
  // A sip_config that is no object is not written.
  peer_.set_faults(R"({"faults":[{"route":"pbx_config","body":"{\"code\":0,\"sip_config\":\"text\"}"}]})");
  // The reply's code is 0, so the call succeeds although nothing was stored. This is the first
  // configuration request of the test, so a file found below could only have come from this reply.
  EXPECT_EQ(brisvane_get_kx_config(), 0);
  EXPECT_FALSE(file_exists(paths().sip_config));
  // An access token longer than its field is refused: 92, the token kept.
  peer_.set_faults(std::string(R"({"faults":[{"route":"pbx_qr_status","body":"{\"code\":0,\"access_token\":\")") +
                   std::string(64, 'a') + R"(\"}"}]})");
  EXPECT_EQ(brisvane_check_qr_active_status("anything"), 92);
  EXPECT_EQ(settings_get(&DaemonSettings::brisvane_token), access);
  // So is one ending in "+", which the settings file would join to its next line.
  peer_.set_faults(R"({"faults":[{"route":"pbx_qr_status","body":"{\"code\":0,\"access_token\":\"tok+\"}"}]})");
  EXPECT_EQ(brisvane_check_qr_active_status("anything"), 92);
  EXPECT_EQ(settings_get(&DaemonSettings::brisvane_token), access);
  EXPECT_EQ(ini_token(), access);
  // A reply without access_token keeps the token and rewrites the file with it.
  peer_.set_faults(R"({"faults":[{"route":"pbx_qr_status","code":0}]})");
  EXPECT_EQ(brisvane_check_qr_active_status("anything"), 0);
  EXPECT_EQ(settings_get(&DaemonSettings::brisvane_token), access);
  EXPECT_EQ(ini_token(), access);
  peer_.set_faults("");
  // An unknown access token.
  settings_set(&DaemonSettings::brisvane_token, "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(brisvane_get_kx_sipstatus(), 20006);
}

// A QR reply that does not fit the 4096-byte buffer, or that is cut short, holds no picture to
// show: the request fails (22) with no activation token, whatever header came with it, and the
// picture of the last whole reply stays as it was.
TEST_F(CloudPbxTest, QrReplyThatCannotBeKeptWholeIsAFailure) {
  ASSERT_TRUE(peer_.start());
  // The limit lies between the first two rows: 4095 must still work and 4096 must not, so one byte
  // of the buffer is never available to the reply. 9000 is far beyond it, and the last row breaks
  // off during the transfer.
  const struct {
    const char* fault;
    int rc;
  } cases[] = {
      {R"("long":4095)", 0},
      {R"("long":4096)", 22},
      {R"("long":9000)", 22},
      {R"("transport":"partial")", 22},
  };
  // Filled by the successful first row and compared in the later ones, so that row has to stay
  // first. Otherwise the failures would be compared with an empty string.
  std::string whole;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    peer_.set_faults(std::string(R"({"faults":[{"route":"pbx_qr",)") + c.fault + "}]}");
    char token[kActiveTokenMax + 1] = {};
    EXPECT_EQ(brisvane_active_qr(token, sizeof token), c.rc);
    const std::string png = read_file(paths().qr_png);
    if (c.rc == 0) {
      EXPECT_EQ(std::string(token).size(), kActiveTokenMax);
      EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
      EXPECT_GT(png.size(), 3500u);
      whole = png;
    } else {
      // The array starts zeroed in each round, so an empty token means that the failing call put
      // nothing there, even where the reply carried the header.
      EXPECT_STREQ(token, "");
      EXPECT_EQ(png.size(), whole.size());
      // The sizes are compared first for a readable message. A plain true or false check here
      // keeps kilobytes of binary data out of the failure output.
      EXPECT_TRUE(png == whole);
    }
  }
  // One request for each row: a reply that cannot be kept is not asked for again.
  EXPECT_EQ(peer_.count("pbx_qr"), 4);
}

// A page of extensions longer than its 1023 characters stops at whole extensions, so that the
// list the web page gets is still one JSON array; a list that fits comes as the cloud sent it.
TEST_F(CloudPbxTest, ExtensionListLongerThanItsBufferStopsAtWholeExtensions) {
  ASSERT_TRUE(peer_.start());
  settings_set(&DaemonSettings::brisvane_token, "tok");
  for (int count : {60, 3}) {  // 60 of them fill 2800 bytes, within the reply buffer
    SCOPED_TRACE(count);
    std::string list = "[";
    // Each entry is 45 characters and the comma makes 46. The name holds escaped quotes, so code
    // that looks for the end of an entry must not mistake a quote inside a string for the end of
    // that string.
    for (int i = 0; i < count; ++i)
      list += std::string(i ? "," : "") + R"({"number":")" + std::to_string(8000 + i) + R"(","name":"Extension \")" +
              std::to_string(8000 + i) + R"(\""})";
    list += "]";
    std::string body = R"({"code":0,"join_prefix":"8","extensions":)" + list + "}";
    std::string escaped;
    // The body becomes a string inside the fault rule's own JSON, so its quotes and backslashes
    // are escaped once more. A \" in a name turns into \\\" here and is back to \" when the peer
    // sends it.
    for (char ch : body) escaped += ch == '"' || ch == '\\' ? std::string("\\") + ch : std::string(1, ch);
    peer_.set_faults(R"({"faults":[{"route":"pbx_extensions","body":")" + escaped + "\"}]}");
    char ext[kExtensionsTextSize] = {};
    char prefix[kJoinPrefixSize] = {};
    ASSERT_EQ(brisvane_get_kx_extensions("0", ext, sizeof ext, prefix, sizeof prefix), 0);
    EXPECT_STREQ(prefix, "8");
    // Parsing the result is the real test of the cut: a list stopped in the middle of an entry, or
    // without its closing bracket, would give no array.
    JsonPtr got(json_tokener_parse(ext));
    ASSERT_TRUE(got && json_object_is_type(got.get(), json_type_array)) << ext;
    JsonPtr sent(json_tokener_parse(list.c_str()));
    const size_t n = json_object_array_length(got.get());
    if (count == 3) {
      EXPECT_EQ(ext, std::string(json_object_to_json_string_ext(sent.get(), JSON_C_TO_STRING_PLAIN)));
    } else {
      EXPECT_GT(n, 10u);
      EXPECT_LT(n, 60u);
      // With 45-character entries, 22 of them take 22 * 45 + 21 commas + 2 brackets = 1013
      // characters and 23 would take 1059, over the 1023 available. The allowance of 60 is more
      // than one entry with its comma, so stopping an entry early fails here.
      EXPECT_GT(std::strlen(ext), sizeof ext - 60);  // no room left for one more
    }
    // The kept entries must be the first n of those sent, in order and unchanged; none may be
    // skipped to make a later one fit.
    for (size_t i = 0; i < n; ++i)
      EXPECT_TRUE(json_object_equal(json_object_array_get_idx(got.get(), i), json_object_array_get_idx(sent.get(), i)))
          << i;
  }
}

TEST_F(CloudPbxTest, OutsideTextInTheQueryStaysOneValue) {
  ASSERT_TRUE(peer_.start());
  // Holds the characters that would do harm in a query: "&" would start a new field, "=" would
  // split name from value, and a space would end the request target.
  settings_set(&DaemonSettings::brisvane_token, "a&b=c d");
  EXPECT_EQ(brisvane_get_kx_config(), 20006);
  JsonPtr cfg = peer_.last("pbx_config");
  EXPECT_EQ(jstr(cfg.get(), {"query", "token"}), "a&b=c d");
  // An unescaped "&" would have made b a field of its own with the value "c d". An absent field
  // reads as "".
  EXPECT_EQ(jstr(cfg.get(), {"query", "b"}), "");
  EXPECT_NE(jstr(cfg.get(), {"query_raw"}).find("token=a%26b%3Dc%20d&"), std::string::npos);

  // A real activation replaces the odd token, so the next refusal, 1002, concerns the start value
  // and not the 20006 of an unknown token.
  std::string access = activate_by_qr();
  char ext[kExtensionsTextSize] = {};
  char prefix[kJoinPrefixSize] = {};
  EXPECT_EQ(brisvane_get_kx_extensions("0&limit=1", ext, sizeof ext, prefix, sizeof prefix), 1002);
  EXPECT_EQ(jstr(peer_.last("pbx_extensions").get(), {"query", "start"}), "0&limit=1");
  // 4002 is the answer to an activation token the peer does not know, distinct from 4003 for a
  // known one still waiting to be scanned.
  EXPECT_EQ(brisvane_check_qr_active_status("x y&z"), 4002);
  EXPECT_EQ(jstr(peer_.last("pbx_qr_status").get(), {"query", "active_token"}), "x y&z");
}

TEST_F(CloudPbxTest, ActivationTokenIsTakenFromItsHeaderOnly) {
  ASSERT_TRUE(peer_.start());
  peer_.set_faults(R"({"faults":[{"route":"pbx_qr","header":"X-Bvc-Activetoken: ab12c"}]})");
  char token[kActiveTokenMax + 1] = {};
  ASSERT_EQ(brisvane_active_qr(token, sizeof token), 0);
  EXPECT_STREQ(token, "ab12c");  // not the line end and the next header

  // An out_size of 11 takes ten characters and the NUL, and 4 takes three; longer values are cut
  // and still return 0. The name matches in either case but only as a whole, at the start of a
  // line and followed by a colon. An empty value counts as found, while a missing header gives -1.
  // Lines may end in a bare newline.
  const struct {
    const char* head;
    size_t out_size;
    int rc;
    const char* token;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nX-Bvc-Activetoken: 0123456789\r\nA: b", 11, 0, "0123456789"},
      {"HTTP/1.1 200 OK\r\nX-Bvc-Activetoken: 0123456789ABCDEF\r\n", 11, 0, "0123456789"},
      {"HTTP/1.1 200 OK\r\nX-Bvc-Activetoken: tok", 11, 0, "tok"},  // at the end of the head
      {"HTTP/1.1 200 OK\nx-bvc-activetoken:\t t2\nA: b", 11, 0, "t2"},
      {"HTTP/1.1 200 OK\r\nX-Bvc-Activetoken: \r\n", 11, 0, ""},
      {"HTTP/1.1 200 OK\r\nX-Bvc-Activetoken: 0123456789", 4, 0, "012"},
      {"HTTP/1.1 200 OK\r\nY-X-Bvc-Activetoken: no\r\n", 11, -1, "unchanged"},
      {"HTTP/1.1 200 OK\r\nX-Bvc-Activetokens: no\r\n", 11, -1, "unchanged"},
      {"X-Bvc-Activetoken", 11, -1, "unchanged"},
  };
  for (const auto& c : cases) {
    // Prefilled so that the -1 rows can show that the output is not written when the header is
    // missing.
    char out[16] = "unchanged";
    EXPECT_EQ(qr_active_token(c.head, out, c.out_size), c.rc) << c.head;
    EXPECT_STREQ(out, c.token) << c.head;
  }
}

}  // namespace
