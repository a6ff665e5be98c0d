// SPDX-License-Identifier: MIT
// Signed plug-in packages for the tests and the demo: a gzip tar archive holding install.sh at
// its top (or in tmpCloudPkg/), and the cloud's offer for it with the package signature made
// under the package signing key of the key file.
#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

struct PackageSpec {
  std::string install_sh;                                  // the installer's text; empty: none
  bool in_subdir = false;                                  // install.sh inside tmpCloudPkg/
  std::vector<std::pair<std::string, std::string>> files;  // further files: name, content
  uint64_t filler_bytes = 0;                               // a file of incompressible bytes
};

// Builds the archive at `out` (a work directory beside it is made and removed). False on failure.
bool make_package(const std::string& out, const PackageSpec& spec);

// The package signature: HMAC-SHA1 under `key` over the lowercase hex MD5 of the file followed
// by `version`, as 40 lowercase hex digits; "" when the file cannot be read.
std::string package_signature(const std::string& path, const std::string& version, const std::string& key);

// The value of package_sign_key in section [Keys] of a key file ("" when absent).
std::string read_package_key(const std::string& keys_file);

// An installer that leaves an up_stat of `stat_bytes` bytes and `message` as up_msg in the
// work directory it is started in (its parent for the tmpCloudPkg form), after `extra`.
std::string installer_text(int stat_bytes, const std::string& message, bool in_subdir, const std::string& extra = "");

// The "data" object of an offer, as JSON text.
struct OfferSpec {
  std::string to_version, version_name, link, signature, rel_info, cloudserver;
  int64_t size = 0;
  bool force_upgrade = false;
};
std::string offer_json(const OfferSpec& o);
