// SPDX-License-Identifier: MIT
// The install script under both tool sets an appliance may have: GNU's (dash, coreutils, GNU tar)
// and BusyBox's (ash and its applets, nothing else on PATH). Good packages install under both;
// hostile ones (members named through "../" or absolutely, through a link unpacked first, result
// files or tmpCloudPkg brought along as links) change nothing outside the work directory.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>

#include "peers.h"
#include "vantord/core/child_process.h"
#include "vantord/test_support.h"
#include "vantord/upgrade/install_script.h"

namespace {

namespace fs = std::filesystem;

// One member of a hand-made archive: type '0' file, '2' symbolic link, '1' hard link, '5' directory.
struct Member {
  char type;
  std::string name;
  std::string data;  // file content, or the link target
  // Permission bits for the header; directories and installers in the tests pass 0755.
  int mode = 0644;
};

// Fills a header field with width - 1 zero-padded octal digits and a closing NUL: 0644 in a field
// of 8 becomes "0000644". A value with more digits would lose its last ones.
void octal(char* field, size_t width, unsigned long value) {
  std::snprintf(field, width, "%0*lo", static_cast<int>(width - 1), value);
}

// Writes `members` as a ustar archive and compresses it with gzip into `out`. Names and targets
// go in as they are: no tar program would write most of these.
bool write_tgz(const std::string& out, const std::vector<Member>& members) {
  std::string tar;
  for (const auto& m : members) {
    char h[512] = {};
    // The name field holds 100 bytes and needs no NUL when full. A longer name would be cut
    // without an error, so absolute names under the temporary root have to fit.
    std::strncpy(h, m.name.c_str(), 100);
    octal(h + 100, 8, static_cast<unsigned long>(m.mode));
    octal(h + 108, 8, 0);
    octal(h + 116, 8, 0);
    // Only files carry data. A size on a link or directory would make the reader skip blocks that
    // are not there.
    const size_t size = m.type == '0' ? m.data.size() : 0;
    octal(h + 124, 12, size);
    octal(h + 136, 12, 1700000000);
    h[156] = m.type;
    if (m.type == '1' || m.type == '2') std::strncpy(h + 157, m.data.c_str(), 100);
    // Six bytes take the NUL along; with the version "00" after it, this marks the header as POSIX
    // ustar.
    std::memcpy(h + 257, "ustar", 6);
    std::memcpy(h + 263, "00", 2);
    // The checksum is defined with its own field read as eight spaces, so this comes after the
    // other fields are set and before the sum.
    std::memset(h + 148, ' ', 8);
    unsigned sum = 0;
    for (unsigned char c : h) sum += c;
    // Six digits and a NUL overwrite seven bytes and leave the last space. The largest possible
    // sum, 512 * 255 = 130560, is 377000 in octal and still fits.
    std::snprintf(h + 148, 8, "%06o", sum);
    tar.append(h, 512);
    if (size > 0) {
      tar += m.data;
      // Pads the data to a whole block: 600 bytes need 424 more, and the outer remainder turns a
      // full 512 into 0 when the size is already a multiple.
      tar.append((512 - size % 512) % 512, '\0');
    }
  }
  // Two zero blocks end a tar archive.
  tar.append(1024, '\0');
  const std::string plain = out + ".tar";
  write_file(plain, tar);
  // gzip replaces the plain file with one ending in .gz, which is then renamed to the wanted name.
  // The -n option keeps file name and time out of the header.
  return run_program({"/bin/gzip", "-nf", plain}) && rename((plain + ".gz").c_str(), out.c_str()) == 0;
}

// Returns the first executable candidate, or "" when there is none, which SetUp turns into a
// failure.
std::string find_busybox() {
  for (const char* p : {"/bin/busybox", "/usr/bin/busybox", "/sbin/busybox"})
    if (access(p, X_OK) == 0) return p;
  return "";
}

// A tool set: the shell that runs the script and the PATH it runs with.
struct Tools {
  const char* name;
  std::string shell;
  std::string path;
};

// Runs `shell script args...` with only PATH in the environment; the exit status or -1.
int run_script(const Tools& tools, const std::string& script, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {tools.shell, script};
  argv.insert(argv.end(), args.begin(), args.end());
  pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> v;
    for (auto& a : argv) v.push_back(a.data());
    v.push_back(nullptr);
    std::string env_path = "PATH=" + tools.path;
    // The test's own environment is not passed on, so the tools the script finds by name depend on
    // this PATH alone.
    char* envp[] = {env_path.data(), nullptr};
    execve(v[0], v.data(), envp);
    // Reached only if execve failed. _exit leaves without running the exit handlers or flushing
    // the buffers copied from the test process.
    _exit(127);
  }
  int st = 0;
  if (pid < 0 || waitpid(pid, &st, 0) != pid) return -1;
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// Every entry below `top` except the subtrees in `skip`: its type, mode and content (link target).
std::map<std::string, std::string> snapshot(const std::string& top, const std::vector<std::string>& skip) {
  std::map<std::string, std::string> seen;
  for (auto it = fs::recursive_directory_iterator(top); it != fs::recursive_directory_iterator(); ++it) {
    const std::string p = it->path().string();
    bool skipped = false;
    for (const auto& s : skip) skipped = skipped || p == s;
    if (skipped) {
      // Without this, the next increment would still descend into the skipped directory.
      it.disable_recursion_pending();
      continue;
    }
    struct stat st;
    // lstat, so that a link is recorded as a link and not as what it points to. The mode number
    // holds both file type and permissions; owner and times are not compared.
    if (lstat(p.c_str(), &st) != 0) continue;
    std::string v = std::to_string(st.st_mode);
    if (S_ISLNK(st.st_mode))
      v += " -> " + fs::read_symlink(p).string();
    else if (S_ISREG(st.st_mode))
      v += " " + read_file(p);
    seen[p] = v;
  }
  return seen;
}

class InstallTools : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string bb = find_busybox();
    ASSERT_FALSE(bb.empty()) << "busybox (busybox-static) is not installed";
    // A directory of applet links: BusyBox's tools and nothing else.
    const std::string bin = root_.at("/bb");
    make_dirs(bin);
    std::string list;
    ASSERT_EQ(run_capture(bb, {"--list"}, &list, 1 << 16, 10000), 0);
    for (size_t at = 0, nl; at < list.size(); at = nl + 1) {
      nl = list.find('\n', at);
      // A last line without a newline runs to the end of the list, and nl + 1 then ends the loop.
      if (nl == std::string::npos) nl = list.size();
      const std::string applet = list.substr(at, nl - at);
      if (applet.empty()) continue;
      // BusyBox picks the applet from the name it is called by, so one link per applet gives a
      // full tool directory.
      ASSERT_EQ(symlink(bb.c_str(), (bin + "/" + applet).c_str()), 0) << applet;
    }
    tool_sets_ = {{"gnu", "/bin/sh", "/usr/sbin:/usr/bin:/sbin:/bin"}, {"busybox", bin + "/sh", bin}};
    script_ = root_.at("/var/run/cloud_install.sh");
    root_.write("/var/run/cloud_install.sh", install_script_text(root_.path()), 0755);
    make_dirs(root_.at("/tmp/dl_cloud"));
  }

  // Installs `members` under `tools`; the archive's path. Afterwards, `up` is the work directory.
  std::string install(const Tools& tools, const std::vector<Member>& members) {
    const std::string pkg = root_.at("/tmp/dl_cloud/pkg.tgz");
    EXPECT_TRUE(write_tgz(pkg, members));
    EXPECT_EQ(run_script(tools, script_, {pkg}), 0) << tools.name;
    return pkg;
  }
  std::string up(const std::string& rel) const { return root_.at("/tmp/up_cloud" + rel); }
  // ROOT/var/bin/cloud_web.tar.gz (or .bz2 for `form` "bz2") with the cloud's web pages.
  void write_web_tarball(const std::string& form) const {
    fs::remove_all(root_.at("/var/bin"));
    make_dirs(root_.at("/var/bin"));
    const std::string tar = root_.at("/var/bin/cloud_web.tar");
    ASSERT_TRUE(write_tgz(tar + ".gz", {{'5', "web/", "", 0755},
                                        {'5', "web/cloud/", "", 0755},
                                        {'0', "web/cloud/index.htm", "cloud index"},
                                        {'0', "web/cloud/load_r.kx50.js", "kx50 variant"}}));
    if (form == "bz2") {
      ASSERT_TRUE(run_program({"/bin/gzip", "-d", tar + ".gz"}));
      ASSERT_TRUE(run_program({"/bin/bzip2", tar}));
    }
  }

  TempRoot root_;
  std::vector<Tools> tool_sets_;
  std::string script_;
};

const char kInstaller[] = "#!/bin/sh\nprintf 0123456789 > up_stat\necho installed > up_msg\n";
// Runs inside its own subdirectory, so it leaves its result one level up, and cat payload works
// only if that is the current directory.
const char kSubdirInstaller[] = "#!/bin/sh\nprintf 0123456789 > ../up_stat\ncat payload > ../seen\n";

// Covers the three package shapes in turn: installer at the top, installer in tmpCloudPkg, and no
// installer. They share one work directory, so each run also has to clear what the one before
// left.
TEST_F(InstallTools, GoodPackagesInstallUnderBothToolSets) {
  for (const auto& tools : tool_sets_) {
    const std::string pkg = install(tools, {{'5', "bin/", "", 0755},
                                            {'0', "bin/tool", "tool", 0755},
                                            {'2', "bin/tool.link", "tool"},
                                            {'0', "install.sh", kInstaller, 0755}});
    EXPECT_EQ(read_file(up("/up_stat")), "0123456789") << tools.name;
    // Read through the link, so harmless relative links inside a package have to survive
    // unpacking.
    EXPECT_EQ(read_file(up("/bin/tool.link")), "tool") << tools.name;
    EXPECT_FALSE(file_exists(pkg)) << tools.name << ": the script deletes the package";
    struct stat st;
    ASSERT_EQ(lstat(up("").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u) << tools.name;

    install(tools, {{'5', "tmpCloudPkg/", "", 0755},
                    {'0', "tmpCloudPkg/install.sh", kSubdirInstaller, 0755},
                    {'0', "tmpCloudPkg/payload", "from the subdirectory"}});
    EXPECT_EQ(read_file(up("/up_stat")), "0123456789") << tools.name;
    EXPECT_EQ(read_file(up("/seen")), "from the subdirectory") << tools.name;
    EXPECT_FALSE(file_exists(up("/tmpCloudPkg"))) << tools.name;

    install(tools, {{'0', "readme", "no installer"}});
    // The script's mark for a failed unpacking: a single byte, so its size matches neither ten nor
    // two.
    EXPECT_EQ(read_file(up("/up_stat")), "*") << tools.name;
    EXPECT_EQ(read_file(up("/up_msg")), "upcompress " + root_.at("/tmp/dl_cloud/pkg.tgz") + " fail\n") << tools.name;
  }
}

// Each package aims at /out, two levels above the work directory: "../../out/dotdot" seen from
// /tmp/up_cloud is /out/dotdot. The tree is recorded before and after, and a file added, changed
// or removed outside the two skipped directories makes the maps differ.
TEST_F(InstallTools, HostilePackagesWriteNothingOutsideTheWorkDirectory) {
  const std::string out = root_.at("/out");  // what the packages aim at
  const struct {
    const char* what;
    std::vector<Member> members;
    // "*" where no installer may run, ten digits where the package brings its own installer. In
    // the row with up_stat as a link, the digits must land in a new file while victim keeps its
    // text.
    const char* up_stat;  // the result file afterwards
  } cases[] = {
      {"name with ../", {{'0', "../../out/dotdot", "x"}, {'0', "a/../../../out/mid", "x"}}, "*"},
      {"absolute name", {{'0', out + "/abs", "x"}}, "*"},
      {"through an absolute link", {{'2', "l", out}, {'0', "l/vialink", "x"}}, "*"},
      {"through a relative link", {{'2', "l", "../../out"}, {'0', "l/vialink", "x"}}, "*"},
      {"through a chain of links", {{'2', "a", "."}, {'2', "b", "a/../../../out"}, {'0', "b/chain", "x"}}, "*"},
      {"link, then a directory of that name", {{'2', "d", out}, {'5', "d/", "", 0755}, {'0', "d/viadir", "x"}}, "*"},
      {"hard link, then a file of that name", {{'1', "h", out + "/victim"}, {'0', "h", "overwritten"}}, "*"},
      {"relative hard link, then a file", {{'1', "h", "../../out/victim"}, {'0', "h", "overwritten"}}, "*"},
      {"up_stat a hard link to an outside file", {{'1', "up_stat", out + "/victim"}}, "*"},
      {"up_msg a link to an outside file", {{'2', "up_msg", out + "/victim"}}, "*"},
      {"up_stat a link beside an installer",
       {{'2', "up_stat", "../../out/victim"}, {'0', "install.sh", kInstaller, 0755}},
       "0123456789"},
      {"tmpCloudPkg a link to an outside installer", {{'2', "tmpCloudPkg", out + "/pkg"}}, "*"},
      {"\".\" member world-writable", {{'5', "./", "", 0777}, {'0', "install.sh", kInstaller, 0755}}, "0123456789"},
  };
  for (const auto& tools : tool_sets_) {
    for (const auto& c : cases) {
      // Rebuilt for each row, so damage done by one package is not taken as the starting state of
      // the next.
      fs::remove_all(out);
      root_.write("/out/victim", "victim");
      // An installer outside that would leave its result beside it, in out/.
      root_.write("/out/pkg/install.sh", "#!/bin/sh\nprintf 0123456789 > ../up_stat\n", 0755);
      // The work directory is meant to change, and the package in dl_cloud is written and deleted
      // during the run.
      const auto before = snapshot(root_.path(), {up(""), root_.at("/tmp/dl_cloud")});
      install(tools, c.members);
      EXPECT_EQ(snapshot(root_.path(), {up(""), root_.at("/tmp/dl_cloud")}), before) << tools.name << ": " << c.what;
      EXPECT_EQ(read_file(up("/up_stat")), c.up_stat) << tools.name << ": " << c.what;
      struct stat st;
      ASSERT_EQ(lstat(up("").c_str(), &st), 0);
      EXPECT_TRUE(S_ISDIR(st.st_mode)) << tools.name << ": " << c.what;
      // A "./" member of mode 0777 must not loosen the directory, since the daemon accepts results
      // only from one of mode 0700.
      EXPECT_EQ(st.st_mode & 07777, 0700u) << tools.name << ": " << c.what;
    }
  }
}

// On a small /tmp (RAM on the appliance): a package whose members do not fit where they are
// unpacked, or that tar cannot unpack whole, is refused before its installer runs, leaves nothing
// of itself behind and says why; one that fits installs, and so does any on a file system of no
// stated size (ramfs, as an initramfs may give /tmp).
TEST_F(InstallTools, PackageThatCannotBeUnpackedWholeIsRefused) {
  VT_REQUIRE_MOUNTNS();
  const std::string big3m(3 << 20, '\0');
  std::vector<Member> many_files = {{'0', "install.sh", kInstaller, 0755}};
  for (int i = 0; i < 80; ++i) many_files.push_back({'0', "f" + std::to_string(i), ""});
  const char* small = "size=1m,nr_inodes=64";
  const struct {
    const char* what;
    const char* type;
    const char* options;
    std::vector<Member> members;
    const char* up_msg;  // "" when the installer runs
  } cases[] = {
      {"3 MiB that pack to 3 KiB",
       "tmpfs",
       small,
       {{'0', "install.sh", kInstaller, 0755}, {'0', "big", big3m}},
       "no memory to unpack "},
      {"more files than the file system holds", "tmpfs", small, many_files, "upcompress "},
      {"a member tar cannot unpack",
       "tmpfs",
       small,
       {{'0', "f", "x"}, {'0', "f/g", "y"}, {'0', "install.sh", kInstaller, 0755}},
       "upcompress "},
      {"600 KiB that fit",
       "tmpfs",
       small,
       {{'0', "install.sh", kInstaller, 0755}, {'0', "big", std::string(600 << 10, '\0')}},
       ""},
      {"3 MiB on a ramfs", "ramfs", "", {{'0', "install.sh", kInstaller, 0755}, {'0', "big", big3m}}, ""},
  };
  for (const auto& tools : tool_sets_) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(tools.name) + ": " + c.what);
      // Made outside the small file system, which could not hold the plain archive.
      ASSERT_TRUE(write_tgz(root_.at("/pkg.tgz"), c.members));
      const MemoryMount tmp(root_.at("/tmp"), c.options, c.type);
      ASSERT_TRUE(tmp.mounted());
      make_dirs(root_.at("/tmp/dl_cloud"));
      const std::string pkg = root_.at("/tmp/dl_cloud/pkg.tgz");
      fs::copy_file(root_.at("/pkg.tgz"), pkg);
      EXPECT_EQ(run_script(tools, script_, {pkg}), 0);
      EXPECT_FALSE(file_exists(pkg));
      if (*c.up_msg == '\0') {
        EXPECT_EQ(read_file(up("/up_stat")), "0123456789");
        EXPECT_EQ(read_file(up("/big")), c.members[1].data);
        continue;
      }
      EXPECT_EQ(read_file(up("/up_stat")), "*") << "the installer did not run";
      EXPECT_EQ(read_file(up("/up_msg")).rfind(c.up_msg + pkg, 0), 0u) << read_file(up("/up_msg"));
      std::vector<std::string> left;
      for (const auto& e : fs::directory_iterator(up(""))) left.push_back(e.path().filename().string());
      std::sort(left.begin(), left.end());
      EXPECT_EQ(left, (std::vector<std::string>{"up_msg", "up_stat"})) << "nothing of the package is kept";
    }
  }
}

TEST_F(InstallTools, WebPagesUnpackUnderBothToolSets) {
  for (const auto& tools : tool_sets_) {
    for (const char* form : {"gz", "bz2"}) {
      fs::remove_all(root_.at("/tmp/web"));
      write_web_tarball(form);
      root_.write("/tmp/web/index.htm", "plain index with login_web.htm once\n");
      root_.write("/tmp/web/js/load_r.js", "static/web/kx50 x");
      EXPECT_EQ(run_script(tools, script_, {"untar_web"}), 0);
      EXPECT_EQ(read_file(root_.at("/tmp/web/index.htm")), "cloud index") << tools.name << " " << form;
      EXPECT_EQ(read_file(root_.at("/tmp/web/js/load_r.js")), "kx50 variant") << tools.name << " " << form;
      EXPECT_FALSE(file_exists(root_.at("/tmp/cloud_web.tar"))) << tools.name << " " << form;
    }
  }
}

// /tmp is anyone's: a web directory planted there by another user (a link to elsewhere, or a
// directory of theirs with a link inside) and a link at a name the bzip2 form once used are not
// written through; a missing web directory is made and filled.
TEST_F(InstallTools, WebPagesNotWrittenThroughPlantedLinks) {
  if (geteuid() != 0) GTEST_SKIP() << "planting another user's links needs root";
  ASSERT_EQ(chmod(root_.at("/tmp").c_str(), 01777), 0);
  constexpr uid_t kNobody = 65534;
  const std::string secret = root_.at("/secret/index.htm");
  auto plant = [&](const std::string& rel, const std::string& target) {
    ASSERT_EQ(symlink(target.c_str(), root_.at(rel).c_str()), 0);
    ASSERT_EQ(lchown(root_.at(rel).c_str(), kNobody, kNobody), 0);
  };
  const struct {
    const char* what;
    const char* form;
    std::function<void()> setup;
  } cases[] = {
      {"web directory a link of nobody", "gz", [&] { plant("/tmp/web", root_.at("/secret")); }},
      {"web directory of nobody with a link inside", "gz",
       [&] {
         make_dirs(root_.at("/tmp/web"));
         ASSERT_EQ(chown(root_.at("/tmp/web").c_str(), kNobody, kNobody), 0);
         plant("/tmp/web/index.htm", secret);
       }},
      {"link at the bzip2 work file", "bz2", [&] { plant("/tmp/cloud_web.tar.bz2", secret); }},
  };
  for (const auto& tools : tool_sets_) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(tools.name) + ": " + c.what);
      fs::remove_all(root_.at("/tmp/web"));
      fs::remove(root_.at("/tmp/cloud_web.tar.bz2"));
      root_.write("/secret/index.htm", "plain index with login_web.htm once\n", 0600);
      write_web_tarball(c.form);
      c.setup();
      run_script(tools, script_, {"untar_web"});
      EXPECT_EQ(read_file(secret), "plain index with login_web.htm once\n");
      EXPECT_FALSE(file_exists(root_.at("/secret/cloud/index.htm")));
    }
  }
  // Without a web directory the pages still arrive, in one of this user's own.
  fs::remove_all(root_.at("/tmp/web"));
  write_web_tarball("bz2");
  EXPECT_EQ(run_script(tool_sets_[1], script_, {"untar_web"}), 0);
  EXPECT_EQ(read_file(root_.at("/tmp/web/cloud/index.htm")), "cloud index");
}

}  // namespace
