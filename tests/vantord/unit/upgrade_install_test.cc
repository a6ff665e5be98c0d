// SPDX-License-Identifier: MIT
// The install thread and the install script: signature test, installer outcomes, the report,
// the list update, the work directory and which results count, cancellation, a script that
// cannot run or never ends; and the start-up unpacking of the web pages, bounded.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "make_package.h"
#include "peers.h"
#include "vantord/cloud/request_text.h"
#include "vantord/core/paths.h"
#include "vantord/core/settings/keys.h"
#include "vantord/core/settings/settings.h"
#include "vantord/test_support.h"
#include "vantord/upgrade/app_info.h"
#include "vantord/upgrade/install.h"
#include "vantord/upgrade/install_script.h"
#include "vantord/upgrade/report.h"
#include "vantord/upgrade/upgrade_state.h"
#include "vantord/upgrade/user_control.h"

namespace {

// Polls every 10 ms on the steady clock, which a change of the wall clock cannot stretch or cut
// short. The condition is tested before the deadline, so it runs at least once even with ms = 0,
// and false means it still did not hold once the time was up.
bool wait_for(const std::function<bool()>& cond, int ms = 20000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Runs the real install thread against a temporary root. A test builds a record and its package
// with stage(), runs it with install(), then looks at the returned status, the pending report and
// the files left under the root. Settings, the app list and install_busy are process-wide, so
// SetUp resets them for each test.
class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_.make_daemon_tree();
    log_to_files_under(root_.path());
    ASSERT_EQ(keys_load(VT_KEYS_FILE), 6);
    // Taken from the same file the daemon code has just loaded, so that signatures made in stage()
    // match what the install thread computes.
    key_ = read_package_key(VT_KEYS_FILE);
    settings_set(&DaemonSettings::api_server, "");  // reports stay pending: nothing is sent
    settings_set_owned(&DaemonSettings::pending_upgrade_report, "");
    ASSERT_EQ(generateInstallShell(paths().install_script.c_str()), 0);
    make_dirs(paths().dl_dir);
    app_list_clear();
    // A test that gave up in the middle of an install may have left the flag at 1.
    install_busy.store(0);
  }
  void TearDown() override {
    app_list_clear();
    // Takes back the short limit a test may have set; it outlives the fixture object and would
    // otherwise cut off installers in later tests.
    install_script_set_limits_for_test(0, 0);
  }

  // A local record "ferncore" 1.0 whose offer 2.0 points at a package built from `spec`.
  AppInfo* stage(const PackageSpec& spec, const std::string& version = "2.0", const char* signature = nullptr) {
    AppInfo* rec = addVersionToLocal("ferncore", "1.0");
    rec->offer = new AppInfo;
    rec->offer->version = version;
    rec->offer->version_name = "ferncore-2.0.tgz";
    package_ = paths().dl_dir + "/ferncore-2.0.tgz";
    EXPECT_TRUE(make_package(package_, spec));
    // A null pointer asks for the right signature, while "" is kept as it is and stands for a
    // missing one. The signature is computed from the package file, so the package has to be
    // written first.
    rec->offer->signature = signature ? signature : package_signature(package_, version, key_);
    rec->status.store(DOWNLOADED);
    return rec;
  }
  // Starts the install thread as the daemon would and returns the status it ends with.
  // install_busy is raised before the thread exists: raised afterwards, it could overwrite the 0
  // of a quick run and the wait would time out. The thread is not joined; the flag going back to 0
  // marks its end, and only then is the status read.
  int32_t install(AppInfo* rec) {
    install_busy.store(1);
    pthread_t t;
    EXPECT_EQ(pthread_create(&t, nullptr, upgrade_process, rec), 0);
    EXPECT_TRUE(wait_for([] { return install_busy.load() == 0; }));
    return rec->status.load();
  }
  std::string report() { return settings_get_owned(&DaemonSettings::pending_upgrade_report); }

  TempRoot root_;
  std::string key_, package_;
};

// The verdict comes from the size of up_stat, not its content: ten bytes mean installed, two mean
// INSTALL_OTHER, and the other sizes tried here, zero and five, are failures, as is a package with
// no installer.
TEST_F(InstallTest, InstallerOutcomes) {
  const struct {
    int stat_bytes;  // -1: no install.sh in the package
    bool subdir;
    int32_t status;
    const char* result;  // the report's upgrade_result ("" = the package path message)
  } cases[] = {
      {10, false, INSTALLED, "ok"},
      {10, true, INSTALLED, "ok"},
      {2, false, INSTALL_OTHER, "two%20bytes"},
      {5, false, INSTALL_FAILED, "five%20bytes"},
      {0, false, INSTALL_FAILED, "zero%20bytes"},
      {-1, false, INSTALL_FAILED, ""},
  };
  for (const auto& c : cases) {
    app_list_clear();
    // The ten-byte rows also hand "zero bytes" to the installer and still want "ok", so the
    // installer's message reaches the report only when the install did not succeed.
    const char* msg = c.stat_bytes == 2 ? "two bytes" : c.stat_bytes == 5 ? "five bytes" : "zero bytes";
    PackageSpec spec;
    if (c.stat_bytes >= 0) spec.install_sh = installer_text(c.stat_bytes, msg, c.subdir);
    spec.in_subdir = c.subdir;
    AppInfo* rec = stage(spec);
    EXPECT_EQ(install(rec), c.status) << c.stat_bytes;
    // version stays 1.0 even for a successful install, though the record itself says 2.0 by then:
    // the report names the step from the old version to the new one. With no installer, the
    // message is the script's own and holds the package path, escaped like the rest.
    std::string want = std::string("app_name=ferncore&version=1.0&to_version=2.0&upgrade_result=") +
                       (c.stat_bytes >= 0 ? c.result : ("upcompress%20" + escape_value(package_) + "%20fail").c_str());
    EXPECT_EQ(report(), want) << c.stat_bytes;
    EXPECT_FALSE(file_exists(package_)) << "the script deletes the package";
    EXPECT_FALSE(file_exists(paths().up_dir + "/tmpCloudPkg"));
    if (c.status == INSTALLED) {
      // On success the record takes over the version and file name of its offer, and the list on
      // disk is rewritten to match.
      EXPECT_EQ(rec->version, "2.0");
      EXPECT_EQ(rec->version_name, "ferncore-2.0.tgz");
      EXPECT_NE(read_file(paths().version_list)
                    .find(R"("app_name":"ferncore","version_name":"ferncore-2.0.tgz","version":"2.0")"),
                std::string::npos);
    } else {
      EXPECT_EQ(rec->version, "1.0");
    }
  }
}

// A power cut during an install: the install is on record from before its script runs until
// its result is reported, and at the next start a record whose plug-in runs the target version
// is reported "ok"; one whose plug-in does not is dropped (the upgrade thread installs again).
TEST_F(InstallTest, InstallCutShortIsToldAtTheNextStart) {
  PackageSpec spec;
  // Without the record the installer leaves no result: a failed install.
  spec.install_sh = installer_text(10, "ok", false, "[ -f '" + paths().install_record + "' ] || exit 0");
  EXPECT_EQ(install(stage(spec)), INSTALLED);
  EXPECT_FALSE(file_exists(paths().install_record)) << "the reported install stays on record";

  const struct {
    const char* record;
    const char* running;
    bool told;
  } cases[] = {
      {"ferncore\n1.0\n2.0\n", "2.0", true},   // the installer ran: its "ok" was lost with the cut
      {"ferncore\n1.0\n2.0\n", "1.0", false},  // cut before the installer was done
      {"ferncore\n1.0\n2.0\n", nullptr, false},
      {"ferncore\n1.0\n2", "2.0", false},  // the record itself cut short
  };
  for (const auto& c : cases) {
    app_list_clear();
    settings_set_owned(&DaemonSettings::pending_upgrade_report, "");
    if (c.running) addVersionToLocal("ferncore", c.running);
    write_file(paths().install_record, c.record);
    EXPECT_EQ(report_interrupted_install(), c.told) << c.running;
    EXPECT_EQ(report(), c.told ? "app_name=ferncore&version=1.0&to_version=2.0&upgrade_result=ok" : "") << c.running;
    EXPECT_FALSE(file_exists(paths().install_record));
  }
}

// On a 1 MiB /tmp (RAM on the appliance) a package of 3 MiB that packs to 3 KiB is refused before
// its installer runs: a failed install, reported with the reason, the installed version kept.
TEST_F(InstallTest, PackageTooBigToUnpackIsAFailureWithItsReason) {
  VT_REQUIRE_MOUNTNS();
  PackageSpec spec;
  spec.install_sh = installer_text(10, "ok", false);
  spec.files = {{"big", std::string(3 << 20, '\0')}};
  AppInfo* rec = stage(spec);
  const std::string built = root_.at("/built.tgz");
  std::filesystem::copy_file(package_, built);
  const MemoryMount tmp(root_.at("/tmp"), "size=1m");
  ASSERT_TRUE(tmp.mounted());
  make_dirs(paths().dl_dir);
  std::filesystem::copy_file(built, package_);
  EXPECT_EQ(install(rec), INSTALL_FAILED);
  EXPECT_EQ(report().rfind("app_name=ferncore&version=1.0&to_version=2.0&upgrade_result=no%20memory%20to%20unpack%20" +
                               escape_value(package_),
                           0),
            0u)
      << report();
  EXPECT_EQ(rec->version, "1.0");
  EXPECT_FALSE(file_exists(package_));
}

// Each refusal still produces a report and still deletes the package. The comparison is
// case-sensitive, so the right signature in upper case is refused.
TEST_F(InstallTest, SignatureRefusals) {
  PackageSpec good;
  good.install_sh = installer_text(10, "ok", false);
  // The two sides of the length limit: a version of 95 characters installs, while one of 96 is
  // refused as a mismatch even with the right signature.
  const std::string v95(95, '1'), v96(96, '1');
  struct Case {
    std::string version;
    std::string signature;  // "=" the right one, "UP" the right one in upper case
    int32_t status;
    const char* result;
  } cases[] = {
      {"2.0", "", NO_SIGNATURE, "not%20found%20signature"},
      {"2.0", "UP", BAD_SIGNATURE, "signature%20not%20match"},
      {"2.0", "0000000000000000000000000000000000000000", BAD_SIGNATURE, "signature%20not%20match"},
      {v96, "=", BAD_SIGNATURE, "signature%20not%20match"},
      {v95, "=", INSTALLED, "ok"},
  };
  for (const auto& c : cases) {
    app_list_clear();
    // Staged with no signature at first, because the right one can be computed only after stage()
    // has written the package.
    AppInfo* rec = stage(good, c.version, "");
    std::string right = package_signature(package_, c.version, key_);
    std::string sig = c.signature == "=" ? right : c.signature;
    if (c.signature == "UP")
      for (char& ch : (sig = right)) ch = static_cast<char>(toupper(ch));
    rec->offer->signature = sig;
    EXPECT_EQ(install(rec), c.status) << c.signature << " " << c.version.size();
    // Only the result field is compared, since to_version differs from row to row.
    EXPECT_NE(report().find(std::string("&upgrade_result=") + c.result), std::string::npos) << report();
    EXPECT_FALSE(file_exists(package_));
  }
  // A package that has gone: status 6 without a report.
  app_list_clear();
  // The last row left a report of "ok", which would hide whether this install writes one.
  settings_set_owned(&DaemonSettings::pending_upgrade_report, "");
  AppInfo* rec = stage(good);
  unlink(package_.c_str());
  EXPECT_EQ(install(rec), INSTALL_FAILED);
  EXPECT_EQ(report(), "");
}

// Fields are percent-encoded one by one, so an "&" or "=" inside a value cannot start a new field:
// "x&upgrade_result=ok" becomes "x%26upgrade_result%3Dok" and stays a single value.
TEST_F(InstallTest, ReportFieldsCannotBeForged) {
  EXPECT_EQ(upgrade_report_text("a&b", "1.0", "2.0", "x&upgrade_result=ok"),
            "app_name=a%26b&version=1.0&to_version=2.0&upgrade_result=x%26upgrade_result%3Dok");
  PackageSpec spec;
  // Three bytes make a failed install, so the message goes into the report, and the escaping is
  // tested along the whole way from the installer's output.
  spec.install_sh = installer_text(3, "bad&upgrade_result=ok", false);
  AppInfo* rec = stage(spec);
  EXPECT_EQ(install(rec), INSTALL_FAILED);
  EXPECT_EQ(report(), "app_name=ferncore&version=1.0&to_version=2.0&upgrade_result=bad%26upgrade_result%3Dok");
}

// The work directory is replaced by a link to a directory holding a file. The install has to
// remove the link itself and make a real directory: following it while cleaning up would delete
// keep, and following it while unpacking would put payload beside keep.
TEST_F(InstallTest, PlantedWorkDirectoryLinkIsNotFollowed) {
  const std::string canary_dir = root_.at("/canary");
  root_.write("/canary/keep", "canary");
  std::filesystem::remove_all(paths().up_dir);
  ASSERT_EQ(symlink(canary_dir.c_str(), paths().up_dir.c_str()), 0);
  PackageSpec spec;
  spec.install_sh = installer_text(10, "ok", false);
  spec.files = {{"payload", "data"}};
  AppInfo* rec = stage(spec);
  EXPECT_EQ(install(rec), INSTALLED);
  EXPECT_EQ(read_file(canary_dir + "/keep"), "canary");
  EXPECT_FALSE(file_exists(canary_dir + "/payload"));
  struct stat st;
  // lstat describes the entry itself; stat would follow a remaining link and report a directory.
  ASSERT_EQ(lstat(paths().up_dir.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_TRUE(file_exists(paths().up_dir + "/payload"));
}

TEST_F(InstallTest, StopEndsTheWholeInstallerGroup) {
  const std::string pid_file = root_.at("/sleeper.pid");
  PackageSpec spec;
  spec.install_sh = "#!/bin/sh\nsleep 60 &\necho $! > " + pid_file + "\nwait\nprintf 0123456789 > up_stat\n";
  AppInfo* rec = stage(spec);
  install_busy.store(1);
  pthread_t t;
  ASSERT_EQ(pthread_create(&t, nullptr, upgrade_process, rec), 0);
  ASSERT_TRUE(wait_for([&] { return read_file(pid_file).size() > 1; }));
  const pid_t sleeper = std::stoi(read_file(pid_file));
  EXPECT_EQ(rec->status.load(), INSTALLING);
  EXPECT_EQ(stopPluginAppUpdate("ferncore"), 0);
  ASSERT_TRUE(wait_for([] { return install_busy.load() == 0; }));
  EXPECT_EQ(rec->status.load(), NEW_VERSION);
  EXPECT_TRUE(wait_for([&] {
    std::string st = read_file("/proc/" + std::to_string(sleeper) + "/stat");
    return st.empty() || st.find(") Z") != std::string::npos;
  }));
  EXPECT_EQ(rec->version, "1.0");
  EXPECT_FALSE(file_exists(package_)) << "a stopped install removes its package";
}

// A package that waits for its install (another install is running) is removed by the stop.
TEST_F(InstallTest, StopOfAWaitingPackageRemovesIt) {
  PackageSpec spec;
  spec.install_sh = installer_text(10, "", false);
  AppInfo* rec = stage(spec);
  ASSERT_TRUE(file_exists(package_));
  EXPECT_EQ(stopPluginAppUpdate("ferncore"), 0);
  EXPECT_EQ(rec->status.load(), NEW_VERSION);
  EXPECT_FALSE(file_exists(package_));
}

// A script that cannot be run is a failed install, whatever an earlier install left in the work
// directory; one that can be written again is, and its own result counts.
TEST_F(InstallTest, ScriptThatDidNotRunIsAFailure) {
  const struct {
    const char* kind;
    int32_t status;
    const char* result;
  } cases[] = {
      {"a directory in its place", INSTALL_FAILED, "fail"},  // neither runs nor can be written again
      {"not executable", INSTALL_OTHER, "two%20bytes"},
      {"missing", INSTALL_OTHER, "two%20bytes"},
  };
  const std::string& script = paths().install_script;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    app_list_clear();
    settings_set_owned(&DaemonSettings::pending_upgrade_report, "");
    // An earlier install's work directory with its success.
    std::filesystem::remove_all(paths().up_dir);
    make_dirs(paths().up_dir);
    chmod(paths().up_dir.c_str(), 0700);
    // Ten bytes would pass for a success if the install took up this old result.
    write_file(paths().up_stat, "0123456789");
    write_file(paths().up_msg, "earlier\n");
    // remove_all, because the first row leaves a directory with a file in it at this path.
    std::filesystem::remove_all(script);
    ASSERT_EQ(generateInstallShell(script.c_str()), 0);
    if (std::string(c.kind) == "a directory in its place") {
      std::filesystem::remove(script);
      make_dirs(script);
      // With a file inside, the directory cannot be cleared away by a plain remove.
      write_file(script + "/keep", "x");
    } else if (std::string(c.kind) == "not executable") {
      // With no execute bit set, execve refuses the file even for root.
      chmod(script.c_str(), 0644);
    } else {
      std::filesystem::remove(script);
    }
    PackageSpec spec;
    // Two bytes, unlike the ten of the earlier result, so INSTALL_OTHER proves that the rewritten
    // script ran and that its own result was read.
    spec.install_sh = installer_text(2, "two bytes", false);
    AppInfo* rec = stage(spec);
    EXPECT_EQ(install(rec), c.status);
    EXPECT_EQ(report(), std::string("app_name=ferncore&version=1.0&to_version=2.0&upgrade_result=") + c.result);
    EXPECT_EQ(rec->version, "1.0");
    if (c.status == INSTALL_FAILED) {
      EXPECT_FALSE(file_exists(paths().up_stat)) << "the earlier result was left";
    }
    EXPECT_FALSE(file_exists(package_));
  }
}

// The result files count only from the work directory the script made: a directory of this user,
// mode 0700, not a link, and regular files in it. Whatever else stands there is a failure.
TEST_F(InstallTest, ResultsOutsideTheScriptsOwnWorkDirectoryAreIgnored) {
  // Each row first leaves what would count as a success; its tail then spoils the place where it
  // stands. A report of "fail" rather than "planted" shows that the message was not taken either.
  // The chown row needs root: without it the directory keeps its owner and the success would
  // count.
  const std::string ok = "printf 0123456789 > up_stat\nprintf 'planted\\n' > up_msg\n";
  const struct {
    const char* kind;
    std::string tail;  // what the installer does after leaving a success
  } cases[] = {
      {"another user's directory", "chown 65534:65534 .\n"},
      {"a directory open to all", "chmod 0777 .\n"},
      {"a link to another directory",
       "mkdir -m 700 ../up_other && cp up_stat up_msg ../up_other/ && cd .. && rm -rf up_cloud && ln -s up_other "
       "up_cloud\n"},
      {"up_stat a link", "printf 0123456789 > ../ten.stat && rm up_stat && ln -s ../ten.stat up_stat\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    app_list_clear();
    settings_set_owned(&DaemonSettings::pending_upgrade_report, "");
    std::filesystem::remove_all(paths().up_dir);
    // The link row creates this directory with a plain mkdir, which fails if it exists. That would
    // break the && chain and leave a genuine success in place.
    std::filesystem::remove_all(root_.at("/tmp/up_other"));
    PackageSpec spec;
    spec.install_sh = "#!/bin/sh\n" + ok + c.tail;
    AppInfo* rec = stage(spec);
    EXPECT_EQ(install(rec), INSTALL_FAILED);
    EXPECT_EQ(report(), "app_name=ferncore&version=1.0&to_version=2.0&upgrade_result=fail");
    EXPECT_EQ(rec->version, "1.0");
  }
}

// An installer that never ends is killed with its whole process group once the run's time is up;
// the install fails and is not tried again.
TEST_F(InstallTest, HungInstallerIsKilledWithItsGroup) {
  // The first limit bounds the run of an installer, the second the start-up's unpacking of web
  // pages.
  install_script_set_limits_for_test(1000, 0);
  const std::string pid_file = root_.at("/sleeper.pid");
  const std::string runs = root_.at("/runs");
  PackageSpec spec;
  // Each start appends a line to the runs file, so a second attempt would show as two lines.
  spec.install_sh = "#!/bin/sh\necho run >> " + runs + "\nsleep 60 &\necho $! > " + pid_file +
                    "\nwait\nprintf 0123456789 > up_stat\n";
  AppInfo* rec = stage(spec);
  EXPECT_EQ(install(rec), INSTALL_FAILED);
  EXPECT_EQ(report(), "app_name=ferncore&version=1.0&to_version=2.0&upgrade_result=fail");
  EXPECT_EQ(read_lines(runs).size(), 1u);
  EXPECT_FALSE(file_exists(package_));
  const pid_t sleeper = std::stoi(read_file(pid_file));
  // The sleeper would live for 60 s and wait_for gives up after 20 s, so it cannot pass by ending
  // on its own.
  EXPECT_TRUE(wait_for([&] {
    std::string st = read_file("/proc/" + std::to_string(sleeper) + "/stat");
    return st.empty() || st.find(") Z") != std::string::npos;
  }));
  EXPECT_NE(read_file(root_.at("/var/log/plugin_err.log")).find("did not end within 1000 ms, killed"),
            std::string::npos);
}

TEST(InstallScript, FixedTextWithTheRootAsItsOneVariable) {
  const std::string a = install_script_text("");
  const std::string b = install_script_text("/tmp/vt.abc123");
  ASSERT_EQ(a.rfind("#!/bin/sh\nR=''\n", 0), 0u);
  ASSERT_EQ(b.rfind("#!/bin/sh\nR='/tmp/vt.abc123'\n", 0), 0u);
  // The first newline is at index 9, so the search from 10 finds the end of the R= line: index 14
  // for the empty root, 28 for the other. Everything after that line has to be identical.
  EXPECT_EQ(a.substr(a.find('\n', 10)), b.substr(b.find('\n', 10)));
  EXPECT_EQ(a.back(), '\n');
  // The root is pasted between single quotes, where a quote character would end the string. Such
  // roots, and those with a space, "$" or a backtick, yield an empty text instead of a script.
  for (const char* bad : {"/tmp/x'y", "/tmp/x y", "/tmp/$x", "/tmp/`x`"})
    EXPECT_EQ(install_script_text(bad), "") << bad;
}

// The text of the device's own load_r.js decides which variant replaces it; a text naming neither
// leaves it alone while the index page is still copied. On platform TAVR neither file changes.
TEST(InstallScript, WebPagesAtStartUp) {
  TempRoot root;
  root.make_daemon_tree();
  log_to_files_under(root.path());
  const struct {
    const char* platform;
    const char* load_r;
    const char* want_js;  // the content of load_r.js afterwards
    bool index_copied;
  } cases[] = {
      {"KX520", "static/web/kx50 x", "kx50 variant", true},
      {"KX520", "static/web/pl2q x", "pl2q variant", true},
      {"KX520", "something else", "something else", true},
      {"TAVR", "static/web/kx50 x", "static/web/kx50 x", false},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(root.at("/tmp/web"));
    std::filesystem::remove_all(root.at("/var/bin"));
    root.write("/src/web/cloud/index.htm", "cloud index");
    root.write("/src/web/cloud/load_r.kx50.js", "kx50 variant");
    root.write("/src/web/cloud/load_r.pl2q.js", "pl2q variant");
    make_dirs(root.at("/var/bin"));
    // Packed from /src so that member names begin with web/, the directory the pages have under
    // /tmp.
    ASSERT_TRUE(run_program({"/bin/tar", "-czf", root.at("/var/bin/cloud_web.tar.gz"), "-C", root.at("/src"), "web"}));
    root.write("/tmp/web/index.htm", "plain index with login_web.htm once\n");
    root.write("/tmp/web/js/load_r.js", c.load_r);
    settings_set(&DaemonSettings::platform, c.platform);
    install_script_startup();
    EXPECT_EQ(read_file(root.at("/tmp/web/js/load_r.js")), c.want_js) << c.platform << " " << c.load_r;
    EXPECT_EQ(read_file(root.at("/tmp/web/index.htm")) == "cloud index", c.index_copied) << c.platform;
  }
  // Two login lines: the device's own page is kept.
  root.write("/tmp/web/index.htm", "login_web.htm\nlogin_web.htm\n");
  // The last row left TAVR, under which the page would stay whatever it held; KX520 makes the two
  // login lines the reason.
  settings_set(&DaemonSettings::platform, "KX520");
  install_script_startup();
  EXPECT_EQ(read_file(root.at("/tmp/web/index.htm")), "login_web.htm\nlogin_web.htm\n");
}

// The start-up's unpacking is bounded: a step that never ends (here grep on a pipe nobody
// writes) is killed with the script, and start-up goes on.
TEST(InstallScript, HungWebPagesStepIsKilled) {
  TempRoot root;
  root.make_daemon_tree();
  log_to_files_under(root.path());
  install_script_set_limits_for_test(0, 1000);
  root.write("/tmp/web/cloud/index.htm", "cloud index");
  const std::string fifo = root.at("/tmp/web/index.htm");
  // Opening a pipe for reading blocks until a writer opens it, so a step reading this page hangs
  // at once.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  settings_set(&DaemonSettings::platform, "KX520");
  std::atomic<bool> done{false};
  // Run in its own thread, so that a start-up that hangs fails the test instead of stopping it.
  std::thread t([&] {
    install_script_startup();
    done.store(true);
  });
  const bool ended = wait_for([&] { return done.load(); }, 15000);
  // Where it was not killed, serve the pipe from both ends until the script has run through, so
  // that the thread can be joined.
  while (!done.load()) {
    // On Linux, O_RDWR opens a pipe without waiting for a peer and supplies both ends, which
    // releases a blocked reader; the close then gives it end of file. O_NONBLOCK lets the read
    // loop below stop when the pipe is empty.
    int fd = open(fifo.c_str(), O_RDWR | O_NONBLOCK);
    char buf[256];
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (fd >= 0) {
      while (read(fd, buf, sizeof buf) > 0) {
      }
      close(fd);
    }
  }
  t.join();
  // There is no fixture here to put the limits back, so it is done before the checks.
  install_script_set_limits_for_test(0, 0);
  EXPECT_TRUE(ended) << "start-up waited for the hung step";
  // Nothing of the run is left.
  bool left = false;
  // A surviving step would have the pipe's path on its command line, which is unique to this
  // temporary root.
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::string cmd = read_file(e.path().string() + "/cmdline");
    if (cmd.find(fifo) != std::string::npos) left = true;
  }
  EXPECT_FALSE(left);
  EXPECT_NE(read_file(root.at("/var/log/plugin_err.log")).find("untar_web did not end within 1000 ms, killed"),
            std::string::npos);
}

}  // namespace
