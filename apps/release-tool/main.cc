// ombrix-release: makes release keys and signs release files.
//
//   ombrix-release keygen --out KEY
//   ombrix-release sign --key KEY --version V [--asset NAME] FILE
#include <iostream>
#include <string>
#include <vector>

#include "release_tool.h"
#include "util/release.h"

namespace {

const char* const kUsage =
    "usage:\n"
    "  ombrix-release keygen --out KEY                             new private key; prints the public key\n"
    "  ombrix-release sign --key KEY --version V [--asset NAME] FILE\n"
    "      prints the release offer (NAME defaults to ombrix-backup-windows-amd64.exe)\n";

// The values of "--name value" pairs, and the arguments that are not flags.
struct Parsed {
  std::string out, key, version, asset = ombrix::releaseAssetName("windows", "amd64");
  std::vector<std::string> files;
};

bool parse(const std::vector<std::string>& args, Parsed& p) {
  for (size_t i = 1; i < args.size(); ++i) {
    std::string* target = args[i] == "--out"       ? &p.out
                          : args[i] == "--key"     ? &p.key
                          : args[i] == "--version" ? &p.version
                          : args[i] == "--asset"   ? &p.asset
                                                   : nullptr;
    if (!target) {
      if (args[i].starts_with("-")) return false;
      p.files.push_back(args[i]);
    } else if (++i < args.size()) {
      *target = args[i];
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  Parsed p;
  if (args.empty() || !parse(args, p)) {
    std::cerr << kUsage;
    return 2;
  }
  ombrix::Status s;
  if (args[0] == "keygen" && !p.out.empty() && p.files.empty()) {
    s = release::keygen(p.out, std::cout);
  } else if (args[0] == "sign" && !p.key.empty() && !p.version.empty() && p.files.size() == 1) {
    s = release::sign(p.key, p.version, p.asset, p.files[0], std::cout);
  } else {
    std::cerr << kUsage;
    return 2;
  }
  if (s) return 0;
  std::cerr << "error: " << s.error().message() << "\n";
  return 1;
}
