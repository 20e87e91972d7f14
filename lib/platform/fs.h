// The file system as the agent uses it. Paths are UTF-8 in the machine's
// own form; on Windows they may be longer than 260 characters. Failures are
// errors carrying a SysError, so callers can tell "not found" and "access
// denied" apart without reading texts.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace ombrix {

#if defined(_WIN32)
inline constexpr char kPathSeparator = '\\';
#else
inline constexpr char kPathSeparator = '/';
#endif

// Joins two path pieces with the platform's separator and cleans the result.
std::string joinPath(std::string_view a, std::string_view b);

Result<std::string> readFile(const std::string& path);
// Creates the file (or truncates it) and writes all bytes. `mode` gives the
// permission bits on POSIX and only the read-only attribute on Windows.
Status writeFile(const std::string& path, std::string_view data, int mode);
// Replaces the file at `path` whole through path + ".tmp" and a rename.
Status writeFileAtomic(const std::string& path, std::string_view data, int mode);
// Renames, replacing any file at `to`.
Status renameReplace(const std::string& from, const std::string& to);
Status removeFile(const std::string& path);
// Creates the folder and any missing parents; an existing folder is fine.
Status makeDirs(const std::string& path, int mode);
bool pathExists(const std::string& path);

// Creates the file only if nothing exists at the path (a SysError of kind
// `exists` otherwise) and writes the bytes.
Status createExclusive(const std::string& path, std::string_view data, int mode);

// What a path is, without following a final symbolic link.
struct FileInfo {
  enum class Kind {
    file,     // a regular file (on Windows also a deduplicated file)
    dir,
    symlink,  // a symbolic link (on Windows the symlink reparse point only)
    other,    // devices, pipes, sockets; on Windows junctions and other reparse points
  };
  Kind kind = Kind::other;
  int64_t size = 0;
  int64_t mtimeNs = 0;  // nanoseconds since 1970-01-01 00:00:00 UTC
  uint32_t mode = 0;    // permission bits; on Windows 0666/0444 (folders 0777/0555)
};
Result<FileInfo> statPath(const std::string& path);

// The entries of a folder, sorted by name in byte order, each with its
// information when the listing could read it cheaply (as statPath gives it).
// When reading stops part way, `error` says why and `entries` holds what was
// read before.
struct DirEntry {
  std::string name;
  std::optional<FileInfo> info;
};
struct DirListing {
  std::vector<DirEntry> entries;
  std::optional<Error> error;
};
DirListing listDir(const std::string& path);

// A symbolic link's target exactly as stored.
Result<std::string> readLink(const std::string& path);

// The path made absolute against the current folder and cleaned (no "." or
// ".." elements, no doubled or trailing separators), in the platform's form.
Result<std::string> absolutePath(const std::string& path);

class ReadableFile {
 public:
  virtual ~ReadableFile() = default;
  // Reads up to n bytes; 0 at the end of the file.
  virtual Result<size_t> read(char* buf, size_t n) = 0;
};
Result<std::unique_ptr<ReadableFile>> openForReading(const std::string& path);

class WritableFile {
 public:
  virtual ~WritableFile() = default;
  virtual Status write(std::string_view data) = 0;
  virtual Status close() = 0;
};
// Creates a new file; fails when anything, a link included, is at the path.
Result<std::unique_ptr<WritableFile>> createNewFile(const std::string& path, int mode);

// Sets the access and modification times of the item itself (a final link
// is not followed).
Status setFileTimes(const std::string& path, int64_t unixSec);

// Whether the platform cannot hold a file of this name inside a folder, or
// would take it for something else (Windows: device names such as CON or
// LPT1, names ending in a dot or a blank).
bool nameIsReserved(std::string_view name);

}  // namespace ombrix
