/*
 * Turns a file into the ordered list of its chunk names, handing each chunk to the uploader on the
 * way. An unchanged file is answered from its cached names without being opened. A failed upload
 * comes back marked by fatalError, while open, read and size errors come back unmarked, so a
 * caller can tell them apart.
 */
#include "chunker.h"

#include <array>

#include "util/sha256.h"
#include "util/text.h"

namespace ombrix {

Error fatalError(const Error& inner) { return Error::chain(inner.message(), inner, std::make_shared<FatalError>()); }

bool compressible(std::string_view path) {
  static const std::array<std::string_view, 31> kCompressed = {
      ".zip", ".gz",  ".tgz",  ".bz2", ".xz",   ".zst", ".7z",  ".rar",  ".jpg",  ".jpeg", ".png",
      ".gif", ".webp", ".heic", ".mp3", ".mp4",  ".m4a", ".m4v", ".mov",  ".mkv",  ".avi",  ".webm",
      ".ogg", ".flac", ".docx", ".xlsx", ".pptx", ".jar", ".apk", ".dmg",  ".iso"};
  // Only the last extension of the last path component counts: "a.tar.gz" gives ".gz", and
  // "x.zip/notes" has none and is compressible.
  size_t start = path.find_last_of("/\\");
  std::string_view name = start == std::string_view::npos ? path : path.substr(start + 1);
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return true;
  std::string ext = toLower(name.substr(dot));
  for (std::string_view c : kCompressed) {
    if (ext == c) return false;
  }
  return true;
}

Result<std::vector<std::string>> fileChunks(const std::string& path, const FileInfo& info, const cached* old,
                                            Uploader& uploader, std::vector<char>& buffer) {
  if (old && old->Chunks && old->Size == info.size && old->MtimeNs == info.mtimeNs) return *old->Chunks;
  auto file = openForReading(path);
  if (!file) return fail(file.error());
  bool gzip = compressible(path);
  std::vector<std::string> names;
  int64_t total = 0;
  for (;;) {
    size_t n = 0;
    std::optional<Error> readError;
    // A read may return less than asked, so the buffer is filled before hashing: chunk borders
    // then depend only on the buffer's size, which must not be 0. With 4 MiB, a 10 MiB file gives
    // chunks of 4, 4 and 2.
    while (n < buffer.size()) {
      auto got = (*file)->read(buffer.data() + n, buffer.size() - n);
      if (!got) {
        readError = got.error();
        break;
      }
      if (*got == 0) break;
      n += *got;
    }
    if (n > 0) {
      std::string block(buffer.data(), n);
      // Named before the block is moved into the uploader.
      std::string name = shaHex(block);
      if (auto s = uploader.add(name, std::move(block), gzip); !s) return fail(fatalError(s.error()));
      names.push_back(std::move(name));
      total += static_cast<int64_t>(n);
    }
    if (readError) return fail(*readError);
    if (n < buffer.size()) break;  // the file has ended
  }
  if (total != info.size) {
    return fail("the file changed while it was read (" + std::to_string(info.size) + " bytes expected, " +
                std::to_string(total) + " read); it will be backed up next time");
  }
  return names;
}

}  // namespace ombrix
