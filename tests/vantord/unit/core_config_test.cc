// SPDX-License-Identifier: MIT
// Config Store: reading and writing rules over small files, crash safety, links, modes, refusals.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "vantord/core/config/config.h"
#include "vantord/core/zd_log/zd_log.h"
#include "vantord/test_support.h"

namespace {

// Fixes the exact rules of the settings-file reader and writer: how lines are split, trimmed,
// joined and matched, and which bytes a write leaves in the file. The read tests run tables over
// fixture and generated files through a checked wrapper around config_get. The write tests compare
// the whole file and its directory after config_set, so stray changes and leftover temporary files
// show too. Later tests put the writer under a size limit, parallel threads and random kills, and
// the last one checks what is logged for credentials.
const std::string kFixtures = std::string(VT_SOURCE_DIR) + "/tests/vantord/fixtures/config/";

// Expects text with bare newlines: a carriage return goes in front of each one, even where there
// is one already.
std::string crlf(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// Names in a directory other than "." and "..". readdir64: under qemu-arm the host's 64-bit
// directory offsets make the 32-bit readdir fail.
std::vector<std::string> dir_names(const std::string& dir) {
  std::vector<std::string> names;
  // A directory that cannot be opened gives an empty list, so comparing with the expected names
  // fails instead of passing silently.
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent64* e = readdir64(d))
      if (std::string n = e->d_name; n != "." && n != "..") names.push_back(n);
    closedir(d);
  }
  return names;
}

mode_t file_mode(const std::string& path) {
  // Zeroed first, so a file that does not exist yields mode 0 and fails the comparison.
  struct stat st {};
  stat(path.c_str(), &st);
  // Keeps the nine permission bits and the setuid, setgid and sticky bits, and drops the file
  // type.
  return st.st_mode & 07777;
}

struct Got {
  int rc;
  std::string value;
};

// Calls config_get with two checks that every use inherits: nothing is written beyond the stated
// capacity, and on failure the buffer is not touched at all. By default the capacity holds a full
// line and its NUL.
Got get(const std::string& path, const char* section, const char* key, size_t capacity = kConfigLineMax + 1) {
  // Filled with a byte that is not NUL, so a single stray write, a terminator included, can be
  // seen.
  std::string buf(capacity + 1, '\x7f');  // one guard byte past the capacity
  int rc = config_get(path.c_str(), section, key, buf.data(), capacity);
  EXPECT_EQ(buf[capacity], '\x7f') << "wrote past the capacity";
  if (rc != 0) {
    EXPECT_EQ(buf, std::string(capacity + 1, '\x7f')) << "buffer changed on failure";
    return {rc, ""};
  }
  // The buffer is longer than the value, so it is read as a C string up to the NUL that config_get
  // wrote.
  return {rc, buf.c_str()};
}

// ---- Reading rules ---------------------------------------------------------------------------

struct ReadCase {
  const char* file;
  const char* section;
  const char* key;
  int rc;
  const char* value;
};

// Errors depend on how far the reader gets. A malformed line counts only if it is met before the
// wanted entry: in syntax_entry.ini "first" is found, while "wanted" behind the bad line gives a
// syntax error. Failures have an empty value here, matching what get() returns for them.
const ReadCase kReadCases[] = {
    {"basic.ini", "Config", "plain", 0, "value"},
    {"basic.ini", "Config", "spaced", 0, "inner value"},  // spaces around "=" and the line trimmed
    {"basic.ini", "Config", "tabbed", 0, "tab before key"},
    {"basic.ini", "Config", "tailtab", 0, "ends with tab\t"},  // only spaces are trimmed
    {"basic.ini", "Config", "tabafter", 0, "after tab"},       // blanks after "=" skipped
    {"basic.ini", "Config", "tabkey", CONFIG_NO_KEY, ""},      // a tab before "=" stays in the key
    {"basic.ini", "Config", "tabkey\t", 0, "x"},
    {"basic.ini", "Config", "url", 0, "http://host/path?a=1&b=2"},  // split at the first "="
    {"basic.ini", "Config", "empty", 0, ""},
    {"basic.ini", "Config", "emptyspaced", 0, ""},
    {"basic.ini", "Config", "hidden", CONFIG_NO_KEY, ""},  // comment
    {"basic.ini", "Config", "orphan", CONFIG_NO_KEY, ""},  // before the first header: never seen
    {"basic.ini", "Config", "casekey", 0, "lower"},
    {"basic.ini", "config", "casekey", 0, "UPPER"},                    // names are case-sensitive
    {"basic.ini", "Config", "second", CONFIG_NO_KEY, ""},              // a repeated section is never searched
    {"basic.ini", "Other Section", "name", 0, "other"},                // header with spaces around it
    {"basic.ini", "Other Section", "nokey", CONFIG_SYNTAX_ERROR, ""},  // "\t[Tabbed]" is an entry there
    {"basic.ini", "Tabbed", "tabbed_header", CONFIG_NO_SECTION, ""},   // and no header
    {"basic.ini", "Last", "x", CONFIG_NO_KEY, ""},                     // end of file in the section
    {"basic.ini", "Missing", "x", CONFIG_NO_SECTION, ""},
    {"brackets.ini", "", "a", 0, "in the empty section"},  // "[" alone: the empty name
    {"brackets.ini", "", "b", CONFIG_NO_KEY, ""},          // "[]" is the second empty section
    {"brackets.ini", "x", "c", 0, "two-character header"},
    {"syntax_header.ini", "Good", "k", 0, "1"},
    {"syntax_header.ini", "Good", "other", CONFIG_NO_KEY, ""},  // a "[" line ends the section
    {"syntax_header.ini", "Config", "k", CONFIG_SYNTAX_ERROR, ""},
    {"syntax_entry.ini", "Config", "first", 0, "1"},
    {"syntax_entry.ini", "Config", "wanted", CONFIG_SYNTAX_ERROR, ""},  // a line without "=" before it
    {"syntax_entry.ini", "Equals", "k", CONFIG_SYNTAX_ERROR, ""},
    {"syntax_entry.ini", "Tab", "k", CONFIG_SYNTAX_ERROR, ""},
    {"continuation.ini", "Config", "joined", 0, "firstsecond"},
    {"continuation.ini", "Config", "three", 0, "abc"},
    {"continuation.ini", "Config", "stop", 0, "end"},  // an empty line ends the continuation
    {"continuation.ini", "Config", "after", 0, "1"},
    {"continuation.ini", "Glue", "hdr", 0, "x[Eaten]"},  // the next line is appended whatever it is
    {"continuation.ini", "Glue", "eaten", 0, "2"},
    {"continuation.ini", "Eaten", "eaten", 0, "2"},
    {"continuation.ini", "Tail", "last", 0, "tail"},  // end of file ends it
    {"no-such-file.ini", "Config", "x", CONFIG_OPEN_FAILED, ""},
};

TEST(ConfigRead, FixtureTableLfAndCrlf) {
  TempRoot root;
  for (const ReadCase& c : kReadCases) {
    SCOPED_TRACE(std::string(c.file) + " [" + c.section + "] " + c.key);
    std::string lf = kFixtures + c.file;
    std::string cr = root.at(std::string("/crlf-") + c.file);
    // The row for a missing file has no fixture to convert. Its second path then does not exist
    // either, and must fail to open in the same way.
    if (file_exists(lf)) write_file(cr, crlf(read_file(lf)));
    for (const std::string& path : {lf, cr}) {
      Got g = get(path, c.section, c.key);
      EXPECT_EQ(g.rc, c.rc) << path;
      EXPECT_EQ(g.value, c.value) << path;
    }
  }
}

TEST(ConfigRead, GeneratedLinesAndLimits) {
  TempRoot root;
  // "long=" is 5 characters, so 5 + 507 = 512 fills one line exactly. Whatever follows it in the
  // file is read as a line of its own.
  const std::string a507(507, 'a');
  // The limit applies to each piece read and again to the joined entry. "k=" with 255 + 255
  // characters makes 512 and passes; 300 + 300 makes 602 and is too long. A comment of 600
  // characters leaves a second piece of 88 that no longer starts with "#" and has no "=", hence
  // the syntax error inside the section, while outside it such pieces are skipped.
  struct {
    const char* what;
    std::string content;
    const char* key;
    int rc;
    std::string value;
  } const cases[] = {
      {"carriage returns dropped anywhere", "[S]\r\npl\rain=va\rlue\r\r\n", "plain", 0, "value"},
      {"line of exactly 512 is one line", "[S]\nlong=" + a507 + "\nk=1\n", "long", 0, a507},
      {"line over 512 is read as two", "[S]\nlong=" + a507 + "tail=9\n", "tail", 0, "9"},
      {"first piece of a long line", "[S]\nlong=" + a507 + "tail=9\n", "long", 0, a507},
      {"long comment: a later piece can look like a header", "#" + std::string(1500, '[') + "\n[S]\nk=1\n", "k",
       CONFIG_SYNTAX_ERROR, ""},
      {"long comment: its second piece is an entry", "[S]\n#" + std::string(599, 'x') + "\nk=1\n", "k",
       CONFIG_SYNTAX_ERROR, ""},
      {"long lines before the section are skipped", "#" + std::string(1500, 'x') + "\n[S]\nk=1\n", "k", 0, "1"},
      {"joined entry of 512", "[S]\nk=" + std::string(255, 'a') + "+\n" + std::string(255, 'b') + "\n", "k", 0,
       std::string(255, 'a') + std::string(255, 'b')},
      {"joined entry over 512", "[S]\nk=" + std::string(300, 'a') + "+\n" + std::string(300, 'b') + "\n", "k",
       CONFIG_TOO_LONG, ""},
      {"NUL ends a line", std::string("[S]\nk=1\0j=2\n", 12), "j", 0, "2"},
      {"form feed ends a line and stays", "[S]\nk=1\f j=2\n", "k", 0, "1\f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string path = root.write("/g.ini", c.content);
    Got g = get(path, "S", c.key);
    EXPECT_EQ(g.rc, c.rc);
    EXPECT_EQ(g.value, c.value);
  }
}

TEST(ConfigRead, ValueCutToCapacityAndPosition) {
  // The capacity includes the NUL: 4 leaves three characters, and 1 leaves none. Both still
  // succeed.
  EXPECT_EQ(get(kFixtures + "basic.ini", "Config", "plain", 4).value, "val");
  EXPECT_EQ(get(kFixtures + "basic.ini", "Config", "plain", 1).value, "");

  ConfigPosition pos;
  char v[16];
  ASSERT_EQ(config_get((kFixtures + "continuation.ini").c_str(), "Config", "three", v, sizeof v, &pos), 0);
  // Lines count from 1. The entry's line is where its key stands, and its line count includes the
  // continuation lines: three for the value joined from a, b and c.
  EXPECT_EQ(pos.section_line, 1);
  EXPECT_EQ(pos.entry_line, 4);
  EXPECT_EQ(pos.entry_lines, 3);
}

TEST(ConfigRead, UnreadableFileIsReadError) {
  TempRoot root;  // a directory opens but cannot be read
  EXPECT_EQ(get(root.path(), "S", "k").rc, CONFIG_READ_ERROR);
  // Writing has to read the existing content first, so it meets the same error and reports it
  // before anything is changed.
  EXPECT_EQ(config_set(root.path().c_str(), "S", "k", "v"), CONFIG_READ_ERROR);
}

TEST(ConfigReadLine, Table) {
  // Both the carriage return and the newline after a full piece are consumed with it, so
  // "abcd\r\nef" at a limit of 4 yields no empty line in between. The literal with \x1a is split
  // in two because a "c" directly behind it would be read as part of the hex escape.
  struct {
    std::string in;
    int max;
    std::vector<std::string> lines;  // then -1
  } const cases[] = {
      {"abc\n", 512, {"abc"}},
      {"abc", 512, {"abc"}},  // last line without newline
      {"a\r\nb\r\n", 512, {"a", "b"}},
      {std::string("a\0b\n", 4), 512, {"a", "b"}},
      {"a\fb\x1a"
       "c",
       512,
       {"a\f", "b\x1a", "c"}},
      {"\n\n", 512, {"", ""}},
      {"\r\r\n", 512, {""}},
      {"abcdef\n", 4, {"abcd", "ef"}},
      {"abcd\r\nef", 4, {"abcd", "ef"}},  // a line end right at the limit belongs to the piece
      {std::string(513, 'x'), 512, {std::string(512, 'x'), "x"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    // The cast only satisfies fmemopen's signature: the stream is opened for reading, so the
    // table's text is not modified.
    FILE* f = fmemopen(const_cast<char*>(c.in.data()), c.in.size(), "r");
    ASSERT_NE(f, nullptr);
    // One byte more than the limit, for the NUL that follows a line of full length.
    std::vector<char> buf(static_cast<size_t>(c.max) + 1);
    for (const std::string& want : c.lines) {
      int n = config_read_line(f, buf.data(), c.max);
      // Has to stop the test on a mismatch, because n is used as a length and an index in the next
      // lines.
      ASSERT_EQ(n, static_cast<int>(want.size()));
      EXPECT_EQ(std::string(buf.data(), static_cast<size_t>(n)), want);
      EXPECT_EQ(buf[static_cast<size_t>(n)], '\0');
    }
    // The end of the input is -1, distinct from an empty line, which is 0.
    EXPECT_EQ(config_read_line(f, buf.data(), c.max), -1);
    fclose(f);
  }
}

// ---- Write rules -----------------------------------------------------------------------------

TEST(ConfigWrite, Table) {
  // Longer than the 512 characters read at once, to show that untouched lines are copied whole and
  // not broken at the limit. Its first 300 characters, used twice, also make an entry too long to
  // join.
  const std::string x700(700, 'x');
  // "a=" and 510 characters fill a line of 512, so the "k=old" behind it is read as the next entry
  // although no newline separates them. Replacing it has to add that newline, or the new entry
  // would become part of the line before.
  const std::string a510(510, 'a');
  // The expected text is the whole file, because the lines that must not change matter as much as
  // the one that does. In the failing rows it equals the text before.
  struct {
    const char* what;
    std::optional<std::string> before;  // nullopt: no file
    const char* section;
    std::string value;
    int rc;
    std::string after;
  } const cases[] = {
      {"missing file: exactly two lines", std::nullopt, "S", "v", 0, "[S]\nk=v\n"},
      {"missing section appended", "[A]\na=1\n", "S", "v", 0, "[A]\na=1\n[S]\nk=v\n"},
      {"appended header never joins a last line without newline", "[A]\na=1", "S", "v", 0, "[A]\na=1\n[S]\nk=v\n"},
      {"missing key inserted after the header", "[S]\n# c\nx=1\n", "S", "v", 0, "[S]\nk=v\n# c\nx=1\n"},
      {"key replaced in place, other lines kept", "# top\n[S]\na = 1\n\n  k = old \nz=2\n[T]\nk=t\n", "S", "v", 0,
       "# top\n[S]\na = 1\n\nk=v\nz=2\n[T]\nk=t\n"},
      {"continued entry of three lines becomes one", "[S]\nk=a+\n b+\n c\nz=1\n", "S", "v", 0, "[S]\nk=v\nz=1\n"},
      {"the empty line ending a continuation belongs to it", "[S]\nk=a+\n\nz=1\n", "S", "v", 0, "[S]\nk=v\nz=1\n"},
      {"CRLF file rewritten with LF only", "[S]\r\na=1\r\nk=old\r\n[T]\r\nb=2\r\n", "S", "v", 0,
       "[S]\na=1\nk=v\n[T]\nb=2\n"},
      {"only the first of two sections is written", "[S]\na=1\n[S]\nk=second\n", "S", "v", 0,
       "[S]\nk=v\na=1\n[S]\nk=second\n"},
      {"header at the end without newline", "[S]", "S", "v", 0, "[S]\nk=v\n"},
      {"entry at the end without newline", "[S]\nk=old", "S", "v", 0, "[S]\nk=v\n"},
      {"long lines copied whole", "[A]\n#" + x700 + "\n[S]\nk=old\nz=" + x700 + "\n", "S", "v", 0,
       "[A]\n#" + x700 + "\n[S]\nk=v\nz=" + x700 + "\n"},
      {"entry after a line cut at the limit starts its own line", "[S]\na=" + a510 + "k=old\n", "S", "v", 0,
       "[S]\na=" + a510 + "\nk=v\n"},
      {"empty value", "[S]\nk=old\n", "S", "", 0, "[S]\nk=\n"},
      {"value kept as is", "[S]\nk=old\n", "S", " a=b  c", 0, "[S]\nk= a=b  c\n"},
      {"empty section name", std::nullopt, "", "v", 0, "[]\nk=v\n"},
      {"syntax error: untouched", "[S]\nbad\nk=1\n", "S", "v", CONFIG_SYNTAX_ERROR, "[S]\nbad\nk=1\n"},
      {"header syntax error: untouched", "[Sx\n[S]\nk=1\n", "S", "v", CONFIG_SYNTAX_ERROR, "[Sx\n[S]\nk=1\n"},
      {"over-long continuation: untouched", "[S]\nk=" + x700.substr(0, 300) + "+\n" + x700.substr(0, 300) + "\n", "S",
       "v", CONFIG_TOO_LONG, "[S]\nk=" + x700.substr(0, 300) + "+\n" + x700.substr(0, 300) + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh directory for each row, so the listing below can demand exactly one name.
    TempRoot root;
    std::string path = root.at("/f.ini");
    if (c.before) write_file(path, *c.before);
    EXPECT_EQ(config_set(path.c_str(), c.section, "k", c.value), c.rc);
    EXPECT_EQ(read_file(path), c.after);
    EXPECT_EQ(dir_names(root.path()), std::vector<std::string>{"f.ini"}) << "temporary file left behind";
    if (c.rc == 0) {  // reads back as written, less the blanks after "="
      // For " a=b  c" the search stops at index 1 and "a=b  c" is expected back: only the leading
      // blank is lost. An empty value finds nothing and must read as "".
      size_t start = c.value.find_first_not_of(" \t");
      EXPECT_EQ(get(path, c.section, "k").value, start == std::string::npos ? "" : c.value.substr(start));
    }
  }
}

// No value may add lines or sections, or take the next line with it: bytes that end a line, a
// final "+" (the next line would become its continuation), and entry lines the reader would cut.
TEST(ConfigWrite, RefusesValuesThatWouldAddLines) {
  // 2 + 510 = 512 characters. This is the longest value the key "k" can have, and one more is
  // refused.
  const std::string fits(kConfigLineMax - 2, 'v');  // "k=" + value: exactly one full line
  const struct {
    std::string value;
    int rc;
  } bad[] = {
      {"a\rb", CONFIG_BAD_VALUE},
      {"a\nb", CONFIG_BAD_VALUE},
      {"v\n[Other]\nk=x", CONFIG_BAD_VALUE},
      {"\r", CONFIG_BAD_VALUE},
      {std::string("a\0b", 3), CONFIG_BAD_VALUE},
      {"v\f[Other]", CONFIG_BAD_VALUE},
      {"v\x1a[Other]", CONFIG_BAD_VALUE},
      {"x+", CONFIG_BAD_VALUE},
      {"+", CONFIG_BAD_VALUE},
      {"x+  ", CONFIG_BAD_VALUE},  // the reader trims the spaces first
      {fits + "[Other]", CONFIG_TOO_LONG},
      {fits + "x", CONFIG_TOO_LONG},
  };
  TempRoot root;
  const std::string before = "[S]\nk=old\nz=1\n";
  std::string path = root.write("/f.ini", before);
  for (const auto& b : bad) {
    SCOPED_TRACE(testing::PrintToString(b.value));
    // The check alone gives the same verdict as the write, so a caller can ask in advance without
    // touching a file.
    EXPECT_EQ(config_check_entry("k", b.value), b.rc);
    // Written again and again, as a web page or a cloud reply might: never another line lost.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(config_set(path.c_str(), "S", "k", b.value), b.rc);
    EXPECT_EQ(read_file(path), before);
    // The refusal comes before the file is created, so a bad value does not leave an empty or
    // partial new file.
    EXPECT_EQ(config_set(root.at("/new.ini").c_str(), "S", "k", b.value), b.rc);
    EXPECT_FALSE(file_exists(root.at("/new.ini")));
  }
  // A "+" that does not end the line is an ordinary character.
  for (std::string ok : {"a+b", "+a", "a+\t"}) {
    SCOPED_TRACE(testing::PrintToString(ok));
    ASSERT_EQ(config_set(path.c_str(), "S", "k", ok), 0);
    // "a+" followed by a tab is accepted because only spaces are trimmed at the end of a line,
    // which leaves the tab and not the "+" as the last character.
    EXPECT_EQ(get(path, "S", "k").value, ok);
    // The line after the entry must still be an entry of its own; a "+" taken as a continuation
    // would have swallowed it.
    EXPECT_EQ(get(path, "S", "z").value, "1");
  }
  ASSERT_EQ(config_set(path.c_str(), "S", "k", fits), 0);
  EXPECT_EQ(get(path, "S", "k").value, fits);
}

TEST(ConfigWrite, ModeAndOwnerKept) {
  TempRoot root;
  // The mode has to be carried over on purpose: 0666, for instance, would lose its write bits for
  // group and others to a common umask if it were merely asked for when creating a file.
  for (int mode : {0640, 0604, 0600, 0666}) {
    std::string path = root.write("/f.ini", "[S]\nk=old\n", mode);
    ASSERT_EQ(config_set(path.c_str(), "S", "k", "v"), 0);
    EXPECT_EQ(file_mode(path), static_cast<mode_t>(mode));
    // Each round writes the file anew with only [S], so T is missing again and this call appends.
    ASSERT_EQ(config_set(path.c_str(), "T", "k", "v"), 0);  // the append path too
    EXPECT_EQ(file_mode(path), static_cast<mode_t>(mode));
  }
  mode_t old_mask = umask(0);  // a new settings file holds credentials: 0600 whatever the umask
  EXPECT_EQ(config_set(root.at("/new.ini").c_str(), "S", "k", "v"), 0);
  // The umask belongs to the whole process, so it is put back before anything else is created.
  umask(old_mask);
  EXPECT_EQ(file_mode(root.at("/new.ini")), 0600u);

  // Giving a file to another user takes root. The mode checks above have already run by then and
  // count even when the rest is skipped.
  if (geteuid() != 0) GTEST_SKIP() << "owner check needs root";
  std::string path = root.write("/owned.ini", "[S]\nk=old\n");
  ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
  ASSERT_EQ(config_set(path.c_str(), "S", "k", "v"), 0);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, 65534u);
}

TEST(ConfigWrite, SymlinkStaysALink) {
  struct {
    const char* what;
    std::vector<std::pair<std::string, std::string>> links;  // link path -> link text, under the root
    bool real_exists;
  } const cases[] = {
      {"absolute link to another directory", {{"/a/f.ini", "@/b/real.ini"}}, true},
      {"chain of relative links", {{"/a/f.ini", "link2"}, {"/a/link2", "../b/real.ini"}}, true},
      {"link to a missing file creates it", {{"/a/f.ini", "../b/real.ini"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempRoot root;
    // Links and real file live in different directories, so it shows on which side the writer
    // works and whether it leaves anything behind there.
    make_dirs(root.at("/a"));
    make_dirs(root.at("/b"));
    if (c.real_exists) root.write("/b/real.ini", "[S]\nk=old\n", 0640);
    for (const auto& [link, text] : c.links) {
      // A leading "@" stands for the temporary root, whose path the table cannot know. Other texts
      // are used as they are and resolve from the directory of the link, so "../b/real.ini" in /a
      // leads to /b.
      std::string target = text[0] == '@' ? root.at(text.substr(1)) : text;
      ASSERT_EQ(symlink(target.c_str(), root.at(link).c_str()), 0);
    }
    std::string path = root.at("/a/f.ini");
    ASSERT_EQ(config_set(path.c_str(), "S", "k", "new"), 0);
    EXPECT_EQ(get(path, "S", "k").value, "new");
    for (const auto& [link, text] : c.links) {
      struct stat st {};
      // lstat looks at the link itself, while stat would follow it and never report a link. A
      // writer that renamed its new file over the link would be caught here.
      ASSERT_EQ(lstat(root.at(link).c_str(), &st), 0);
      EXPECT_TRUE(S_ISLNK(st.st_mode)) << link;
    }
    EXPECT_EQ(read_file(root.at("/b/real.ini")), "[S]\nk=new\n");
    // An existing target keeps its 0640, and one created through the link gets 0600 like any other
    // new settings file.
    EXPECT_EQ(file_mode(root.at("/b/real.ini")), c.real_exists ? 0640u : 0600u);
    EXPECT_EQ(dir_names(root.at("/b")), std::vector<std::string>{"real.ini"});
    // Only the links may be there: one in the first and third cases, two for the chain.
    EXPECT_EQ(dir_names(root.at("/a")).size(), c.links.size());
  }
}

// A write that cannot be completed (file size limit standing in for a full disk) leaves the target
// as it was and no temporary file.
TEST(ConfigWrite, FailedWriteLeavesTargetUntouched) {
  TempRoot root;
  std::string big = "[S]\nk=old\n";
  // One hundred lines of about 42 bytes come to some 4200, well over the 1024-byte limit set
  // below, so the copy is bound to fail part way.
  for (int i = 0; i < 100; ++i) big += "filler" + std::to_string(i) + "=some text to make the file large\n";
  std::string path = root.write("/f.ini", big);
  for (const char* section : {"S", "New"}) {  // rewrite and append paths
    SCOPED_TRACE(section);
    // The limit is set in a child process because it could not be raised again and would affect
    // every later write of the test program.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // By default the signal sent at the limit ends the process. Ignored, it lets the write
      // return an error that config_set has to handle.
      signal(SIGXFSZ, SIG_IGN);
      struct rlimit lim = {1024, 1024};
      setrlimit(RLIMIT_FSIZE, &lim);
      // The error codes are negative and an exit status holds only 0 to 255, so the sign is turned
      // round. _exit skips the parent's exit handlers and buffered output, which the child has
      // inherited.
      _exit(-config_set(path.c_str(), section, "k", "new"));
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), -CONFIG_WRITE_ERROR);
    EXPECT_EQ(read_file(path), big);
    EXPECT_EQ(dir_names(root.path()), std::vector<std::string>{"f.ini"});
  }
  // No directory for the temporary file.
  EXPECT_EQ(config_set(root.at("/no-dir/f.ini").c_str(), "S", "k", "v"), CONFIG_TEMP_FAILED);
}

// Two threads write to S, which exists, and two to T, which does not, so both may try to append
// the same section. A lost update would leave an old number behind, and a second [T] would hide
// its key, since a repeated section is never searched.
TEST(ConfigWrite, ConcurrentWritersLoseNothing) {
  TempRoot root;
  std::string path = root.write("/f.ini", "[S]\n");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      std::string key = "k" + std::to_string(t);
      // Results are not checked here: the last value, 39, has to be in the file for every key,
      // which covers the final write of each thread.
      for (int i = 0; i < 40; ++i) config_set(path.c_str(), t % 2 ? "S" : "T", key.c_str(), std::to_string(i));
    });
  for (auto& th : threads) th.join();
  for (int t = 0; t < 4; ++t) {
    std::string key = "k" + std::to_string(t);
    EXPECT_EQ(get(path, t % 2 ? "S" : "T", key.c_str()).value, "39") << key;
  }
}

// A child loops over config_set, alternating two values of different lengths in a file of a few
// dozen lines, and is killed at random moments: the file must always be the old or the new one.
TEST(ConfigCrash, KillDuringSetLeavesOldOrNewFile) {
  TempRoot root;
  const std::string short_value = "old";
  const std::string long_value = "a much longer value that would show any truncation";
  // Builds the whole file around key15, in just the form config_set writes it, so the result after
  // a kill can be compared byte for byte with one of two known texts.
  auto content = [](const std::string& v) {
    std::string s = "# vantord settings\n[Config]\n";
    for (int i = 0; i < 30; ++i)
      s += (i == 15 ? "key15=" + v : "key" + std::to_string(i) + "=value " + std::to_string(i)) + "\n";
    return s + "\n[Update]\ncheckcycle=43200\n";
  };
  const std::string with_short = content(short_value);
  const std::string with_long = content(long_value);
  std::string path = root.write("/vantord.ini", with_short);

  std::random_device rd;
  // Printed with any failure, so the same delays can be used again. The point where the kill lands
  // also depends on scheduling, so the run itself may still differ.
  const unsigned seed = rd();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  bool seen_short = false, seen_long = false;
  for (int round = 0; round < 300; ++round) {
    // The child begins with the value that is not in the file, so its first write already changes
    // the content.
    const bool now_long = read_file(path) == with_long;
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(fds[0]);
      zd_log_set_output(LOG_NONE);
      for (bool to_long = !now_long;; to_long = !to_long) {
        config_set(path.c_str(), "Config", "key15", to_long ? long_value : short_value);
        // One byte reports each completed write. When the byte cannot be sent, the child stops
        // instead of looping on.
        if (write(fds[1], "x", 1) != 1) _exit(1);
      }
    }
    // With this end closed, the read below returns 0 if the child dies early, instead of waiting
    // forever for a byte.
    close(fds[1]);
    char c;
    ASSERT_EQ(read(fds[0], &c, 1), 1);  // one write done: the next ones are cut at a random point
    // A delay of 0 to 2999 microseconds, so the kills fall at different points of the write.
    usleep(rng() % 3000);
    kill(pid, SIGKILL);
    // The file is read only after the child is gone for certain; before that, a write could still
    // be under way.
    waitpid(pid, nullptr, 0);
    close(fds[0]);

    std::string now = read_file(path);
    // Anything but the two complete texts stops the test: an empty file, a shortened one, or new
    // text with an old tail.
    ASSERT_TRUE(now == with_short || now == with_long) << "round " << round << ":\n" << now;
    Got g = get(path, "Config", "key15");
    ASSERT_EQ(g.rc, 0);
    (now == with_long ? seen_long : seen_short) = true;
  }
  // Both contents must have turned up over the 300 rounds. If only one had, the kills would not
  // have tested replacement in both directions.
  EXPECT_TRUE(seen_short && seen_long);
}

// ---- Log lines -------------------------------------------------------------------------------

TEST(ConfigLog, CredentialsLoggedByLengthOnly) {
  zd_log_init();
  // A probe line is captured first, because the checks below would mean nothing if log lines did
  // not reach standard output.
  testing::internal::CaptureStdout();
  zd_log_plain(ZD_SYSTEM, 0, " probe");
  if (testing::internal::GetCapturedStdout().empty()) GTEST_SKIP() << "logging writes nothing yet";

  TempRoot root;
  std::string path = root.at("/f.ini");
  testing::internal::CaptureStdout();
  ASSERT_EQ(config_set(path.c_str(), "Config", "plain", "visible"), 0);  // new file: no " set" line
  ASSERT_EQ(config_set(path.c_str(), "Config", "plain", "visible"), 0);
  ASSERT_EQ(config_set(path.c_str(), "Config", "active_token", "secret-9"), 0);
  ASSERT_EQ(config_set(path.c_str(), "Config", "device_key", "secret-9"), 0);
  std::string out = testing::internal::GetCapturedStdout();
  // A missing file is logged as a failed open although the call goes on to create it and returns
  // 0.
  EXPECT_NE(out.find("open config file " + path + " failed"), std::string::npos) << out;
  // The first and the last occurrence are the same, so the line appears no more than once; the
  // next check rules out that it is missing.
  EXPECT_EQ(out.find(" set plain=visible"), out.rfind(" set plain=visible")) << out;
  EXPECT_NE(out.find(" set plain=visible"), std::string::npos) << out;
  // "secret-9" has 8 characters. The length is all the log may tell of it, and the last check
  // makes sure the text itself appears nowhere.
  EXPECT_NE(out.find(" set active_token length 8"), std::string::npos) << out;
  EXPECT_NE(out.find(" set device_key length 8"), std::string::npos) << out;
  EXPECT_EQ(out.find("secret-9"), std::string::npos) << out;
}

}  // namespace
