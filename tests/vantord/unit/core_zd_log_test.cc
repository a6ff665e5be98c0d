// SPDX-License-Identifier: MIT
// Logging: line format, filtering, the three files, rotation, start-up moves and lost-line counting.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "vantord/core/paths.h"
#include "vantord/core/zd_log/zd_log.h"
#include "vantord/test_support.h"

namespace {

constexpr size_t kStampLen = 23;  // "[MM/DD hh:mm:ss.uuuuuu]"

// Gives -1 when stat fails, so an expected size of 0 also proves that the file exists.
long long file_size(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

// The bounds test inside the loop makes a string that is too short give false instead of being
// read past its end.
bool digits(const std::string& s, size_t at, size_t n) {
  for (size_t i = at; i < at + n; ++i)
    if (i >= s.size() || s[i] < '0' || s[i] > '9') return false;
  return true;
}

bool stamped(const std::string& l) {
  // The length is tested first, because the fixed positions after it are read without a bounds
  // check of their own.
  if (l.size() < kStampLen || l[0] != '[' || l[3] != '/' || l[6] != ' ' || l[9] != ':' || l[12] != ':' ||
      l[15] != '.' || l[22] != ']')
    return false;
  if (!digits(l, 1, 2) || !digits(l, 4, 2) || !digits(l, 7, 2) || !digits(l, 10, 2) || !digits(l, 13, 2) ||
      !digits(l, 16, 6))
    return false;
  // std::stoi throws on text that is not a number, so the digit checks above have to come first.
  // They also rule out a sign, which is why the hour needs no lower bound.
  int month = std::stoi(l.substr(1, 2)), day = std::stoi(l.substr(4, 2)), hour = std::stoi(l.substr(7, 2));
  return month >= 1 && month <= 12 && day >= 1 && day <= 31 && hour <= 23;
}

// The line without its time stamp (which must be there and well formed).
std::string body(const std::string& line) {
  // A bad line comes back with a marker in front, so the caller's comparison fails and shows the
  // whole line. Without this, substr would throw on a line shorter than the stamp.
  if (!stamped(line)) return "<no time stamp> " + line;
  return line.substr(kStampLen);
}

std::vector<std::string> bodies(const std::string& path) {
  std::vector<std::string> out;
  for (auto& l : read_lines(path)) out.push_back(body(l));
  return out;
}

// A fresh module in `root`: paths from the root, every record reset, output SCREEN.
void start_in(const TempRoot& root, bool with_log_dir = true) {
  if (with_log_dir) make_dirs(root.at("/var/log"));
  // The paths have to be set before the log module starts, since zd_log_init already checks the
  // length of the log file names.
  paths_init(root.path().c_str());
  zd_log_init();
}

// Fixture for tests that start in FILE mode with empty logs under a root of their own. Tests that
// look at start-up or at other modes call start_in themselves instead.
class ZdLog : public ::testing::Test {
 protected:
  void SetUp() override {
    start_in(root_);
    ASSERT_EQ(zd_log_set_output(LOG_FILE), 1);
  }
  void TearDown() override {
    // TearDown runs before root_ is destroyed, so the logs are closed while their root still
    // exists. The hook is global state of the module and would otherwise be called by rotations in
    // later tests.
    zd_log_set_output(LOG_NONE);
    zd_log_set_rotate_hook(nullptr);
  }
  const std::string& debug() const { return paths().debug_log; }
  const std::string& err() const { return paths().err_log; }
  const std::string& msg() const { return paths().msg_log; }

  TempRoot root_;
};

// Kept at namespace scope because the case that logs it is a lambda without captures, which can't
// reach a local variable of the test.
std::string g_long_message(10000, 'm');

struct FormatCase {
  const char* what;
  // A plain function pointer: a lambda converts to it only if it captures nothing.
  void (*call)();
  std::optional<std::string> debug, err, msg;  // the new line of each file, or none
};

TEST_F(ZdLog, LineFormat) {
  const std::string long_label(300, 'a');
  // The static pointer lets a lambda without captures reach the local label. The combined label is
  // "SYSTEM: " (8 characters) plus the 300 of this one; cut to 255 it keeps 255 - 8 = 247 of them.
  static const char* s_long_label;
  s_long_label = long_label.c_str();
  const FormatCase cases[] = {
      {"path label, line 0", [] { zd_log(ZD_FUNCTION, 0, "a/b/c.c", 0, "no number"); }, " c.c() - no number", {}, {}},
      {"label and line", [] { zd_log(ZD_FUNCTION, 1, "main", 12, " x=%d", 5); }, " main(12) -  x=5", {}, {}},
      {"SYSTEM, no label", [] { zd_log(ZD_SYSTEM, 0, nullptr, 247, "start"); }, " SYSTEM:(247) - start", {}, {}},
      {"CALL prefix", [] { zd_log(ZD_CALL, 0, "src/call.cc", 3, "c"); }, " CALL: call.cc(3) - c", {}, {}},
      {"API prefix", [] { zd_log(ZD_API, 0, "http_handle_query", 0, "q"); }, " API: http_handle_query() - q", {}, {}},
      {"SERVICE prefix", [] { zd_log(ZD_SERVICE, 0, "svc", 1, "s"); }, " SERVICE: svc(1) - s", {}, {}},
      {"FUNCTION, no label", [] { zd_log(ZD_FUNCTION, 0, nullptr, 5, " bare"); }, " bare", {}, {}},
      {"combined label cut to 255",
       [] { zd_log(ZD_SYSTEM, 0, s_long_label, 1, "m"); },
       " SYSTEM: " + std::string(247, 'a') + "(1) - m",
       {},
       {}},
      {"plain",
       [] { zd_log_plain(ZD_SYSTEM, 0, " get a signal - %d. exit!!!", 15); },
       " get a signal - 15. exit!!!",
       {},
       {}},
      {"long message kept whole",
       [] { zd_log_plain(ZD_FUNCTION, 0, "%s", g_long_message.c_str()); },
       g_long_message,
       {},
       {}},
      {"error line in both files",
       [] { zd_log_error("x/keys.cc", 32, "key %s missing", "k"); },
       " keys.cc(32) - ERROR:key k missing",
       " keys.cc(32) - key k missing",
       {}},
      {"error line without label", [] { zd_log_error(nullptr, 0, " no label"); }, " no label", " no label", {}},
      {"message log", [] { zd_log_msg("send to nimbard:%s", "hi"); }, {}, {}, "send to nimbard:hi"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The cases share one set of files, so each case is judged by the lines it adds and not by the
    // total.
    size_t nd = read_lines(debug()).size(), ne = read_lines(err()).size(), nm = read_lines(msg()).size();
    c.call();
    auto check = [](const std::string& path, size_t before, const std::optional<std::string>& want) {
      auto lines = bodies(path);
      // A failed ASSERT returns from this lambda only, so the other files are still checked. It
      // also keeps lines.back() from running on an empty list.
      ASSERT_EQ(lines.size(), before + (want ? 1 : 0)) << path;
      if (want) {
        EXPECT_EQ(lines.back(), *want) << path;
      }
    };
    check(debug(), nd, c.debug);
    check(err(), ne, c.err);
    check(msg(), nm, c.msg);
  }
}

TEST_F(ZdLog, Filtering) {
  struct Case {
    const char* what;
    int set_component, set_level;  // the component's level for this case
    int component, level, want;
  };
  // The last number is the expected return: 0 for a written line, -2 for a level above the
  // component's own, -1 for a component out of range. A level equal to the component's passes, as
  // 1 against 1 does.
  const Case cases[] = {
      {"above the level", ZD_API, 1, ZD_API, 3, -2},      {"at the level", ZD_API, 1, ZD_API, 1, 0},
      {"level 0 always passes", ZD_API, 0, ZD_API, 0, 0}, {"another component's level", ZD_SYSTEM, 0, ZD_CALL, 3, 0},
      {"component above 4", ZD_API, 8, 5, 0, -1},         {"negative component", ZD_API, 8, -1, 0, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(zd_log_set_level(c.set_component, c.set_level), 0);
    for (bool plain : {false, true}) {
      size_t before = read_lines(debug()).size();
      int rc = plain ? zd_log_plain(c.component, c.level, " plain") : zd_log(c.component, c.level, "f", 1, "x");
      EXPECT_EQ(rc, c.want);
      EXPECT_EQ(read_lines(debug()).size(), before + (c.want == 0 ? 1 : 0));
    }
    // Puts back the default of 3, so that a case sees only the level it sets itself. The case that
    // logs to ZD_CALL at level 3 relies on that component still having its default.
    zd_log_set_level(c.set_component, 3);
  }
  EXPECT_EQ(zd_log_set_level(5, 1), -1);
  EXPECT_EQ(zd_log_set_level(-1, 1), -1);
  EXPECT_EQ(zd_log_get_level(5), -1);
  // Errors are never filtered.
  zd_log_apply_loglevel(0);
  zd_log_error("f", 1, "e");
  // Nothing earlier in this test writes to the error log, so the total can be checked directly.
  EXPECT_EQ(read_lines(err()).size(), 1u);
}

TEST_F(ZdLog, LoglevelSetting) {
  struct Case {
    int loglevel;
    int want_others, want_service, want_msg_rc;
  };
  // The switch lies at 5. With 4, ZD_SERVICE gets level 0 and zd_log_msg returns -1 and writes
  // nothing; with 5, ZD_SERVICE gets the same level as the others and messages are written.
  const Case cases[] = {{0, 0, 0, -1}, {4, 4, 0, -1}, {5, 5, 5, 0}, {8, 8, 8, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.loglevel);
    zd_log_apply_loglevel(c.loglevel);
    for (int comp : {ZD_SYSTEM, ZD_FUNCTION, ZD_CALL, ZD_API}) EXPECT_EQ(zd_log_get_level(comp), c.want_others);
    EXPECT_EQ(zd_log_get_level(ZD_SERVICE), c.want_service);
    size_t before = read_lines(msg()).size();
    EXPECT_EQ(zd_log_msg("service event"), c.want_msg_rc);
    EXPECT_EQ(read_lines(msg()).size(), before + (c.want_msg_rc == 0 ? 1 : 0));
  }
}

TEST(ZdLogOutput, ModesAndReturnCodes) {
  TempRoot root;
  start_in(root);
  EXPECT_EQ(zd_log_get_level(ZD_SERVICE), 3);
  EXPECT_EQ(zd_log_set_output(LOG_SCREEN), 0);  // already SCREEN after init

  testing::internal::CaptureStdout();
  zd_log(ZD_SYSTEM, 0, nullptr, 7, "to screen");
  zd_log_error("f", 2, "err on screen");
  zd_log_msg("msg on screen");
  std::string out = testing::internal::GetCapturedStdout();
  // If there is no newline at all, nl1 + 1 wraps round to 0 and the second search fails too, so
  // the ASSERT below covers both missing cases.
  auto nl1 = out.find('\n'), nl2 = out.find('\n', nl1 + 1);
  ASSERT_NE(nl2, std::string::npos) << out;
  EXPECT_EQ(body(out.substr(0, nl1)), " SYSTEM:(7) - to screen");
  EXPECT_EQ(body(out.substr(nl1 + 1, nl2 - nl1 - 1)), " f(2) - err on screen");  // no debug copy
  // The length leaves out the final newline. Any further output would end up in this string and
  // fail the comparison.
  EXPECT_EQ(body(out.substr(nl2 + 1, out.size() - nl2 - 2)), "msg on screen");

  for (int mode : {LOG_NONE, LOG_INTERNAL}) {
    SCOPED_TRACE(mode);
    EXPECT_EQ(zd_log_set_output(mode), 0);
    testing::internal::CaptureStdout();
    // A line discarded because of the output mode still returns 0, unlike a filtered one.
    EXPECT_EQ(zd_log(ZD_SYSTEM, 0, nullptr, 7, "nowhere"), 0);
    zd_log_error("f", 2, "nowhere");
    zd_log_msg("nowhere");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  }
  EXPECT_FALSE(file_exists(paths().debug_log));  // nothing is opened outside FILE

  // The return value is 1 on the change to FILE and 0 when FILE is already set.
  EXPECT_EQ(zd_log_set_output(LOG_FILE), 1);
  EXPECT_EQ(zd_log_set_output(LOG_FILE), 0);
  zd_log_plain(ZD_SYSTEM, 0, " one");
  EXPECT_EQ(zd_log_set_output(LOG_NONE), 0);  // closes the files
  zd_log_plain(ZD_SYSTEM, 0, " after close");
  EXPECT_EQ(bodies(paths().debug_log), std::vector<std::string>{" one"});
}

TEST(ZdLogOutput, TooLongFileNameIsRefused) {
  TempRoot root;
  std::string deep = root.at("/" + std::string(120, 'd'));
  // The directory is created so that a missing log file at the end can't be put down to a missing
  // directory.
  make_dirs(deep + "/var/log");
  testing::internal::CaptureStdout();
  paths_init(deep.c_str());
  zd_log_init();
  std::string out = testing::internal::GetCapturedStdout();
  // One message for each of the three logs, printed during initialisation and not when FILE is
  // chosen later.
  EXPECT_EQ(out,
            "ERROR: log filename is too long\n"
            "ERROR: log filename is too long\n"
            "ERROR: log filename is too long\n");
  zd_log_set_output(LOG_FILE);
  EXPECT_EQ(zd_log_plain(ZD_SYSTEM, 0, " dropped"), 0);
  zd_log_error("f", 1, "dropped");
  zd_log_set_output(LOG_NONE);
  EXPECT_FALSE(file_exists(paths().debug_log));
}

TEST_F(ZdLog, RotatesAt512KiB) {
  write_file(debug() + ".1", "older backup\n");
  const std::string pad(996, 'x');  // time stamp 23 + 4 digits + 996 + newline = 1024 bytes
  for (int i = 1; i <= 511; ++i) zd_log_plain(ZD_SYSTEM, 0, "%04d%s", i, pad.c_str());
  EXPECT_EQ(file_size(debug()), 511 * 1024);
  zd_log_plain(ZD_SYSTEM, 0, "%04d%s", 512, pad.c_str() + 1);  // brings the file to 524287 bytes
  EXPECT_EQ(file_size(debug()), 524287);
  EXPECT_EQ(read_file(debug() + ".1"), "older backup\n");

  zd_log_plain(ZD_SYSTEM, 0, "%04d", 513);  // crosses 524288: still written, then the file moves
  // The short line takes 23 + 4 + 1 = 28 bytes. It ends up in the backup, which shows that the
  // size is checked after writing, and the older backup is replaced.
  EXPECT_EQ(file_size(debug() + ".1"), 524287 + 28);
  auto moved = bodies(debug() + ".1");
  ASSERT_EQ(moved.size(), 513u);
  EXPECT_EQ(moved.back(), "0513");
  // Size 0 and not -1: the new file is opened as part of the rotation, without waiting for the
  // next line.
  EXPECT_EQ(file_size(debug()), 0);

  zd_log_plain(ZD_SYSTEM, 0, "%04d", 514);
  EXPECT_EQ(bodies(debug()), std::vector<std::string>{"0514"});
}

TEST(ZdLogStart, MovesThePreviousRun) {
  struct Case {
    const char* what;
    // A pointer to member selects the log, because the real path is known only after start_in has
    // run for the case.
    std::string Paths::*file;
    size_t size;
    const char* moved_to;  // nullptr: stays where it is
  };
  const Case cases[] = {
      {"debug log of 600 KiB", &Paths::debug_log, 600 * 1024, ".bak"},
      {"error log", &Paths::err_log, 10, ".bak"},
      {"empty debug log", &Paths::debug_log, 0, nullptr},
      {"message log of 1 byte", &Paths::msg_log, 1, ".1"},
      {"message log of 600 KiB", &Paths::msg_log, 600 * 1024, ".1"},
      {"empty message log", &Paths::msg_log, 0, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempRoot root;
    start_in(root);
    const std::string name = paths().*c.file;
    const std::string old(c.size, 'o');
    write_file(name, old);
    // An older backup is put in the way to show that the move replaces it rather than failing or
    // appending.
    if (c.moved_to) write_file(name + c.moved_to, "an older one\n");
    ASSERT_EQ(zd_log_set_output(LOG_FILE), 1);
    EXPECT_EQ(file_size(name), 0);
    if (c.moved_to) {
      EXPECT_EQ(read_file(name + c.moved_to), old);
    } else {
      EXPECT_FALSE(file_exists(name + ".bak"));
      EXPECT_FALSE(file_exists(name + ".1"));
    }
    for (const std::string* other : {&paths().debug_log, &paths().err_log, &paths().msg_log})
      EXPECT_EQ(file_size(*other), 0) << *other;  // every log starts empty
    zd_log_set_output(LOG_NONE);
  }
}

std::atomic<bool> g_hook_armed{false};

// From inside a rotation of the debug log, 4 threads log 25 lines each: all of them are lost.
void log_from_threads_during_rotation(const char* name) {
  // The name is compared first, so a rotation of another log doesn't use up the flag. The exchange
  // then clears it, which limits the hook to one run per arming.
  if (name != paths().debug_log || !g_hook_armed.exchange(false)) return;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([] {
      for (int i = 0; i < 25; ++i) EXPECT_EQ(zd_log_plain(ZD_SYSTEM, 0, " lost"), 0);
    });
  // The rotating thread waits here for the others, so this works only because they drop their
  // lines and return 0. If they waited for the rotation to end, both sides would hang.
  for (auto& t : threads) t.join();
}

TEST_F(ZdLog, LinesLostDuringRotationAreCounted) {
  const std::string big(512 * 1024, 'b');
  g_hook_armed = true;
  zd_log_set_rotate_hook(log_from_threads_during_rotation);
  // This one line is longer than 512 KiB with its stamp and newline, so writing it sets off the
  // rotation.
  zd_log_plain(ZD_SYSTEM, 0, "%s", big.c_str());
  zd_log_plain(ZD_SYSTEM, 0, " after");
  auto lines = read_lines(debug());
  ASSERT_EQ(lines.size(), 2u);
  // 4 threads times 25 lines. The report comes first in the new file and has no time stamp, so the
  // raw line is compared and not its body.
  EXPECT_EQ(lines[0], "log miss events: 100");
  EXPECT_EQ(body(lines[1]), " after");
  EXPECT_EQ(bodies(debug() + ".1"), std::vector<std::string>{big});

  // The count was reported once: the next rotation starts a file without it.
  zd_log_plain(ZD_SYSTEM, 0, "%s", big.c_str());
  zd_log_plain(ZD_SYSTEM, 0, " next");
  EXPECT_EQ(bodies(debug()), std::vector<std::string>{" next"});
}

TEST(ZdLogReopen, MissingLogDirectoryIsRetriedByLaterLines) {
  TempRoot root;
  start_in(root, /*with_log_dir=*/false);
  // Returns 1 although no file can be opened yet: the result tells of the change of mode, not of
  // the opening.
  ASSERT_EQ(zd_log_set_output(LOG_FILE), 1);
  zd_log_plain(ZD_SYSTEM, 0, " lost");
  zd_log_error("f", 1, "lost");
  zd_log_msg("lost");
  EXPECT_FALSE(file_exists(root.at("/var/log")));  // the directory is not created

  make_dirs(root.at("/var/log"));
  zd_log_plain(ZD_SYSTEM, 0, " kept");
  zd_log_error("f", 2, "kept");
  zd_log_msg("kept");
  // The exact list shows that the earlier lines are neither kept for later nor reported as missed.
  // The error line appears here as well, with its ERROR: mark.
  EXPECT_EQ(bodies(paths().debug_log), (std::vector<std::string>{" kept", " f(2) - ERROR:kept"}));
  EXPECT_EQ(bodies(paths().err_log), std::vector<std::string>{" f(2) - kept"});
  EXPECT_EQ(bodies(paths().msg_log), std::vector<std::string>{"kept"});
  zd_log_set_output(LOG_NONE);
}

// Puts a directory where the debug log is about to be reopened, so that the reopen fails.
void block_reopen(const char* name) {
  // mkdir succeeds only if nothing has that name, so the hook has to run after the old file was
  // moved away and before the new one is opened.
  if (name == paths().debug_log && g_hook_armed.exchange(false)) mkdir(name, 0755);
}

TEST_F(ZdLog, FailedReopenAfterRotationIsRetried) {
  g_hook_armed = true;
  zd_log_set_rotate_hook(block_reopen);
  zd_log_plain(ZD_SYSTEM, 0, "%s", std::string(512 * 1024, 'b').c_str());
  zd_log_plain(ZD_SYSTEM, 0, " while blocked");
  // Fails if the hook never made the directory, so this also proves that the reopen was really
  // blocked.
  ASSERT_EQ(rmdir(debug().c_str()), 0);
  zd_log_plain(ZD_SYSTEM, 0, " back");
  zd_log_plain(ZD_SYSTEM, 0, " again");
  EXPECT_EQ(bodies(debug()), (std::vector<std::string>{" back", " again"}));
}

// Whole lines only: a line is a stamped writer line or a miss report, never a torn mix.
bool whole_line(const std::string& l, const std::string& pad) {
  // The prefix is 17 characters long; everything after it must be digits.
  if (l.rfind("log miss events: ", 0) == 0) return digits(l, 17, l.size() - 17);
  if (!stamped(l)) return false;
  std::string b = l.substr(kStampLen);
  // The empty head stands for lines of the message log, which carry no label.
  for (const char* head : {" w(1) - ", " w(2) - ", " w(3) - ", " w(4) - ",
                           " w(1) - ERROR:", " w(2) - ERROR:", " w(3) - ERROR:", " w(4) - ERROR:", ""}) {
    std::string h = head;
    // The 7 is six digits and a space. Since the size must match exactly, a cut line or two lines
    // run together are refused.
    if (b.size() == h.size() + 7 + pad.size() && b.compare(0, h.size(), h) == 0 && digits(b, h.size(), 6) &&
        b[h.size() + 6] == ' ' && b.compare(h.size() + 7, std::string::npos, pad) == 0)
      return true;
  }
  return false;
}

// A thread that must not lose its lines (the exit lines) waits for the other writers instead of
// dropping: none of its lines is lost while two threads keep the log busy (short of a rotation).
TEST_F(ZdLog, WaitingThreadLosesNoLineToBusyWriters) {
  // The limits keep the file below a rotation: at most 2 * 3000 busy lines of 41 bytes and 300
  // marked lines of 51 make 261300 bytes, under 524288. Reading the one file at the end therefore
  // finds every marked line.
  constexpr int kMarked = 300, kBusyMax = 3000;
  std::atomic<bool> marked_done{false};
  std::vector<std::thread> busy;
  for (int t = 1; t <= 2; ++t)
    busy.emplace_back([t, &marked_done] {
      for (int i = 0; i < kBusyMax && !marked_done.load(); ++i) zd_log(ZD_FUNCTION, 0, "busy", t, "%06d", i);
    });
  std::thread marked([&marked_done] {
    // Called inside the marked thread, while the busy threads keep the default and may lose lines.
    zd_log_wait_for_writers(true);
    for (int i = 0; i < kMarked; ++i) zd_log(ZD_SYSTEM, 0, "marked", 1, "%06d", i);
    marked_done.store(true);
  });
  marked.join();
  for (auto& b : busy) b.join();
  int seen = 0;
  for (const auto& l : read_lines(debug())) seen += l.find(" marked(1) - ") != std::string::npos;
  EXPECT_EQ(kMarked, seen);
}

TEST_F(ZdLog, ConcurrentWritersRotationsAndModeChanges) {
  // A debug line comes to 1539 bytes with this padding, so about 340 of them fill a file and the
  // writers rotate it often.
  static const std::string pad(1500, 'p');
  constexpr int kThreads = 4, kPhase = 1500, kPhases = 6;
  std::atomic<int> done{0};     // calls made so far, all threads together
  std::atomic<int> toggles{0};  // mode changes made so far
  std::vector<std::thread> writers;
  for (int t = 1; t <= kThreads; ++t)
    writers.emplace_back([t, &done, &toggles] {
      // Phase p starts once p - 1 mode changes are done: phases 0 and 1 start freely, phase 2
      // waits for the first change. That change needs 1 * 1500 * 4 = 6000 calls, which phase 0 of
      // all threads supplies, so neither side waits for ever.
      for (int i = 0; i < kPhase * kPhases; ++i) {
        // Stay at most one phase ahead of the mode changes, so that they overlap the writing.
        if (i % kPhase == 0)
          while (toggles.load() < i / kPhase - 1) std::this_thread::yield();
        zd_log(ZD_FUNCTION, 0, "w", t, "%06d %s", i, pad.c_str());
        // The two remainders differ, so the error and message logs get their lines at different
        // steps while the debug log is written at every step.
        if (i % 8 == 0) zd_log_error("w", t, "%06d %s", i, pad.c_str());
        if (i % 8 == 4) zd_log_msg("%06d %s", i, pad.c_str());
        done.fetch_add(1);
      }
    });
  // After each phase the files are closed and reopened (with their start-up moves) while the
  // writers go on, between the size rotations that the writers run themselves.
  for (int k = 1; k < kPhases; ++k) {
    while (done.load() < k * kPhase * kThreads) std::this_thread::yield();
    EXPECT_EQ(zd_log_set_output(LOG_NONE), 0);
    EXPECT_EQ(zd_log_set_output(LOG_FILE), 1);
    // Stored after the reopen, so writers waiting for this change go on only when the files are in
    // use again.
    toggles.store(k);
  }
  for (auto& w : writers) w.join();
  zd_log_set_output(LOG_NONE);
  // Lines may be lost under this load, so none are counted; what did reach a file must be whole.
  // The writers have been joined and the files closed, so nothing changes while they are read.
  for (const std::string* f : {&debug(), &err(), &msg()})
    for (const char* suffix : {"", ".1", ".bak"})
      for (const auto& l : read_lines(*f + suffix)) ASSERT_TRUE(whole_line(l, pad)) << *f << suffix << ": " << l;
}

}  // namespace
