#include "util/release.h"

namespace ombrix {

std::optional<std::array<int64_t, 3>> parseVersion(std::string_view text) {
  static constexpr size_t kLongest[3] = {4, 4, 6};
  std::array<int64_t, 3> numbers{};
  size_t at = 0;
  for (int i = 0; i < 3; ++i) {
    if (i > 0) {
      if (at >= text.size() || text[at] != '.') return std::nullopt;
      ++at;
    }
    size_t start = at;
    int64_t n = 0;
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) n = n * 10 + (text[at] - '0');
    if (at == start || at - start > kLongest[i]) return std::nullopt;
    numbers[i] = n;
  }
  if (at != text.size()) return std::nullopt;
  return numbers;
}

bool newerVersion(std::string_view a, std::string_view b) {
  auto va = parseVersion(a), vb = parseVersion(b);
  return va && vb && *va > *vb;
}

std::string releaseAssetName(std::string_view os, std::string_view arch) {
  std::string name = "ombrix-backup-" + std::string(os) + "-" + std::string(arch);
  return os == "windows" ? name + ".exe" : name;
}

std::string releaseStatement(std::string_view version, std::string_view asset, std::string_view sha256) {
  std::string s = "ombrix-backup-update v1\n";
  for (std::string_view line : {version, asset, sha256}) (s += line) += '\n';
  return s;
}

}  // namespace ombrix
