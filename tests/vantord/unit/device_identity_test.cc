// SPDX-License-Identifier: MIT
// Device identity: the flash windows, the device id rules, the product fields and the uptime.
#include <gtest/gtest.h>

#include <string>

#include "vantord/core/paths.h"
#include "vantord/core/settings/settings.h"
#include "vantord/core/zd_log/zd_log.h"
#include "vantord/device/identity.h"
#include "vantord/test_support.h"

namespace {

// Checks what the daemon reads about its own device from files that the tests place under a
// temporary root: a partition image, the version file and the uptime file. SetUp must point the
// paths at that root before anything is read. write_flash lays out the image and loaded_id runs
// the loader and returns the id it left in the settings, which is "devid" whenever no acceptable
// id was found.
constexpr const char* kUuid = "1b4e28ba-2fa1-11d2-883f-0016d3cca427";

class Identity : public ::testing::Test {
 protected:
  void SetUp() override {
    paths_init(root.path().c_str());
    zd_log_set_output(LOG_NONE);
    identity_set_flash_wait(1);
  }
  // A 2048-byte partition image with `mac_window` at 0 and `id_window` at 1024.
  void write_flash(const std::string& mac_window, const std::string& id_window, size_t size = 2048) const {
    std::string image(size, '\0');
    // The replaced length equals the inserted one, so the image keeps its size and the bytes
    // around the windows stay NUL.
    image.replace(0, mac_window.size(), mac_window);
    // Both the length and the text are cut to what fits, so the image never grows past size: with
    // 1030 bytes only the 6 characters "device" are stored.
    if (size > 1024) image.replace(1024, std::min(id_window.size(), size - 1024), id_window.substr(0, size - 1024));
    root.write("/dev/rkflash0p4", image);
  }
  std::string loaded_id() {
    load_device_id();
    return settings_get(&DaemonSettings::device_id);
  }
  TempRoot root;
};

TEST_F(Identity, DeviceIdWindowAndValidation) {
  // Position 18 holds the third dash of kUuid, and position 30 below lies in its last group.
  const std::string bad_dash = std::string(kUuid).replace(18, 1, "x");
  const std::string high_byte = std::string(kUuid).replace(30, 1, "\xC3");
  const struct {
    const char* what;
    std::string window;
    std::string id;
  } cases[] = {
      {"a 36-character uuid", std::string("device_id=") + kUuid, kUuid},
      {"31 characters", std::string("device_id=") + std::string(kUuid).substr(0, 31), "devid"},
      {"32 characters are enough", std::string("device_id=") + std::string(kUuid).substr(0, 32),
       std::string(kUuid).substr(0, 32)},
      {"a letter for the third dash", "device_id=" + bad_dash, "devid"},
      {"a byte above 127", "device_id=" + high_byte, "devid"},
      {"no key", std::string("device_xx=") + kUuid, "devid"},
      {"the window ends first", std::string("ab") + "device_id=" + kUuid, std::string(kUuid).substr(0, 34)},
      {"a NUL ends the value", std::string("device_id=") + std::string(kUuid).substr(0, 33) + '\0' + "ffff",
       std::string(kUuid).substr(0, 33)},
      {"nothing after the key", "device_id=", "devid"},
  };
  // An id needs at least 32 characters. With "ab" in front, 2 + 10 + 34 = 46 bytes are used before
  // the value is cut, just the room that the key and a full 36-character id need.
  for (const auto& c : cases) {
    write_flash("", c.window);
    EXPECT_EQ(loaded_id(), c.id) << c.what;
  }
}

TEST_F(Identity, UnreadablePartitionGivesThePlaceholder) {
  EXPECT_EQ(loaded_id(), "devid") << "no partition";
  write_flash("", std::string("device_id=") + kUuid, 1030);
  EXPECT_EQ(loaded_id(), "devid") << "partition ends inside the window";
  char id[kDeviceIdTextSize];
  // The reader itself reports the failure; the placeholder is put in by load_device_id.
  EXPECT_EQ(read_device_id(id), -1);
}

TEST_F(Identity, MacAddressWindow) {
  char mac[kMacTextSize];
  write_flash("ethaddr=00:1a:2B:3c:4d:5e", "");
  ASSERT_EQ(read_mac_addr(mac), 0);
  EXPECT_STREQ(mac, "00:1a:2B:3c:4d:5e");
  // One wrong letter in the key is enough for a refusal. The buffer was used before, so only the
  // return value is judged.
  write_flash("ethaddx=00:1a:2B:3c:4d:5e", "");
  EXPECT_EQ(read_mac_addr(mac), -1);
}

TEST_F(Identity, ProductFieldsFromTheVersionFile) {
  // The type is the run after the first space found from the fifth character on: in "a KXV2 BOX9
  // x" the space at index 1 is too early and the one at index 6 leads to BOX9. The version is
  // whatever follows the first four characters. Both are cut at 15.
  const struct {
    const char* what;
    std::string hw, sw;
    const char* type;
    const char* version;
  } cases[] = {
      {"run stops at the dash", "abcdV2 KX520-B", "abcd1.2.3", "KX520", "1.2.3"},
      {"space before the fifth character is passed over", "a KXV2 BOX9 x", "", "BOX9", "prev"},
      {"no space from the fifth character on", "abcdV2KX520", "", "prev", "prev"},
      {"type cut at 15", "abcdV2 ABCDEFGHIJ1234567890", "", "ABCDEFGHIJ12345", "prev"},
      {"version from the fifth character, cut at 15", "", "abcd" + std::string("0123456789abcdefghijklmnop"), "prev",
       "0123456789abcde"},
      {"short values", "V2 X", "abc", "prev", ""},
      {"four characters", "abcd", "abcd", "prev", ""},
  };
  for (const auto& c : cases) {
    std::string file;
    // An empty value leaves the whole line out, so these cases test a missing key and not an empty
    // one.
    if (!c.hw.empty()) file += "HW_REVISION=" + c.hw + "\n";
    if (!c.sw.empty()) file += "SW_REVISION=" + c.sw + "\n";
    root.write("/var/log/version", file);
    // The preset tells a field that was left alone, still "prev", from one that was written empty,
    // as the version is for "abc".
    settings_set(&DaemonSettings::product_type, "prev");
    settings_set(&DaemonSettings::product_version, "prev");
    read_product_info();
    EXPECT_EQ(settings_get(&DaemonSettings::platform), "KX520") << c.what;
    EXPECT_EQ(settings_get(&DaemonSettings::product_type), c.type) << c.what;
    EXPECT_EQ(settings_get(&DaemonSettings::product_version), c.version) << c.what;
  }
}

TEST_F(Identity, MissingVersionFileLeavesTheProductFields) {
  settings_set(&DaemonSettings::product_type, "");
  read_product_info();
  // The platform is set even without a version file, so it does not depend on that file's content.
  EXPECT_EQ(settings_get(&DaemonSettings::platform), "KX520");
  EXPECT_EQ(settings_get(&DaemonSettings::product_type), "");
}

TEST_F(Identity, UptimeIsTheFirstField) {
  // The old text shows that a failed read empties the buffer and does not leave a stale value
  // behind.
  char up[16] = "stale";
  EXPECT_EQ(read_uptime(up, sizeof up), -1);
  EXPECT_STREQ(up, "");
  root.write("/proc/uptime", "35012.25 140023.50\n");
  ASSERT_EQ(read_uptime(up, sizeof up), 0);
  EXPECT_STREQ(up, "35012.25");
}

}  // namespace
