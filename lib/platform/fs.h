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

// Whether a file's data goes to the disk before its handle is closed: a
// file that will replace another one must be whole there before the rename.
enum class Flush { no, yes };

// Reads a regular file whole (a link at the path followed). A named pipe or
// a device in its place is "not a regular file", and never holds the read:
// the agent's own files are read this way.
Result<std::string> readFile(const std::string& path);
// Creates the file (or truncates it) and writes all bytes. `mode` gives the
// permission bits on POSIX and only the read-only attribute on Windows.
Status writeFile(const std::string& path, std::string_view data, int mode, Flush flush = Flush::no);
// Replaces the file at `path` whole through path + ".tmp" and a rename. On
// failure the file at `path` is as it was and the ".tmp" file is removed.
// The new data is on the disk before the rename and the rename before the
// return: after a power cut the path holds the old file or the new one,
// never a name without its data.
Status writeFileAtomic(const std::string& path, std::string_view data, int mode);
// Renames, replacing any file at `to` (a read-only one too). The rename is
// on the disk when it returns (POSIX flushes the folders, Windows writes
// through); the data of `from` is the caller's to flush before.
Status renameReplace(const std::string& from, const std::string& to);
// Keeps the file at `path` also as `keepAs` (replacing what is there) before
// `path` is replaced, durably: on POSIX as a second name (a hard link), so
// that `path` is never without a whole file; on Windows, where a running
// program's file can be renamed but neither replaced nor linked over, it
// moves there, and `path` is free until the rename that follows.
Status keepAside(const std::string& path, const std::string& keepAs);
// Puts the file's data and size on the disk (fsync, FlushFileBuffers).
Status flushFile(const std::string& path);
// Removes a file (a read-only one too).
Status removeFile(const std::string& path);
// Creates the folder and any missing parents; an existing folder is fine.
Status makeDirs(const std::string& path, int mode);
bool pathExists(const std::string& path);

// Creates the file only if nothing exists at the path (a SysError of kind
// `exists` otherwise) and writes the bytes. When they cannot all be written
// (a full disk), the file is removed again and the error returned.
Status createExclusive(const std::string& path, std::string_view data, int mode);

// A point in time as file systems keep it: whole seconds since 1970-01-01
// 00:00:00 UTC (the lower whole second for times before it) and the
// nanoseconds within that second, so that no date overflows.
struct FileTime {
  int64_t sec = 0;
  int32_t nsec = 0;  // 0 to 999,999,999
  // Nanoseconds since 1970, held at the limits of 64 bits for dates beyond
  // 1677 and 2262.
  int64_t nanos() const;
  bool operator==(const FileTime&) const = default;
};

// What a path is, without following a final symbolic link.
struct FileInfo {
  enum class Kind {
    file,     // a regular file (on Windows also one with a reparse point that keeps its data: deduplicated, synced)
    dir,      // a folder (on Windows also one with such a reparse point, a cloud folder say)
    symlink,  // a symbolic link (on Windows the symlink reparse point only)
    other,    // devices, pipes, sockets; on Windows junctions, mount points and reparse points of unknown kinds
  };
  Kind kind = Kind::other;
  int64_t size = 0;
  FileTime mtime;     // last change of the content
  FileTime ctime;     // last change of the content or the information (POSIX st_ctim, Windows ChangeTime)
  uint32_t mode = 0;  // permission bits; on Windows 0666/0444 (folders 0777/0555)
  // The item's identity: device and inode on POSIX, volume serial number
  // and file ID on Windows (128 bits where the file system gives them, as
  // ReFS does: `fileIdHigh` holds the upper half, 0 elsewhere). Two paths
  // with the same identity lead to the same item; all 0 when unknown.
  uint64_t device = 0;
  uint64_t fileId = 0;
  uint64_t fileIdHigh = 0;
  bool sameItemAs(const FileInfo& other) const {
    return device == other.device && fileId == other.fileId && fileIdHigh == other.fileIdHigh;
  }
  // Why the item is not to be backed up though it is there, a problem to
  // report (Windows: a file whose content is only in the cloud, a reparse
  // point of an unknown kind); empty for every other item.
  std::string problem;
};
Result<FileInfo> statPath(const std::string& path);
// What the path leads to, following links (and on Windows junctions).
Result<FileInfo> statTarget(const std::string& path);

// Whether an open goes through a symbolic link (or junction) at the path.
enum class FinalLink { refuse, follow };

// The entries of a folder, sorted by name in byte order, each with its
// information when the listing could read it cheaply (as statPath gives it),
// without opening the entries. On Windows a name that is not valid UTF-16
// (an unpaired surrogate) comes out as bytes that are not valid UTF-8, so it
// can be told apart from every valid name.
// When reading stops part way, `error` says why and `entries` holds what was
// read before.
struct DirEntry {
  std::string name;
  std::optional<FileInfo> info;
  bool isDir = false;  // what the listing itself says, also when `info` could not be read
};
struct DirListing {
  std::vector<DirEntry> entries;
  std::optional<Error> error;
};
// `expected` is the folder as its own listing entry showed it: when the
// folder opened is another one (a folder on the way was swapped for a link
// meanwhile), nothing is listed and the error says it changed. `link` says
// whether a link at the path itself is followed (only for a job's path).
// An `expected` without identity (fileId 0) is not checked.
DirListing listDir(const std::string& path, const FileInfo& expected, FinalLink link);

// A symbolic link's target exactly as stored.
Result<std::string> readLink(const std::string& path);

// Whether the path names its place without a current folder: "/..." on
// POSIX; a drive with its root ("C:\\...") or a network share on Windows.
bool isAbsolutePath(std::string_view path);

// The path made absolute against the current folder and cleaned (no "." or
// ".." elements, no doubled or trailing separators), in the platform's form.
Result<std::string> absolutePath(const std::string& path);

class ReadableFile {
 public:
  virtual ~ReadableFile() = default;
  // Reads up to n bytes; 0 at the end of the file.
  virtual Result<size_t> read(char* buf, size_t n) = 0;
  // The information of the open file itself, whatever happens to its path.
  virtual Result<FileInfo> info() = 0;
};
// Reads until `n` bytes are in `buf` or the file ends; the number read.
inline Result<size_t> readFully(ReadableFile& file, char* buf, size_t n) {
  size_t filled = 0;
  while (filled < n) {
    auto got = file.read(buf + filled, n - filled);
    if (!got) return fail(got.error());
    if (*got == 0) break;
    filled += *got;
  }
  return filled;
}
// Opens a regular file for reading without ever blocking on the open:
// anything that is not a regular file (a named pipe, a device) is refused
// with "not a regular file".
Result<std::unique_ptr<ReadableFile>> openForReading(const std::string& path, FinalLink link = FinalLink::refuse);

// Whether an open failed only because another program holds the file open
// without letting others read it (Windows: a sharing violation, as with a
// mail store or the registry's own files), which a reading through a
// snapshot of the volume does not meet. Never so on POSIX.
bool heldOpenElsewhere(const Error& openError);

// Reads a small file whole: a setting that anyone may have put in place by
// hand. Opened as openForReading opens it (a link at the path not followed,
// never blocked on a named pipe or device, only a regular file taken), and
// never more than `maxBytes` read: a larger file is "larger than N bytes".
Result<std::string> readSmallFile(const std::string& path, size_t maxBytes);

class WritableFile {
 public:
  virtual ~WritableFile() = default;
  virtual Status write(std::string_view data) = 0;
  // Moves on by n bytes that read back as zeros, leaving a hole where the
  // file system can keep one (the file is marked sparse on Windows).
  virtual Status skip(int64_t n) = 0;
  // Gives the file its final size (after a skip at the end) and its
  // permission bits (the low 9 on POSIX; only the read-only attribute, for
  // a mode without any write bit, on Windows) and modification time,
  // through the open handle, flushes it when asked, then closes it.
  virtual Status finish(int64_t size, uint32_t mode, int64_t mtimeSec, Flush flush) = 0;
  virtual Status close() = 0;
};
// Lets this process's new files be made where folders' permissions would
// keep it out, when it holds the right to (Windows: the restore privilege,
// which the service has), for the restores into the original places that
// the website asks for; nothing elsewhere. It lasts as long as the process.
void useRestorePrivilege();

// Creates a new file; fails when anything, a link included, is at the path.
Result<std::unique_ptr<WritableFile>> createNewFile(const std::string& path, int mode);

// A file that only grows: every write lands at its end, also when another
// handle wrote meanwhile (a log).
class AppendingFile {
 public:
  virtual ~AppendingFile() = default;
  virtual Status append(std::string_view data) = 0;
};
// Opens the file for appending, creating it with `mode` when missing.
Result<std::unique_ptr<AppendingFile>> openForAppend(const std::string& path, int mode);

// Marks an error about an item that is in the way of a folder: a link, a
// junction, a file.
class NotAFolder : public ErrorDetail {};

// A folder held open for writing into. Its children are looked at, made,
// created, renamed and removed relative to it, never through a path that
// someone could redirect meanwhile by putting a link in place of a folder
// on the way: POSIX works on the folder's descriptor (openat, mkdirat,
// renameat, never following a link); Windows holds every folder from the
// first one down open without delete sharing, so that none of them can be
// moved or replaced while it is held.
class Folder {
 public:
  virtual ~Folder() = default;
  virtual const std::string& path() const = 0;
  // The child folder `name`, made (0755) when it is missing and `make` is
  // set (`*made` says whether it was). Anything else at that name, a link
  // included, is an error with a NotAFolder detail; a name that reaches a
  // child listed under another one (a Windows short name) is an error too.
  virtual Result<std::shared_ptr<Folder>> child(const std::string& name, bool make, bool* made) = 0;
  // Whether `child`, opened through this folder as `name`, is still there
  // under that name: neither moved away nor replaced (by a link, say) since.
  // Always so on Windows, where a held folder can be neither.
  virtual Result<bool> stillHolds(const std::string& name, Folder& child) = 0;
  // The child's information, without following a link.
  virtual Result<FileInfo> childInfo(const std::string& name) = 0;
  // Creates a new file; fails when anything, a link included, has the name.
  virtual Result<std::unique_ptr<WritableFile>> createFile(const std::string& name, int mode) = 0;
  // Renames one child over another, replacing a file or link of that name,
  // but never one that the name reaches under another (a short name).
  virtual Status rename(const std::string& from, const std::string& to) = 0;
  // Renames one child to a name that must be free at that moment: when
  // anything has the name, a link included, it is left as it is and the
  // error has the kind SysError::Kind::exists. The test and the rename are
  // one step, so nothing that appears meanwhile is ever replaced.
  virtual Status renameNoReplace(const std::string& from, const std::string& to) = 0;
  virtual Status removeFile(const std::string& name) = 0;
  virtual Status removeDir(const std::string& name) = 0;
  // The folder's own permission bits (as WritableFile::finish gives them)
  // and times.
  virtual Status setMode(uint32_t mode) = 0;
  virtual Status setTimes(int64_t unixSec) = 0;
};
// Opens a folder that the user named; links on the way to it are followed.
Result<std::shared_ptr<Folder>> openFolder(const std::string& path);

// Removes an empty folder.
Status removeDir(const std::string& path);

// Whether no file system of the platform can hold a file of this name
// inside a folder (Windows: the characters < > : " | ? * and backslash, a
// colon naming an alternate data stream, and the control characters 1 to
// 31; device names such as CON and names ending in a dot or a blank are
// held, and written through paths that keep them as they are).
bool nameIsReserved(std::string_view name);
// Whether a name is longer than one name in a folder can be: 255 bytes on
// Linux (NAME_MAX of its file systems), 255 UTF-16 units on Windows.
bool nameTooLong(std::string_view name);

// The permission bits that a plain create gives a new file (0666) or
// folder (0777) here: under the process's umask on POSIX; on Windows, where
// only the read-only attribute follows from a mode, those bits as they are.
uint32_t plainCreateMode(bool folder);

// A path in the manifest's form: on Windows every backslash becomes "/";
// POSIX names keep their backslashes.
std::string manifestForm(std::string path);

// Where an absolute path that was backed up on this kind of system lies,
// from the manifest path `p` and its pieces (separators removed): Windows
// wants a drive first ("C:", then the rest joined with backslashes), POSIX
// a path that begins with "/". Anything else is "%q is not a Windows path"
// (or "Linux path").
Result<std::string> originalPlace(std::string_view p, const std::vector<std::string>& pieces);
// The root folder of such a path: its drive ("C:\") on Windows, "/" elsewhere.
std::string rootOf(std::string_view absolutePath);

// A key that is equal for two paths exactly when the file system takes them
// for the same place: Windows ignores letter case, POSIX does not.
std::string placeKey(std::string_view path);

}  // namespace ombrix
