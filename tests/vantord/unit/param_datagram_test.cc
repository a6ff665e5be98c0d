// SPDX-License-Identifier: MIT
// The Parameter Service's datagram rules: parameter lookup, the reply header, reply texts with
// escaped values, and the message-log copies without secrets.
#include "vantord/param/param_datagram.h"

#include <gtest/gtest.h>

#include <string>

#include "vantord/param/param_log.h"
#include "vantord/param/param_reply.h"

namespace {

TEST(ParamLookup, FirstOccurrenceAnywhere) {
  struct Case {
    const char* text;
    const char* name;
    bool found;
    const char* value;
  } cases[] = {
      {"method=gw.config.get&id=80000", "id", true, "80000"},
      {"method=gw.config.get&device_id=5&id=80000", "id", true, "5"},  // inside another name
      {"method=gw.config.get", "id", false, ""},
      {"method=gw.config.set&id80037=&id80038=x", "id80037", true, ""},
      {"method=gw.config.set&id80037=a=b|c", "id80037", true, "a=b|c"},  // runs to "&" or the end
      {"method=gw.app.action&pluginName=nimbard&pluginAction=update", "pluginAction", true, "update"},
      {"xmethod=a&method=b", "method", true, "a"},
      {"", "method", false, ""},
  };
  for (const Case& c : cases) {
    std::string v = "unchanged";
    EXPECT_EQ(param_lookup(c.text, c.name, &v), c.found) << c.text;
    if (c.found) {
      EXPECT_EQ(v, c.value) << c.text;
    }
  }
}

TEST(ParamReplyHeader, CookieAlwaysMarkerOnlyWithZeroFlag) {
  struct Case {
    uint32_t marker;
    uint8_t flag;
    uint32_t want_marker, want_echo;
  } cases[] = {{0x8888, 0, 0x8888, 99}, {0x8888, 1, 0, 0}, {0x8889, 0, 0, 0}, {0, 0, 0, 0}};
  for (const Case& c : cases) {
    ParamRequestHeader req{};
    std::memset(&req, 0xab, sizeof req);
    req.cookie = 1234;
    req.marker = c.marker;
    req.marker_flag = c.flag;
    req.echo_value = 99;
    ParamRequestHeader rep = param_reply_header(req);
    ParamRequestHeader want{};
    want.cookie = 1234;
    want.marker = c.want_marker;
    want.echo_value = c.want_echo;
    EXPECT_EQ(std::memcmp(&rep, &want, sizeof rep), 0) << c.marker << "/" << int(c.flag);
  }
  ParamRequestHeader h{};
  h.cookie = 7;
  EXPECT_EQ(param_datagram(h, "{}").size(), kParamHeaderSize + 2);
}

TEST(ParamReplyText, PlainValuesExactEscapedValuesStayOneString) {
  EXPECT_EQ(result_reply(0), R"({"result":"ok","code":0})");
  EXPECT_EQ(result_reply(-15), R"({"result":"error","code":-15})");
  EXPECT_EQ(result_reply(18600), R"({"result":"error","code":18600})");
  struct Case {
    std::string in, out;
  } cases[] = {
      {"sip.test|10.1.2.3", R"("sip.test|10.1.2.3")"},
      {"a/b", R"("a/b")"},
      {R"(x","id80020":false,"y":")", R"("x\",\"id80020\":false,\"y\":\"")"},
      {"back\\slash", R"("back\\slash")"},
      {std::string("nl\ncr\r", 6), R"("nl\ncr\r")"},
      {"", R"("")"},
  };
  for (const Case& c : cases) EXPECT_EQ(json_quote(c.in), c.out) << c.in;
}

TEST(ParamLog, SecretsAreMasked) {
  struct Case {
    bool reply;
    std::string in, out;
  } cases[] = {
      {false, "method=gw.config.set&id80003=bob&id80004=s3cret&id80002=true",
       "method=gw.config.set&id80003=bob&id80004=***&id80002=true"},
      {false, "method=gw.config.set&id80007=tok", "method=gw.config.set&id80007=***"},
      {false, "method=gw.app.action&brisvane_action=check_kx_qrcode&active_toekn=AB12&x=1",
       "method=gw.app.action&brisvane_action=check_kx_qrcode&active_toekn=***&x=1"},
      {false, "method=gw.config.get&id=80004", "method=gw.config.get&id=80004"},
      {true, R"({"result":"ok","code":0,"active_token":"Q1", "qr_png":"bvkkxqr.png"})",
       R"({"result":"ok","code":0,"active_token":"***", "qr_png":"bvkkxqr.png"})"},
      {true, R"({"result":"ok","code":0,"config":{"user":"u","password":"p\"w\\","server":"s"}})",
       R"({"result":"ok","code":0,"config":{"user":"u","password":"***","server":"s"}})"},
      {true, R"({"id80011":"AC-1","id80012":"inuse"})", R"({"id80011":"***","id80012":"inuse"})"},
      {true, R"({"result":"ok","code":0})", R"({"result":"ok","code":0})"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.reply ? mask_reply_text(c.in) : mask_request_text(c.in), c.out) << c.in;
}

}  // namespace
