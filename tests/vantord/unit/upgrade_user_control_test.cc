// SPDX-License-Identifier: MIT
// The plug-in status list with its note limits, and the user's start and stop of an upgrade.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "peers.h"
#include "vantord/core/paths.h"
#include "vantord/test_support.h"
#include "vantord/upgrade/app_info.h"
#include "vantord/upgrade/user_control.h"

namespace {

class UserControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_.make_daemon_tree();
    log_to_files_under(root_.path());
    set_free_kb(1 << 20);
    app_list_clear();
  }
  void TearDown() override { app_list_clear(); }
  void set_free_kb(long long kb) {
    root_.write("/proc/meminfo", "MemTotal: 4000000 kB\nMemFree: " + std::to_string(kb) + " kB\n");
  }
  AppInfo* add(const char* name, const char* version, const char* offer_version = nullptr, int64_t size = 1000) {
    AppInfo* r = addVersionToLocal(name, version);
    if (offer_version) {
      r->offer = new AppInfo;
      r->offer->app_name = name;
      r->offer->version = offer_version;
      r->offer->size = size;
    }
    return r;
  }
  std::string dump(size_t cap = 4064) {
    std::string buf(cap, '\0');
    size_t n = dumpVersionStatus(buf.data(), cap);
    EXPECT_EQ(n, std::strlen(buf.c_str()));
    return buf.substr(0, n);
  }
  TempRoot root_;
};

TEST_F(UserControlTest, StatusObjects) {
  AppInfo* a = add("nimbard", "1.0.2");
  a->size = 77;
  AppInfo* b = add("ferncore", "1.0", "1.1", 4096);
  b->offer->rel_info = "fixes";
  b->status.store(DOWNLOADING);
  add("", "9.9");
  AppInfo* c = addVersionToLocal("bare", "0");
  c->version.reset();
  EXPECT_EQ(dump(),
            R"([{"pluginName":"nimbard","pluginVersion":"1.0.2","pluginNewVersion":"1.0.2","pluginNote":"null",)"
            R"("pluginSpace":77,"status":0},)"
            R"({"pluginName":"ferncore","pluginVersion":"1.0","pluginNewVersion":"1.1","pluginNote":"fixes",)"
            R"("pluginSpace":4096,"status":2},)"
            R"({"pluginName":"bare","pluginNote":"null","pluginSpace":0,"status":0}])");
}

TEST_F(UserControlTest, LongNotesAreHalvedUntilTheListFits) {
  for (const char* n : {"a", "b"}) add(n, "1.0", "2.0")->offer->rel_info = std::string(2500, 'x');
  std::string text = dump();
  EXPECT_LT(text.size(), 4063u);
  EXPECT_NE(text.find("\"pluginNote\":\"" + std::string(512, 'x') + "\""), std::string::npos);
  std::string log = read_file(root_.at("/var/log/plugin_debug.log"));
  EXPECT_NE(log.find("plugin release note is too long, limit to 512"), std::string::npos);
  EXPECT_EQ(log.find("limit to 256"), std::string::npos);

  // A buffer that only 1-byte notes fit: every limit down to 1 is tried and logged.
  auto obj = [](const char* n, size_t note) {
    return std::string(R"({"pluginName":")") + n +
           R"(","pluginVersion":"1.0","pluginNewVersion":"2.0","pluginNote":")" + std::string(note, 'x') +
           R"(","pluginSpace":1000,"status":0})";
  };
  const std::string one_byte = "[" + obj("a", 1) + "," + obj("b", 1) + "]";
  text = dump(one_byte.size() + 2);
  EXPECT_EQ(text, one_byte);
  log = read_file(root_.at("/var/log/plugin_debug.log"));
  for (const char* l : {"limit to 256", "limit to 128", "limit to 2", "limit to 1"})
    EXPECT_NE(log.find(l), std::string::npos) << l;
}

TEST_F(UserControlTest, ListThatNeverFitsGivesWholeObjects) {
  for (const char* n : {"first", "second", "third"}) add(n, "1.0", "2.0")->offer->rel_info = "note";
  const std::string full = dump();
  const std::string one_obj = full.substr(0, full.find("},{") + 1) + "]";
  // Room for one object with a "null" note, not for one with a 1-byte note beside two more.
  std::string text = dump(one_obj.size() + 8);
  EXPECT_EQ(text.front(), '[');
  EXPECT_EQ(text.back(), ']');
  EXPECT_NE(text.find("\"pluginName\":\"first\""), std::string::npos);
  EXPECT_NE(text.find("\"pluginNote\":\"null\""), std::string::npos);
  EXPECT_EQ(text.find("second"), std::string::npos);
  EXPECT_EQ(dump(3), "");
  EXPECT_EQ(dump(4), "[]");
}

TEST_F(UserControlTest, StartAndStop) {
  AppInfo* nim = add("nimbard", "1.0.2", "1.0.3");
  AppInfo* fern = add("ferncore", "1.0", "1.0");
  add("plain", "1.0");

  EXPECT_EQ(startPluginAppUpdate(nullptr), 0);
  EXPECT_EQ(startPluginAppUpdate("plain"), 0);     // no offer
  EXPECT_EQ(startPluginAppUpdate("ferncore"), 0);  // not newer
  EXPECT_EQ(fern->offer->upgrade_requested.load(), 0);
  EXPECT_EQ(startPluginAppUpdate("missing"), 0);

  set_free_kb(1000);  // 1000 kB is less than the 4 MiB reserve
  EXPECT_EQ(startPluginAppUpdate("nimbard"), UPGRADE_NO_MEMORY);
  EXPECT_EQ(nim->offer->upgrade_requested.load(), 0);
  set_free_kb(1 << 20);
  EXPECT_EQ(startPluginAppUpdate("nimbard"), 0);
  EXPECT_EQ(nim->offer->upgrade_requested.load(), 1);

  fern->offer->version = "2.0";
  EXPECT_EQ(startPluginAppUpdate("ferncore"), UPGRADE_ALREADY_REQUESTED);

  nim->status.store(DOWNLOADING);
  const uint32_t run = nim->run_id.load();
  EXPECT_EQ(stopPluginAppUpdate("nimbard"), 0);
  EXPECT_EQ(nim->status.load(), NEW_VERSION);
  EXPECT_EQ(nim->offer->upgrade_requested.load(), 0);
  EXPECT_NE(nim->run_id.load(), run);

  nim->status.store(INSTALLING);
  stopPluginAppUpdate("nimbard");
  EXPECT_EQ(nim->cancel_install.load(), 1);
  EXPECT_EQ(nim->status.load(), NEW_VERSION);
  EXPECT_EQ(stopPluginAppUpdate("plain"), 0);  // no offer: nothing to stop
}

}  // namespace
