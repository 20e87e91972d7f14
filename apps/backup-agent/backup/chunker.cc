#include "chunker.h"

#include <algorithm>
#include <array>
#include <memory>

#include "util/sha256.h"
#include "util/text.h"

namespace ombrix {

bool compressible(std::string_view path) {
  static const std::array<std::string_view, 31> kCompressed = {
      ".zip", ".gz",  ".tgz",  ".bz2", ".xz",   ".zst", ".7z",  ".rar",  ".jpg",  ".jpeg", ".png",
      ".gif", ".webp", ".heic", ".mp3", ".mp4",  ".m4a", ".m4v", ".mov",  ".mkv",  ".avi",  ".webm",
      ".ogg", ".flac", ".docx", ".xlsx", ".pptx", ".jar", ".apk", ".dmg",  ".iso"};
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

// A record of an older index holds 64-bit identities: those tell files
// apart where the file system's identities fit in 64 bits (NTFS, the
// Linux file systems: the upper half 0), and on ReFS they do not.
bool unchanged(const cached& old, const FileInfo& info) {
  return old.Chunks && old.Size == info.size && old.MtimeNs == info.mtime.nanos() && old.CtimeNs &&
         *old.CtimeNs == info.ctime.nanos() && old.FileID && *old.FileID == info.fileId &&
         old.FileIDHigh.value_or(0) == info.fileIdHigh;
}

namespace {

Error changedWhileRead(std::string detail) {
  return Error("the file changed while it was read" + detail, std::make_shared<ChangedWhileRead>());
}

// Reads into the buffer until `want` bytes are there or the file ends; the
// byte count. Reaching `left`, the bytes that the file's size says are
// still to come, ends it too: a small file takes one read, not a second one
// that finds the end (asking for a byte more than expected tells a file that
// grew meanwhile, as would its size afterwards).
Result<size_t> fill(ReadableFile& file, std::vector<char>& buffer, size_t want, int64_t left) {
  size_t n = 0;
  while (n < want) {
    auto got = file.read(buffer.data() + n, want - n);
    if (!got) return fail(got.error());
    if (*got == 0) break;
    n += *got;
    if (static_cast<int64_t>(n) == left) break;
  }
  return n;
}

}  // namespace

Result<OpenedFile> openListed(const std::string& path, const FileInfo& info, FinalLink link) {
  auto file = openForReading(path, link);
  if (!file) return fail(file.error());
  auto opened = (*file)->info();
  if (!opened) return fail(opened.error());
  // Another file than the one listed: a folder on the way was swapped for
  // a link, or the file replaced.
  if (!opened->sameItemAs(info)) return fail(changedWhileRead(""));
  return OpenedFile{std::move(*file), *opened};
}

Result<FileChunks> fileChunks(const std::string& path, const FileInfo& info, Uploader& uploader,
                              std::vector<char>& buffer, FinalLink link) {
  auto opened = openListed(path, info, link);
  if (!opened) return fail(opened.error());
  ReadableFile& file = *opened->file;
  const FileInfo& before = opened->info;
  bool gzip = compressible(path);
  FileChunks out{{}, before};
  int64_t total = 0;
  for (;;) {
    int64_t left = std::max<int64_t>(before.size - total, 0);
    auto want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buffer.size()), left + 1));
    auto n = fill(file, buffer, want, left);
    if (!n) return fail(n.error());
    if (*n > 0) {
      std::string block(buffer.data(), *n);
      std::string name = shaHex(block);
      if (auto s = uploader.add(name, std::move(block), gzip); !s) return fail(fatalError(s.error()));
      out.names.push_back(std::move(name));
      total += static_cast<int64_t>(*n);
    }
    if (*n < buffer.size()) break;  // the file has ended
  }
  auto after = file.info();
  if (!after) return fail(after.error());
  if (total != before.size) {
    return fail(changedWhileRead(" (" + std::to_string(before.size) + " bytes expected, " + std::to_string(total) +
                                 " read)"));
  }
  if (after->size != before.size || after->mtime != before.mtime || after->ctime != before.ctime) {
    return fail(changedWhileRead(""));
  }
  return out;
}

}  // namespace ombrix
