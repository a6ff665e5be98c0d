// SPDX-License-Identifier: MIT
// Plug-in records: version numbers and their comparison, the JSON form, package names.
#include <gtest/gtest.h>
#include <json-c/json.h>

#include "vantord/upgrade/app_info.h"

namespace {

TEST(VersionNumber, Table) {
  const struct {
    const char* text;
    uint64_t want;
  } cases[] = {
      {"1.0.25", 65561},
      {"2.10.3", 133635},
      {"2.9.40", 133416},
      {"1.2", 66048},
      {"1.0", 65536},
      {"1.0.0", 65536},
      {"1.2.3.4", 66051},
      {"1.2.3.x", 66051},
      {"1.0.300", 65836},
      {"1.1.44", 65836},
      {"1.0.25-beta", 0},
      {"V1.2", 0},
      {"", 0},
      {"7", 458752},
      {"1..2", 65538},
      {"9999999.0.0", 9999999ull * 65536},
      {"12345678.0.0", 0},
      {"1.12345678.0", 0},
      {"1.2.12345678", 0},
      {"1.2.3.12345678", 66051},
  };
  for (const auto& c : cases) EXPECT_EQ(versionNumber(c.text), c.want) << c.text;
  EXPECT_EQ(versionNumber(static_cast<const char*>(nullptr)), 0u);
}

// Compares the two version numbers, so text that yields 0 takes part as the lowest version: "V1.2"
// is older than "0.0.1" (0 against 1), and an offer of "1.0.0-rc" is never newer.
TEST(VersionNumber, IsNotNewer) {
  const struct {
    const char* local;
    const char* offer;
    bool not_newer;
  } cases[] = {
      {"2.9.40", "2.10.3", false}, {"2.10.3", "2.10.30", false}, {"2.10.30", "2.10.3", true},
      {"1.0", "1.0.0", true},      {"1.0.2", "1.0.3", false},    {"1.0.3", "1.0.3", true},
      {"V1.2", "0.0.1", false},    {"1.0.0", "1.0.0-rc", true},  {"9999999.0.0", "1.0.0", true},
  };
  for (const auto& c : cases) {
    AppInfo local, offer;
    local.version = c.local;
    offer.version = c.offer;
    EXPECT_EQ(isNotNewer(&local, &offer), c.not_newer) << c.local << " vs " << c.offer;
  }
  AppInfo a;
  // With either record missing there is nothing to upgrade, so the answer is true.
  EXPECT_TRUE(isNotNewer(&a, nullptr));
  EXPECT_TRUE(isNotNewer(nullptr, &a));
}

// Releases the parsed object on scope exit, also when an `ASSERT` leaves the test early.
struct JsonObj {
  explicit JsonObj(const char* text) : o(json_tokener_parse(text)) {}
  ~JsonObj() { json_object_put(o); }
  json_object* o;
};

TEST(AppInfoJson, LocalAndCloudForms) {
  JsonObj j(R"({"app_name":"nimbard","version":"1.0","to_version":"2.0","version_name":"n.tgz","size":"123abc",
               "force_upgrade":"true","signature":"ab","rel_info":"note","link":"http://h/p","cloudserver":"on","x":1})");
  AppInfo local;
  // In the local form both "version" and "to_version" set the version, so the order of keys in the
  // text decides.
  ASSERT_EQ(parseAppInfoJsonObj(j.o, &local, true), 0);
  EXPECT_EQ(local.app_name, "nimbard");
  EXPECT_EQ(local.version, "2.0");  // the later key wins
  // "123abc" is read up to the first character that is no digit.
  EXPECT_EQ(local.size, 123);
  EXPECT_EQ(local.upgrade_requested.load(), 1);
  EXPECT_EQ(local.signature, "ab");
  EXPECT_EQ(local.cloudserver, "on");

  JsonObj k(R"({"to_version":"2.0","version":"1.0","force_upgrade":true,"size":4096})");
  AppInfo cloud;
  ASSERT_EQ(parseAppInfoJsonObj(k.o, &cloud, false), 0);
  EXPECT_EQ(cloud.version, "2.0");               // "version" is not read from a reply
  EXPECT_EQ(cloud.upgrade_requested.load(), 1);  // a JSON true reads as its text
  EXPECT_EQ(cloud.size, 4096);
  EXPECT_FALSE(cloud.rel_info.has_value());

  AppInfo r;
  // A missing object and one of the wrong JSON type have separate error codes.
  EXPECT_EQ(parseAppInfoJsonObj(nullptr, &r, false), 9999);
  JsonObj arr("[1]");
  EXPECT_EQ(parseAppInfoJsonObj(arr.o, &r, false), 1000);
}

// Sizes past 32 bits are kept, a number too large for 64 bits stops at `INT64_MAX`, and text
// without a number gives 0.
TEST(AppInfoJson, SizesIn64Bits) {
  const struct {
    const char* json;
    int64_t want;
  } cases[] = {
      {R"({"size":"2147483647"})", 2147483647},
      {R"({"size":"4294967296"})", 4294967296LL},
      {R"({"size":-5})", -5},
      {R"({"size":"none"})", 0},
      {R"({"size":"99999999999999999999999"})", INT64_MAX},
  };
  for (const auto& c : cases) {
    JsonObj j(c.json);
    AppInfo r;
    ASSERT_EQ(parseAppInfoJsonObj(j.o, &r, false), 0);
    EXPECT_EQ(r.size, c.want) << c.json;
  }
}

TEST(AppInfo, DupClearAdoptAndNames) {
  AppInfo offer;
  offer.app_name = "ferncore";
  offer.version = "3.0";
  offer.version_name = "f.tgz";
  offer.size = 9;
  offer.upgrade_requested.store(1);
  offer.status.store(BAD_SIGNATURE);
  AppInfo* d = dupAppInfo(&offer);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->version, "3.0");
  EXPECT_EQ(d->size, 9);
  EXPECT_EQ(d->upgrade_requested.load(), 1);
  EXPECT_EQ(d->status.load(), NEW_VERSION);
  freeAppInfo(d);

  AppInfo local;
  local.version = "1.0";
  local.version_name = "old";
  local.offer = &offer;
  offer.version_name.reset();
  adoptOfferVersion(&local, *local.offer);
  EXPECT_EQ(local.version, "3.0");
  EXPECT_FALSE(local.version_name.has_value());
  local.offer = nullptr;

  for (const char* bad : {"", ".", "..", "../x.tgz", "a/b", "/abs"}) {
    offer.version_name = bad;
    EXPECT_EQ(plain_version_name(&offer), nullptr) << bad;
  }
  offer.version_name = "pkg-1.0.tar.gz";
  EXPECT_STREQ(plain_version_name(&offer), "pkg-1.0.tar.gz");
}

}  // namespace
