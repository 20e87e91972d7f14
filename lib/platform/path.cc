// Path joining, atomic replacement and small-file reads, shared by every
// platform.
#include "platform/fs.h"

#include <cstdint>

namespace ombrix {

int64_t FileTime::nanos() const {
  constexpr int64_t kBillion = 1000000000;
  if (sec > INT64_MAX / kBillion - 1) return INT64_MAX;
  if (sec < INT64_MIN / kBillion + 1) return INT64_MIN;
  return sec * kBillion + nsec;
}

std::string joinPath(std::string_view a, std::string_view b) {
  std::string out(a);
  if (!out.empty() && out.back() != '/' && out.back() != kPathSeparator) out += kPathSeparator;
  out += b;
  // Fold doubled separators (keeping a leading pair, which names a network
  // share on Windows) and drop a trailing one.
  std::string clean;
  for (size_t i = 0; i < out.size(); ++i) {
    bool sep = out[i] == kPathSeparator;
    if (sep && i > 1 && !clean.empty() && clean.back() == kPathSeparator) continue;
    clean += out[i];
  }
  while (clean.size() > 1 && clean.back() == kPathSeparator && clean[clean.size() - 2] != ':') clean.pop_back();
  return clean;
}

Status writeFileAtomic(const std::string& path, std::string_view data, int mode) {
  std::string tmp = path + ".tmp";
  Status s = writeFile(tmp, data, mode, Flush::yes);
  if (s) s = renameReplace(tmp, path);
  // A full disk leaves no half-written file behind, nor a whole one that
  // could not take its place.
  if (!s) (void)removeFile(tmp);
  return s;
}

Result<std::string> readSmallFile(const std::string& path, size_t maxBytes) {
  auto tooLarge = [&] { return fail("read " + path + ": larger than " + std::to_string(maxBytes) + " bytes"); };
  auto file = openForReading(path, FinalLink::refuse);
  if (!file) return fail(file.error());
  auto info = (*file)->info();
  if (!info) return fail(info.error());
  if (static_cast<uint64_t>(info->size) > maxBytes) return tooLarge();
  // One byte more than allowed, to tell a file that grew since from one
  // that fits.
  std::string data(maxBytes + 1, '\0');
  auto got = readFully(**file, data.data(), data.size());
  if (!got) return fail(got.error());
  if (*got > maxBytes) return tooLarge();
  data.resize(*got);
  return data;
}

}  // namespace ombrix
