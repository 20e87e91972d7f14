// The file system on POSIX systems.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>  // renameat2

#include "platform/fs.h"
#include "platform/sys_error.h"
#include "util/text.h"

namespace ombrix {

Result<std::string> readFile(const std::string& path) {
  auto file = openForReading(path, FinalLink::follow);
  if (!file) return fail(file.error());
  std::string data;
  char buf[65536];
  for (;;) {
    auto n = (*file)->read(buf, sizeof buf);
    if (!n) return fail(n.error());
    if (*n == 0) break;
    data.append(buf, *n);
  }
  return data;
}

namespace {

Status writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errnoError("write", path, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// 0 or the errno value of the flush.
int fsyncError(int fd) {
  int err = 0;
  do {
    err = ::fsync(fd) == 0 ? 0 : errno;
  } while (err == EINTR);
  return err;
}

Status flushDescriptor(int fd, const std::string& path) {
  if (int err = fsyncError(fd); err != 0) return fail(errnoError("flush", path, err));
  return {};
}

}  // namespace

Status writeFile(const std::string& path, std::string_view data, int mode, Flush flush) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return fail(errnoError("open", path, errno));
  Status s = writeAll(fd, data, path);
  if (s && flush == Flush::yes) s = flushDescriptor(fd, path);
  if (!s) {
    ::close(fd);
    return s;
  }
  if (::close(fd) != 0) return fail(errnoError("close", path, errno));
  return {};
}

Status flushFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(errnoError("open", path, errno));
  Status s = flushDescriptor(fd, path);
  ::close(fd);
  return s;
}

namespace {

std::string folderOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// A folder's entries reach the disk only through a flush of the folder
// itself; a file system that cannot flush folders says EINVAL.
Status flushFolder(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(errnoError("open", path, errno));
  int err = fsyncError(fd);
  ::close(fd);
  if (err != 0 && err != EINVAL) return fail(errnoError("flush", path, err));
  return {};
}

}  // namespace

Status renameReplace(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return fail(errnoError("rename", from + " " + to, errno));
  std::string target = folderOf(to), source = folderOf(from);
  if (auto s = flushFolder(target); !s) return s;
  return source == target ? Status() : flushFolder(source);
}

Status removeFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return fail(errnoError("remove", path, errno));
  return {};
}

Status keepAside(const std::string& path, const std::string& keepAs) {
  if (::unlink(keepAs.c_str()) != 0 && errno != ENOENT) return fail(errnoError("remove", keepAs, errno));
  if (::link(path.c_str(), keepAs.c_str()) != 0) return fail(errnoError("link", path + " " + keepAs, errno));
  return flushFolder(folderOf(keepAs));
}

Status makeDirs(const std::string& path, int mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(errnoError("mkdir", path, ENOTDIR));
  }
  auto slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto s = makeDirs(path.substr(0, slash), mode); !s) return s;
  }
  if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) {
    return fail(errnoError("mkdir", path, errno));
  }
  return {};
}

bool pathExists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace ombrix

namespace ombrix {
namespace {

class PosixFile : public ReadableFile {
 public:
  PosixFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~PosixFile() override { ::close(fd_); }
  Result<size_t> read(char* buf, size_t n) override {
    for (;;) {
      ssize_t got = ::read(fd_, buf, n);
      if (got >= 0) return static_cast<size_t>(got);
      if (errno != EINTR) return fail(errnoError("read", path_, errno));
    }
  }
  Result<FileInfo> info() override;

 private:
  int fd_;
  std::string path_;
};

}  // namespace

Status createExclusive(const std::string& path, std::string_view data, int mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return fail(errnoError("open", path, errno));
  Status written = writeAll(fd, data, path);
  if (::close(fd) != 0 && written) written = fail(errnoError("close", path, errno));
  // A file without its content would be taken for one being written.
  if (!written) (void)::unlink(path.c_str());
  return written;
}

namespace {

FileTime fileTime(const timespec& t) { return {static_cast<int64_t>(t.tv_sec), static_cast<int32_t>(t.tv_nsec)}; }

FileInfo infoFromStat(const struct stat& st) {
  FileInfo info;
  if (S_ISREG(st.st_mode)) info.kind = FileInfo::Kind::file;
  else if (S_ISDIR(st.st_mode)) info.kind = FileInfo::Kind::dir;
  else if (S_ISLNK(st.st_mode)) info.kind = FileInfo::Kind::symlink;
  info.size = st.st_size;
  info.mtime = fileTime(st.st_mtim);
  info.ctime = fileTime(st.st_ctim);
  info.mode = st.st_mode & 0777;
  info.device = static_cast<uint64_t>(st.st_dev);
  info.fileId = static_cast<uint64_t>(st.st_ino);
  return info;
}

}  // namespace

Result<FileInfo> statPath(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return fail(errnoError("lstat", path, errno));
  return infoFromStat(st);
}

Result<FileInfo> statTarget(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return fail(errnoError("stat", path, errno));
  return infoFromStat(st);
}

DirListing listDir(const std::string& path, const FileInfo& expected, FinalLink link) {
  DirListing listing;
  int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (link == FinalLink::refuse ? O_NOFOLLOW : 0);
  int fd = ::open(path.c_str(), flags);
  struct stat st;
  if (fd < 0 || ::fstat(fd, &st) != 0) {
    listing.error = errnoError("open", path, errno);
    if (fd >= 0) ::close(fd);
    return listing;
  }
  if (expected.fileId != 0 && (st.st_dev != expected.device || st.st_ino != expected.fileId)) {
    ::close(fd);
    listing.error = Error("open " + path + ": the folder changed while it was read");
    return listing;
  }
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    listing.error = errnoError("open", path, errno);
    ::close(fd);
    return listing;
  }
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(dir);
    if (e == nullptr) {
      if (errno != 0) listing.error = errnoError("readdirent", path, errno);
      break;
    }
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    DirEntry entry{std::string(name), std::nullopt, e->d_type == DT_DIR};
    // Relative to the open folder: no walk down the whole path again.
    struct stat st;
    if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      entry.info = infoFromStat(st);
      entry.isDir = entry.info->kind == FileInfo::Kind::dir;
    }
    listing.entries.push_back(std::move(entry));
  }
  ::closedir(dir);
  std::sort(listing.entries.begin(), listing.entries.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return listing;
}

Result<std::string> readLink(const std::string& path) {
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return fail(errnoError("readlink", path, errno));
    if (static_cast<size_t>(n) < buf.size()) return buf.substr(0, static_cast<size_t>(n));
    buf.resize(buf.size() * 2);
  }
}

Result<std::string> absolutePath(const std::string& path) {
  std::string full = path;
  if (path.empty() || path[0] != '/') {
    char cwd[4096];
    if (::getcwd(cwd, sizeof cwd) == nullptr) return fail(errnoError("getwd", "", errno));
    full = std::string(cwd) + "/" + path;
  }
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= full.size()) {
    size_t slash = full.find('/', start);
    if (slash == std::string::npos) slash = full.size();
    std::string part = full.substr(start, slash - start);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = slash + 1;
  }
  std::string out;
  for (const std::string& p : parts) out += "/" + p;
  return out.empty() ? "/" : out;
}

Result<FileInfo> PosixFile::info() {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return fail(errnoError("fstat", path_, errno));
  return infoFromStat(st);
}

Result<std::unique_ptr<ReadableFile>> openForReading(const std::string& path, FinalLink link) {
  // O_NONBLOCK: a named pipe put in a file's place must not hold the open
  // for ever; regular files ignore the flag, which is cleared again below.
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | (link == FinalLink::refuse ? O_NOFOLLOW : 0);
  int fd = ::open(path.c_str(), flags);
  if (fd < 0) return fail(errnoError("open", path, errno));
  auto file = std::make_unique<PosixFile>(fd, path);
  auto info = file->info();
  if (!info) return fail(info.error());
  if (info->kind != FileInfo::Kind::file) return fail("open " + path + ": not a regular file");
  // F_SETFL ignores the access mode and the flags that only act at the
  // open, so the open's flags without O_NONBLOCK need not be read first.
  ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  // A device's usual read-ahead (its read_ahead_kb can differ): below it
  // the advice buys nothing and costs a call.
  constexpr int64_t kDefaultReadAhead = 128 << 10;
  if (info->size > kDefaultReadAhead) ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  return std::unique_ptr<ReadableFile>(std::move(file));
}

bool heldOpenElsewhere(const Error&) { return false; }

}  // namespace ombrix

namespace ombrix {
namespace {

// The permission bits (the low 9) and times of an open file or folder.
Status setModeOf(int fd, const std::string& path, uint32_t mode) {
  if (::fchmod(fd, mode & 0777) != 0) return fail(errnoError("chmod", path, errno));
  return {};
}

Status setTimesOf(int fd, const std::string& path, int64_t unixSec) {
  timespec times[2] = {{static_cast<time_t>(unixSec), 0}, {static_cast<time_t>(unixSec), 0}};
  if (::futimens(fd, times) != 0) return fail(errnoError("chtimes", path, errno));
  return {};
}

class PosixWritable : public WritableFile {
 public:
  PosixWritable(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~PosixWritable() override {
    if (fd_ >= 0) ::close(fd_);
  }
  Status write(std::string_view data) override { return writeAll(fd_, data, path_); }
  Status skip(int64_t n) override {
    if (::lseek(fd_, n, SEEK_CUR) < 0) return fail(errnoError("seek", path_, errno));
    return {};
  }
  Status finish(int64_t size, uint32_t mode, int64_t mtimeSec, Flush flush) override {
    if (::ftruncate(fd_, size) != 0) return fail(errnoError("truncate", path_, errno));
    if (auto s = setModeOf(fd_, path_, mode); !s) return s;
    if (auto s = setTimesOf(fd_, path_, mtimeSec); !s) return s;
    if (flush == Flush::yes) {
      if (auto s = flushDescriptor(fd_, path_); !s) return s;
    }
    return close();
  }
  Status close() override {
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return fail(errnoError("close", path_, errno));
    return {};
  }

 private:
  int fd_;
  std::string path_;
};

}  // namespace

// The permissions of POSIX folders are the same for a restore as for any
// write; the service runs as root anyway.
void useRestorePrivilege() {}

Result<std::unique_ptr<WritableFile>> createNewFile(const std::string& path, int mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return fail(errnoError("open", path, errno));
  return std::unique_ptr<WritableFile>(new PosixWritable(fd, path));
}

namespace {

class PosixAppending : public AppendingFile {
 public:
  PosixAppending(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~PosixAppending() override { ::close(fd_); }
  Status append(std::string_view data) override { return writeAll(fd_, data, path_); }

 private:
  int fd_;
  std::string path_;
};

}  // namespace

Result<std::unique_ptr<AppendingFile>> openForAppend(const std::string& path, int mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, mode);
  if (fd < 0) return fail(errnoError("open", path, errno));
  return std::unique_ptr<AppendingFile>(new PosixAppending(fd, path));
}

Status removeDir(const std::string& path) {
  if (::rmdir(path.c_str()) != 0) return fail(errnoError("rmdir", path, errno));
  return {};
}

bool nameIsReserved(std::string_view) { return false; }

bool nameTooLong(std::string_view name) { return name.size() > 255; }

uint32_t plainCreateMode(bool folder) {
  // The mask can only be read by setting it, so it is read once and set
  // back at once.
  static const mode_t mask = [] {
    mode_t old = ::umask(077);
    ::umask(old);
    return old;
  }();
  return (folder ? 0777u : 0666u) & ~static_cast<uint32_t>(mask);
}

std::string manifestForm(std::string path) { return path; }

std::string placeKey(std::string_view path) { return std::string(path); }

Result<std::string> originalPlace(std::string_view p, const std::vector<std::string>& pieces) {
  if (!p.starts_with('/')) return fail(quote(p) + " is not a Linux path");
  std::string out;
  for (const std::string& piece : pieces) out += "/" + piece;
  return out.empty() ? std::string("/") : out;
}

std::string rootOf(std::string_view) { return "/"; }

bool isAbsolutePath(std::string_view path) { return path.starts_with('/'); }


namespace {

class PosixFolder : public Folder {
 public:
  PosixFolder(int fd, std::string path) : fd_(fd), path_(std::move(path)) {
    struct stat st;
    if (::fstat(fd_, &st) == 0) device_ = st.st_dev, inode_ = st.st_ino;
  }
  ~PosixFolder() override { ::close(fd_); }
  const std::string& path() const override { return path_; }

  Result<std::shared_ptr<Folder>> child(const std::string& name, bool make, bool* made) override {
    std::string full = joinPath(path_, name);
    *made = false;
    // Opened first and made only when missing: most folders are there.
    int fd = openChild(name);
    if (fd < 0 && errno == ENOENT && make) {
      if (::mkdirat(fd_, name.c_str(), 0755) == 0) {
        *made = true;
      } else if (errno != EEXIST) {
        return fail(errnoError("mkdir", full, errno));
      }
      fd = openChild(name);
    }
    if (fd < 0) {
      int err = errno;
      if (err == ELOOP || err == ENOTDIR) return fail(Error("not a folder: " + full, std::make_shared<NotAFolder>()));
      return fail(errnoError("open", full, err));
    }
    return std::shared_ptr<Folder>(std::make_shared<PosixFolder>(fd, full));
  }

  Result<bool> stillHolds(const std::string& name, Folder& child) override {
    struct stat st;
    if (::fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) return false;
      return fail(errnoError("lstat", joinPath(path_, name), errno));
    }
    auto& held = static_cast<PosixFolder&>(child);
    return S_ISDIR(st.st_mode) && held.inode_ != 0 && st.st_dev == held.device_ && st.st_ino == held.inode_;
  }

  Result<FileInfo> childInfo(const std::string& name) override {
    struct stat st;
    if (::fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return fail(errnoError("lstat", joinPath(path_, name), errno));
    }
    return infoFromStat(st);
  }

  Result<std::unique_ptr<WritableFile>> createFile(const std::string& name, int mode) override {
    std::string full = joinPath(path_, name);
    int fd = ::openat(fd_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return fail(errnoError("open", full, errno));
    return std::unique_ptr<WritableFile>(new PosixWritable(fd, full));
  }

  Status rename(const std::string& from, const std::string& to) override {
    if (::renameat(fd_, from.c_str(), fd_, to.c_str()) != 0) {
      return fail(errnoError("rename", joinPath(path_, from) + " " + joinPath(path_, to), errno));
    }
    return {};
  }

  Status renameNoReplace(const std::string& from, const std::string& to) override {
    if (::renameat2(fd_, from.c_str(), fd_, to.c_str(), RENAME_NOREPLACE) == 0) return {};
    int err = errno;
    // File systems without the flag: a hard link refuses a taken name as
    // well, and the old name then goes.
    if (err == EINVAL || err == ENOSYS || err == EOPNOTSUPP) {
      if (::linkat(fd_, from.c_str(), fd_, to.c_str(), 0) == 0) return unlinkChild(from, 0);
      err = errno;
    }
    return fail(errnoError("rename", joinPath(path_, from) + " " + joinPath(path_, to), err));
  }

  Status removeFile(const std::string& name) override { return unlinkChild(name, 0); }
  Status removeDir(const std::string& name) override { return unlinkChild(name, AT_REMOVEDIR); }

  Status setMode(uint32_t mode) override { return setModeOf(fd_, path_, mode); }
  Status setTimes(int64_t unixSec) override { return setTimesOf(fd_, path_, unixSec); }

 private:
  int openChild(const std::string& name) {
    return ::openat(fd_, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  }

  Status unlinkChild(const std::string& name, int flags) {
    if (::unlinkat(fd_, name.c_str(), flags) != 0) return fail(errnoError("remove", joinPath(path_, name), errno));
    return {};
  }

  int fd_;
  std::string path_;
  dev_t device_ = 0;
  ino_t inode_ = 0;  // 0: unknown, and never taken for the folder still there
};

}  // namespace

Result<std::shared_ptr<Folder>> openFolder(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(errnoError("open", path, errno));
  return std::shared_ptr<Folder>(std::make_shared<PosixFolder>(fd, path));
}

}  // namespace ombrix
