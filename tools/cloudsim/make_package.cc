// SPDX-License-Identifier: MIT
#include "make_package.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "json_util.h"
#include "sim_keys.h"

namespace {

// The temporary stream closes at the end of its statement, before chmod runs. chmod sets the exact
// mode whatever the umask is, and fails if the file could not be created.
bool write_text(const std::string& path, const std::string& text, mode_t mode) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  return chmod(path.c_str(), mode) == 0;
}

// No shell is involved, so spaces in arguments need no quoting, and no PATH search is made, so
// argv[0] must be a path. True only when the child exits normally with status 0.
bool run(const std::vector<std::string>& argv) {
  std::vector<char*> v;
  for (const auto& a : argv) v.push_back(const_cast<char*>(a.c_str()));
  v.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    execv(v[0], v.data());
    // Reached only when execv fails. _exit keeps the child from flushing stdio buffers inherited
    // from the parent.
    _exit(127);
  }
  int st = 0;
  return pid > 0 && waitpid(pid, &st, 0) == pid && WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

}  // namespace

bool make_package(const std::string& out, const PackageSpec& spec) {
  namespace fs = std::filesystem;
  const std::string work = out + ".work";
  std::error_code ec;
  // Leftovers of an interrupted run would otherwise be packed too.
  fs::remove_all(work, ec);
  const std::string top = spec.in_subdir ? work + "/tmpCloudPkg" : work;
  fs::create_directories(top, ec);
  if (ec) return false;
  if (!spec.install_sh.empty() && !write_text(top + "/install.sh", spec.install_sh, 0755)) return false;
  for (const auto& [name, content] : spec.files)
    if (!write_text(top + "/" + name, content, 0644)) return false;
  if (spec.filler_bytes > 0) {
    std::ofstream f(top + "/filler.bin", std::ios::binary | std::ios::trunc);
    unsigned char buf[65536];
    // Written in blocks of at most 64 KiB: 150000 bytes go out as 65536, 65536 and 18928.
    for (uint64_t left = spec.filler_bytes; left > 0;) {
      size_t n = left < sizeof buf ? static_cast<size_t>(left) : sizeof buf;
      RAND_bytes(buf, static_cast<int>(n));
      f.write(reinterpret_cast<char*>(buf), static_cast<std::streamsize>(n));
      left -= n;
    }
  }
  bool ok = run({"/bin/tar", "-czf", out, "-C", work, "."});
  fs::remove_all(work, ec);
  return ok;
}

std::string package_signature(const std::string& path, const std::string& version, const std::string& key) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return "";
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_md5(), nullptr);
  unsigned char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) EVP_DigestUpdate(ctx, buf, n);
  bool bad = std::ferror(f) != 0;
  std::fclose(f);
  unsigned char md5[EVP_MAX_MD_SIZE];
  unsigned int md5_len = 0;
  EVP_DigestFinal_ex(ctx, md5, &md5_len);
  EVP_MD_CTX_free(ctx);
  if (bad) return "";
  return hmac_sha1_hex(key, hex_text(md5, md5_len) + version);
}

std::string read_package_key(const std::string& keys_file) {
  SimKeys keys;
  keys.load(keys_file);
  return keys.get("package_sign_key");
}

std::string installer_text(int stat_bytes, const std::string& message, bool in_subdir, const std::string& extra) {
  const std::string dir = in_subdir ? ".." : ".";
  std::ostringstream s;
  s << "#!/bin/sh\n" << extra << (extra.empty() || extra.back() == '\n' ? "" : "\n");
  // The number of x characters is the information, so printf adds no newline: stat_bytes 10 gives
  // a file of exactly 10 bytes.
  s << "printf '%s' '" << std::string(static_cast<size_t>(stat_bytes), 'x') << "' > " << dir << "/up_stat\n";
  s << "printf '%s\\n' '" << message << "' > " << dir << "/up_msg\n";
  return s.str();
}

std::string offer_json(const OfferSpec& o) {
  JsonPtr j = json_new_object();
  auto set = [&](const char* k, const std::string& v) {
    if (!v.empty()) json_set_string(j.get(), k, v);
  };
  set("to_version", o.to_version);
  set("version_name", o.version_name);
  set("link", o.link);
  set("signature", o.signature);
  set("rel_info", o.rel_info);
  set("cloudserver", o.cloudserver);
  json_set_string(j.get(), "size", std::to_string(o.size));
  json_set_string(j.get(), "force_upgrade", o.force_upgrade ? "true" : "false");
  return sim_json_text(j.get());
}
