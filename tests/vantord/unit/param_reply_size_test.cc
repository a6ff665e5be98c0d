// SPDX-License-Identifier: MIT
// Replies that would not fit one datagram: the Parameter Service builds them to fit or answers
// with an error reply, so the web page only ever gets one whole JSON text of at most 4063 bytes.
// Each reply builder that can grow past the limit is fed values large enough (the cloud's side
// answered by stubs, the plug-in list by the real records) and every reply is parsed by json-c.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <json-c/json.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "peers.h"
#include "vantord/cloud/brisvane.h"
#include "vantord/cloud/reply.h"
#include "vantord/core/paths.h"
#include "vantord/core/settings/settings.h"
#include "vantord/param/param_calls.h"
#include "vantord/param/param_service.h"
#include "vantord/test_support.h"
#include "vantord/upgrade/app_info.h"

namespace {

// What the stubs hand out.
std::string g_sip_status;  // written to the status file by the status query
std::string g_sip_config;  // written to sip.config by the configuration query
std::string g_extensions;  // the extension list text

void put(const std::string& path, const std::string& text) {
  FILE* f = std::fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr) << path;
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
}

int stub_sipstatus() {
  put(paths().brisvane_status, g_sip_status);
  return 0;
}
int stub_config() {
  put(paths().sip_config, g_sip_config);
  return 0;
}
int stub_extensions(const char*, char* ext, size_t ext_size, char* prefix, size_t prefix_size) {
  snprintf(ext, ext_size, "%s", g_extensions.c_str());
  snprintf(prefix, prefix_size, "9");
  return 0;
}
int stub_dump_too_long(char* buf, size_t cap) {
  std::memset(buf, 'x', cap - 1);
  buf[cap - 1] = '\0';
  return static_cast<int>(cap + 100);  // what a list that did not fit would need
}

int udp_socket(struct sockaddr_in* bound) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in a {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    return -1;
  int big = 1 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  *bound = a;
  return fd;
}

// The reply parsed as exactly one JSON value, or nullptr.
JsonPtr whole_json(const std::string& text) {
  json_tokener* tok = json_tokener_new();
  json_object* o = json_tokener_parse_ex(tok, text.data(), static_cast<int>(text.size()));
  bool ok = o && json_tokener_get_error(tok) == json_tokener_success &&
            static_cast<size_t>(json_tokener_get_parse_end(tok)) == text.size();
  json_tokener_free(tok);
  if (!ok) {
    json_object_put(o);
    return nullptr;
  }
  return JsonPtr(o);
}

std::string member(json_object* o, const char* name) {
  json_object* v = nullptr;
  if (!json_object_object_get_ex(o, name, &v)) return "(absent)";
  return json_object_is_type(v, json_type_string) ? json_object_get_string(v)
                                                  : json_object_to_json_string_ext(v, JSON_C_TO_STRING_PLAIN);
}

class ParamReplySize : public ::testing::Test {
 protected:
  void SetUp() override {
    root_.make_daemon_tree();
    log_to_files_under(root_.path());
    struct sockaddr_in service_addr {};
    service_ = udp_socket(&service_addr);
    client_ = udp_socket(&client_addr_);
    ASSERT_GE(service_, 0);
    ASSERT_GE(client_, 0);
    param_set_socket(service_);
    ParamCalls calls = param_default_calls();
    calls.brisvane_get_kx_sipstatus = stub_sipstatus;
    calls.brisvane_get_kx_config = stub_config;
    calls.brisvane_get_kx_extensions = stub_extensions;
    param_calls() = calls;
    settings_set(&DaemonSettings::cloudserver, "off");
    settings_set(&DaemonSettings::brisvane_service, "on");
    settings_set(&DaemonSettings::brisvane_token, "tok");
    app_list_clear();
  }
  void TearDown() override {
    param_set_socket(-1);
    close(service_);
    close(client_);
    app_list_clear();
  }

  // The one reply to a request text, checked to be whole JSON of at most 4063 bytes.
  JsonPtr ask(const std::string& text) {
    ParamRequest req;
    std::memset(&req, 0, sizeof req);
    std::memcpy(req.buf + kParamHeaderSize, text.data(), std::min(text.size(), kParamTextMax));
    req.len = kParamHeaderSize + text.size();
    req.from = client_addr_;
    param_handle_datagram(req);
    std::vector<std::string> replies;
    char buf[16384];
    for (ssize_t n; (n = recv(client_, buf, sizeof buf, MSG_DONTWAIT)) >= 0;)
      replies.emplace_back(buf + kParamHeaderSize, static_cast<size_t>(n) - kParamHeaderSize);
    EXPECT_EQ(replies.size(), 1u) << text;
    if (replies.size() != 1) return nullptr;
    EXPECT_LE(replies[0].size(), kParamReplyTextMax) << text;
    JsonPtr o = whole_json(replies[0]);
    EXPECT_TRUE(o) << text << " answered with no whole JSON text of " << replies[0].size() << " bytes";
    return o;
  }
  static void expect_error(json_object* o) {
    ASSERT_TRUE(o);
    EXPECT_STREQ(json_object_to_json_string_ext(o, JSON_C_TO_STRING_PLAIN), R"({"result":"error","code":92})");
  }
  std::string error_log() const { return read_file(paths().err_log); }

  TempRoot root_;
  int service_ = -1, client_ = -1;
  struct sockaddr_in client_addr_ {};
};

// id 80031: a status object too large for the reply is left out; the page's values stay.
TEST_F(ParamReplySize, PbxStateLeavesOutAStatusObjectTooLargeForIt) {
  put(paths().sip_config, R"({"user":"u100","server":"sip.pbx.test"})");
  g_sip_status = R"({"address":"10.0.0.1:5060","log":")" + std::string(5000, 'l') + R"("})";
  JsonPtr r = ask("method=gw.config.get&id=80031");
  ASSERT_TRUE(r);
  EXPECT_EQ(member(r.get(), "result"), "ok");
  EXPECT_EQ(member(r.get(), "sip_status"), "(absent)");
  EXPECT_EQ(member(r.get(), "id80031"), "true");
  EXPECT_EQ(member(r.get(), "id80032"), "true");
  EXPECT_EQ(member(r.get(), "id80033"), "u100");
  EXPECT_EQ(member(r.get(), "id80034"), "sip.pbx.test");
  EXPECT_NE(error_log().find("sip_status left out of a reply of"), std::string::npos);

  // One that fits stays in.
  g_sip_status = R"({"address":"10.0.0.1:5060","log":")" + std::string(3000, 'l') + R"("})";
  r = ask("method=gw.config.get&id=80031");
  ASSERT_TRUE(r);
  EXPECT_EQ(member(r.get(), "sip_status"), g_sip_status);

  // SIP values too long for any reply, each character growing six-fold in the JSON text.
  std::string user;
  for (int i = 0; i < 800; ++i) user += "\\u0001";
  put(paths().sip_config, R"({"user":")" + user + R"(","server":"s"})");
  r = ask("method=gw.config.get&id=80031");
  expect_error(r.get());
}

// id 80036: a list text whose escaped form does not fit is answered with an error.
TEST_F(ParamReplySize, ExtensionListThatCannotFitIsAnError) {
  const struct {
    const char* name;
    std::string list;
    bool fits;
  } cases[] = {
      {"quotes doubled by the escape", std::string(kExtensionsTextSize - 1, '"'), true},
      {"control characters, six-fold", std::string(kExtensionsTextSize - 1, '\x1f'), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    g_extensions = c.list;
    JsonPtr r = ask("method=gw.config.get&id=80036&next=0");
    if (c.fits) {
      ASSERT_TRUE(r);
      EXPECT_EQ(member(r.get(), "extensions"), c.list);
      EXPECT_EQ(member(r.get(), "join_prefix"), "9");
    } else {
      expect_error(r.get());
    }
  }
}

// gw.app.action get_kx_config: a configuration too long for the reply is an error, and the
// stored copy keeps the password the page has not had.
TEST_F(ParamReplySize, PbxConfigurationTooLongIsAnErrorAndKeepsThePassword) {
  g_sip_config = R"({"user":"u1","server":"s1","password":"pw","notes":")" + std::string(5000, 'n') + R"("})";
  JsonPtr r = ask("method=gw.app.action&brisvane_action=get_kx_config");
  expect_error(r.get());
  EXPECT_NE(read_file(paths().sip_config).find(R"("password":"pw")"), std::string::npos);
  EXPECT_NE(error_log().find("answered with code 92"), std::string::npos);
}

// ids 80005 and 80025: the plug-in list stops at whole objects; a list builder that reports more
// than its buffer holds gets the error reply, never the cut text.
TEST_F(ParamReplySize, PluginStatusListStopsAtWholeObjects) {
  for (int i = 0; i < 40; ++i) {
    AppInfo* a = addVersionToLocal(("plugin-" + std::to_string(i) + "-" + std::string(150, 'n')).c_str(), "1.0");
    a->offer = new AppInfo;
    a->offer->app_name = *a->app_name;
    a->offer->version = "2.0";
    a->offer->rel_info = std::string(2000, 'r');
  }
  JsonPtr r = ask("method=gw.config.get&id=80005");
  ASSERT_TRUE(r);
  ASSERT_TRUE(json_object_is_type(r.get(), json_type_array));
  const size_t n = json_object_array_length(r.get());
  EXPECT_GT(n, 0u);
  EXPECT_LT(n, 40u);
  for (size_t i = 0; i < n; ++i) EXPECT_EQ(member(json_object_array_get_idx(r.get(), i), "pluginNote"), "null") << i;

  param_calls().dump_version_status = stub_dump_too_long;
  expect_error(ask("method=gw.config.get&id=80005").get());
}

// Whatever builder made it, a text over the limit goes out as the error reply, not cut.
TEST_F(ParamReplySize, AnyTextOverTheLimitIsAnsweredWithTheErrorReply) {
  for (size_t len : {kParamReplyTextMax, kParamReplyTextMax + 1, size_t{9000}}) {
    SCOPED_TRACE(len);
    const std::string text = "[\"" + std::string(len - 4, 'x') + "\"]";
    ParamRequest req;
    std::memset(&req, 0, sizeof req);
    req.from = client_addr_;
    sendParamReply(req, text);
    char buf[16384];
    ssize_t n = recv(client_, buf, sizeof buf, 0);
    ASSERT_GE(n, static_cast<ssize_t>(kParamHeaderSize));
    const std::string got(buf + kParamHeaderSize, static_cast<size_t>(n) - kParamHeaderSize);
    EXPECT_EQ(got, len <= kParamReplyTextMax ? text : R"({"result":"error","code":92})");
  }
}

}  // namespace
