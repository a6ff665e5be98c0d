// SPDX-License-Identifier: MIT
// Reading the cloud's replies (values, the device-list lookup, the code) and the timestamp and
// MAC texts that go into signed requests.
#include <gtest/gtest.h>
#include <json-c/json.h>

#include <cstring>
#include <ctime>
#include <string>

#include "peers.h"
#include "vantord/cloud/reply.h"
#include "vantord/cloud/signing.h"
#include "vantord/core/paths.h"
#include "vantord/device/identity.h"
#include "vantord/test_support.h"

namespace {

// Feeds small hand-written replies to the readers of cloud answers and compares the result code,
// the extracted text and the log. A value is looked up at the top of the reply first and then in
// the first entry of "devices", and store_reply_value carries it on into a setting under a cut or
// refuse policy. The last tests cover the timestamp and MAC texts. No network is used: the fixture
// only sends the logs to a temporary root, where they can be read back.
class CloudReplyTest : public ::testing::Test {
 protected:
  void SetUp() override { log_to_files_under(root_.path()); }
  static JsonPtr parse(const char* text) { return JsonPtr(json_tokener_parse(text)); }
  std::string debug_log() const { return read_file(paths().debug_log); }
  TempRoot root_;
};

// The code is read as a leading integer, so "2201x" gives 2201 and "abc" gives 0, which is also
// the success code. 92 stands for every reply with no usable code: absent, empty, null, too long,
// out of range, or not an object. A code in the first device is used when the top level has none.
TEST_F(CloudReplyTest, CodeOfAReply) {
  const struct {
    const char* reply;
    int code;
  } cases[] = {
      {R"({"code":"0","message":"ok"})", 0},
      {R"({"code":1004})", 1004},  // a number is read through its JSON text
      {R"({"code":"2201x"})", 2201},
      {R"({"code":"abc"})", 0},  // no leading digits
      {R"({"code":-3})", -3},
      {R"({"message":"x"})", 92},
      {R"({"code":""})", 92},
      {R"({"code":null})", 92},
      {R"({"code":"1234567890123456"})", 92},  // longer than the 15-character code text
      {R"({"code":"99999999999"})", 92},       // beyond the integer range
      {R"({"devices":[{"code":"5"}]})", 5},
      {R"([1,2])", 92},
  };
  for (const auto& c : cases) {
    JsonPtr r = parse(c.reply);
    ASSERT_TRUE(r) << c.reply;
    EXPECT_EQ(get_response_code_from_json_resp(r.get()), c.code) << c.reply;
  }
  EXPECT_EQ(get_response_code_from_json_resp(nullptr), 92);
  EXPECT_NE(debug_log().find("response code:0, message:ok"), std::string::npos);
  // The line is written even when the reply has no message, with "(null)" in its place.
  EXPECT_NE(debug_log().find("response code:1004, message:(null)"), std::string::npos);
}

TEST_F(CloudReplyTest, ValuesAtTheTopAndInTheFirstDevice) {
  // Objects and arrays come back as compact JSON text, and a slash in a string is not escaped. A
  // value at the top wins over the one in the device; if neither gives a value, or the first
  // device is no object, the result is -1.
  const struct {
    const char* reply;
    const char* name;
    int rc;
    const char* value;
  } cases[] = {
      {R"({"code":0,"devices":[{"bind_status":"true"}]})", "bind_status", 0, "true"},
      {R"({"bind_status":"top","devices":[{"bind_status":"inner"}]})", "bind_status", 0, "top"},
      {R"({"v":{"a":1}})", "v", 0, R"({"a":1})"},
      {R"({"v":[1,"x"]})", "v", 0, R"([1,"x"])"},
      {R"({"v":12})", "v", 0, "12"},
      {R"({"v":true})", "v", 0, "true"},
      {R"({"v":"a/b"})", "v", 0, "a/b"},
      {R"({"v":null,"devices":[{"v":"inner"}]})", "v", 0, "inner"},  // null counts as absent
      {R"({"devices":[{"v":null}]})", "v", -1, "unchanged"},
      {R"({"devices":["x"]})", "v", -1, "unchanged"},
      {R"({"devices":{}})", "v", -1, "unchanged"},
  };
  for (const auto& c : cases) {
    JsonPtr r = parse(c.reply);
    // Prefilled so that the failing rows can show the output buffer is left alone.
    char out[64] = "unchanged";
    EXPECT_EQ(get_param_from_json_resp(r.get(), c.name, out, sizeof out), c.rc) << c.reply;
    EXPECT_STREQ(out, c.value) << c.reply;
  }
  JsonPtr arr = parse("[1]");
  char out[8] = "";
  EXPECT_EQ(get_param_from_json_resp(arr.get(), "v", out, sizeof out), -1);
  EXPECT_EQ(get_param_from_json_resp(nullptr, "v", out, sizeof out), -1);
}

TEST_F(CloudReplyTest, MissingDeviceIsLogged) {
  // An empty device list is what triggers the warning; the code of 0 in the same reply does not
  // prevent it.
  JsonPtr r = parse(R"({"code":0,"devices":[]})");
  char out[8] = "";
  EXPECT_EQ(get_param_from_json_resp(r.get(), "bind_status", out, sizeof out), -1);
  EXPECT_NE(debug_log().find("WARNING!!! Not find this device in cloud platform"), std::string::npos);
}

TEST_F(CloudReplyTest, OverlongValuesAreCutOrRefusedByKind) {
  // 70 characters against a field that takes 63, and a user_id of 40 against one that takes 31.
  // The first is refused whole and the second cut, by the policy given with each call.
  std::string key(70, 'k');
  JsonPtr r = parse((R"({"device_key":")" + key + R"(","user_id":")" + std::string(40, 'u') + R"("})").c_str());
  settings_set(&DaemonSettings::device_key, "old");
  settings_set(&DaemonSettings::user_id, "old");
  EXPECT_EQ(store_reply_value(r.get(), "device_key", &DaemonSettings::device_key, FIT_REFUSE), kValueTooLong);
  EXPECT_EQ(settings_get(&DaemonSettings::device_key), "old");
  EXPECT_EQ(store_reply_value(r.get(), "user_id", &DaemonSettings::user_id, FIT_CUT), 0);
  EXPECT_EQ(settings_get(&DaemonSettings::user_id), std::string(31, 'u'));
  // An absent value is reported by a code of its own and leaves the setting as it was, rather than
  // emptying it.
  EXPECT_EQ(store_reply_value(r.get(), "absent", &DaemonSettings::user_id, FIT_CUT), kValueAbsent);
  EXPECT_EQ(settings_get(&DaemonSettings::user_id), std::string(31, 'u'));
  // A value of exactly the field's room is kept whole.
  JsonPtr fits = parse((R"({"device_key":")" + std::string(63, 'k') + R"("})").c_str());
  EXPECT_EQ(store_reply_value(fits.get(), "device_key", &DaemonSettings::device_key, FIT_REFUSE), 0);
  EXPECT_EQ(settings_get(&DaemonSettings::device_key), std::string(63, 'k'));
  char cut[5] = "";
  // The plain reader cuts without reporting it: five bytes take four characters and the result is
  // still 0. Refusing an overlong value is therefore up to store_reply_value.
  EXPECT_EQ(get_param_from_json_resp(r.get(), "device_key", cut, sizeof cut), 0);
  EXPECT_STREQ(cut, "kkkk");
}

TEST_F(CloudReplyTest, TimestampIsTheCurrentSecond) {
  char ts[kTimestampTextSize];
  // Filled with a letter, so that any position left unwritten inside the text would fail the
  // digits-only check.
  std::memset(ts, 'x', sizeof ts);
  // The clock is read on both sides of the call because the second may change in between; the text
  // must lie within that range, both ends included.
  long long before = static_cast<long long>(std::time(nullptr));
  get_timestamp(ts);
  long long after = static_cast<long long>(std::time(nullptr));
  ASSERT_LT(std::strlen(ts), sizeof ts);
  EXPECT_NE(ts[0], '0');
  EXPECT_EQ(std::string(ts).find_first_not_of("0123456789"), std::string::npos);
  EXPECT_GE(std::stoll(ts), before);
  EXPECT_LE(std::stoll(ts), after);
}

TEST_F(CloudReplyTest, MacTextWithoutColons) {
  identity_set_flash_wait(1);
  // The text after "ethaddr=" is taken with its colons removed. It is not required to be a full
  // address: "00:1A" succeeds with "001A". Without such text the result is -1 and the output stays
  // as it was.
  const struct {
    std::string window;
    int rc;
    const char* text;
  } cases[] = {
      {"ethaddr=00:1A:2B:3C:4D:5E", 0, "001A2B3C4D5E"},
      {"ethaddr=00:1a:2b:3c:4d:5e", 0, "001a2b3c4d5e"},  // case kept
      {"ethaddr=00:1A", 0, "001A"},
      {"no mac address here at all", -1, "unchanged"},
  };
  for (const auto& c : cases) {
    std::string flash = c.window;
    // Pads the text with zero bytes to a 2048-byte window, so nothing of the previous row's text
    // can remain behind it.
    flash.resize(2048, '\0');
    root_.write("/dev/rkflash0p4", flash);
    char out[kMacNocolonSize] = "unchanged";
    EXPECT_EQ(get_mac_nocolon(out), c.rc) << c.window;
    EXPECT_STREQ(out, c.text) << c.window;
  }
}

}  // namespace
