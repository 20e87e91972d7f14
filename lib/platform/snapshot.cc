/*
 * Translates paths between the live volumes and their snapshots by swapping prefixes. The
 * constructor sorts mount points longest first, and readPath takes the first match:
 * C:\mnt\data\a.txt goes to the volume mounted in C:\mnt\data\, not to C:\.
 */
#include "platform/snapshot.h"

#include <algorithm>

#include "platform/fs.h"

namespace ombrix {
namespace {

// Whether `path` begins with `prefix`, letter case ignored where the file
// system ignores it.
bool startsWithPlace(std::string_view path, std::string_view prefix) {
  return path.size() >= prefix.size() && placeKey(path.substr(0, prefix.size())) == placeKey(prefix);
}

}  // namespace

ReadPaths::ReadPaths(std::vector<Volume> volumes) : volumes_(std::move(volumes)) {
  std::stable_sort(volumes_.begin(), volumes_.end(),
                   [](const Volume& a, const Volume& b) { return a.mountPoint.size() > b.mountPoint.size(); });
}

std::string ReadPaths::readPath(const std::string& original) const {
  for (const Volume& v : volumes_) {
    if (startsWithPlace(original, v.mountPoint)) return v.device + original.substr(v.mountPoint.size());
    std::string_view bare = std::string_view(v.mountPoint).substr(0, v.mountPoint.size() - 1);
    if (original.size() == bare.size() && startsWithPlace(original, bare)) return v.device;
  }
  return original;
}

std::string ReadPaths::originalText(std::string text) const {
  for (const Volume& v : volumes_) {
    for (size_t at = 0; (at = text.find(v.device, at)) != std::string::npos; at += v.mountPoint.size()) {
      text.replace(at, v.device.size(), v.mountPoint);
    }
  }
  return text;
}

}  // namespace ombrix
