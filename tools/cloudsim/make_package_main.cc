// SPDX-License-Identifier: MIT
// make_package: builds a signed plug-in package and prints the cloud's offer for it.
//   make_package --out FILE --keys KEYFILE --version V --link URL [--installer FILE]
//                [--subdir] [--filler BYTES] [--force]
// Without --installer the package gets an installer that reports success. The offer ("data" of
// the upgrade reply) goes to standard output as one JSON line.
#include <getopt.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "make_package.h"

int main(int argc, char** argv) {
  std::string out, keys, version, link, installer;
  PackageSpec spec;
  OfferSpec offer;
  static const struct option opts[] = {{"out", required_argument, nullptr, 'o'},
                                       {"keys", required_argument, nullptr, 'k'},
                                       {"version", required_argument, nullptr, 'v'},
                                       {"link", required_argument, nullptr, 'l'},
                                       {"installer", required_argument, nullptr, 'i'},
                                       {"subdir", no_argument, nullptr, 's'},
                                       {"filler", required_argument, nullptr, 'f'},
                                       {"force", no_argument, nullptr, 'F'},
                                       {nullptr, 0, nullptr, 0}};
  for (int c; (c = getopt_long(argc, argv, "", opts, nullptr)) != -1;) {
    switch (c) {
      case 'o':
        out = optarg;
        break;
      case 'k':
        keys = optarg;
        break;
      case 'v':
        version = optarg;
        break;
      case 'l':
        link = optarg;
        break;
      case 'i':
        installer = optarg;
        break;
      case 's':
        spec.in_subdir = true;
        break;
      case 'f':
        spec.filler_bytes = std::strtoull(optarg, nullptr, 10);
        break;
      case 'F':
        offer.force_upgrade = true;
        break;
      default:
        return 2;
    }
  }
  if (out.empty() || keys.empty() || version.empty() || link.empty()) {
    std::fprintf(stderr,
                 "usage: make_package --out FILE --keys KEYFILE --version V --link URL [--installer FILE] "
                 "[--subdir] [--filler BYTES] [--force]\n");
    return 2;
  }
  if (installer.empty()) {
    spec.install_sh = installer_text(10, "ok", spec.in_subdir);
  } else {
    std::ifstream in(installer);
    std::stringstream ss;
    ss << in.rdbuf();
    spec.install_sh = ss.str();
  }
  const std::string key = read_package_key(keys);
  if (key.empty() || !make_package(out, spec)) {
    std::fprintf(stderr, "make_package: cannot build %s\n", out.c_str());
    return 1;
  }
  struct stat st;
  stat(out.c_str(), &st);
  offer.to_version = version;
  offer.version_name = out.substr(out.rfind('/') + 1);
  offer.link = link;
  offer.size = st.st_size;
  offer.signature = package_signature(out, version, key);
  std::printf("%s\n", offer_json(offer).c_str());
  return 0;
}
