// cutfs MOUNTPOINT JOURNAL: a file system in memory (FUSE) that appends
// every change of names or data, every flush of a file or folder, to
// JOURNAL (see journal.h), so that a test can replay the disk as a power
// cut at any point would leave it. Creating "/.checkpoint" makes no file:
// it records that everything so far is on the disk (the test's own setup).
// It runs in the foreground, one request at a time, until unmounted.
#define FUSE_USE_VERSION 31
#include <fuse.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "testing/cutfs/journal.h"

namespace ombrix::cutfs {
namespace {

constexpr const char* kCheckpointName = "/.checkpoint";

struct State {
  Tree tree;
  std::FILE* journal = nullptr;
  uint64_t nextId = 2;
  std::map<uint64_t, timespec> mtimes;
};

State& state() {
  static State s;
  return s;
}

// Applies the change to the tree and records it when it succeeded.
int change(const Record& r) {
  int err = state().tree.apply(r);
  if (err == 0) appendRecord(state().journal, r);
  return -err;
}

void record(const Record& r) { appendRecord(state().journal, r); }

std::optional<uint64_t> idOf(const char* path, fuse_file_info* fi) {
  if (fi != nullptr && fi->fh != 0) return fi->fh;
  return state().tree.lookup(path);
}

int getAttributes(const char* path, struct stat* st, fuse_file_info* fi) {
  auto id = idOf(path, fi);
  if (!id) return -ENOENT;
  const Node* item = state().tree.node(*id);
  std::memset(st, 0, sizeof *st);
  st->st_ino = *id;
  st->st_mode = (item->dir ? S_IFDIR : S_IFREG) | item->mode;
  st->st_nlink = item->dir ? 2 : 1;
  st->st_size = static_cast<off_t>(item->data.size());
  st->st_blocks = (st->st_size + 511) / 512;
  st->st_blksize = 4096;
  st->st_uid = getuid();
  st->st_gid = getgid();
  timespec mtime = state().mtimes[*id];
  st->st_mtim = st->st_ctim = st->st_atim = mtime;
  return 0;
}

int readFolder(const char* path, void* buf, fuse_fill_dir_t fill, off_t, fuse_file_info*, fuse_readdir_flags) {
  auto id = state().tree.lookup(path);
  if (!id) return -ENOENT;
  const Node* folder = state().tree.node(*id);
  if (!folder->dir) return -ENOTDIR;
  fill(buf, ".", nullptr, 0, FUSE_FILL_DIR_PLUS);
  fill(buf, "..", nullptr, 0, FUSE_FILL_DIR_PLUS);
  for (const auto& [name, child] : folder->children) fill(buf, name.c_str(), nullptr, 0, FUSE_FILL_DIR_PLUS);
  return 0;
}

void touch(uint64_t id) {
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  state().mtimes[id] = now;
}

int makeItem(const char* path, mode_t mode, bool dir, fuse_file_info* fi) {
  if (!dir && std::strcmp(path, kCheckpointName) == 0) {
    record(Record{.op = Op::checkpoint});
    return -EEXIST;
  }
  uint64_t id = state().nextId++;
  int err = change(Record{.op = dir ? Op::mkdir : Op::create, .id = id, .path = path, .mode = mode & 07777});
  if (err == 0) touch(id);
  if (err == 0 && fi != nullptr) fi->fh = id;
  return err;
}

int makeFolder(const char* path, mode_t mode) { return makeItem(path, mode, true, nullptr); }
int createFile(const char* path, mode_t mode, fuse_file_info* fi) { return makeItem(path, mode, false, fi); }

int openFile(const char* path, fuse_file_info* fi) {
  auto id = state().tree.lookup(path);
  if (!id) return -ENOENT;
  if (state().tree.node(*id)->dir) return -EISDIR;
  fi->fh = *id;
  return 0;
}

int readFile(const char*, char* buf, size_t size, off_t offset, fuse_file_info* fi) {
  const std::string& data = state().tree.node(fi->fh)->data;
  if (static_cast<size_t>(offset) >= data.size()) return 0;
  size_t n = std::min(size, data.size() - static_cast<size_t>(offset));
  std::memcpy(buf, data.data() + offset, n);
  return static_cast<int>(n);
}

int writeFile(const char*, const char* buf, size_t size, off_t offset, fuse_file_info* fi) {
  int err = change(Record{.op = Op::write, .id = fi->fh, .offset = static_cast<uint64_t>(offset),
                          .data = std::string(buf, size)});
  touch(fi->fh);
  return err == 0 ? static_cast<int>(size) : err;
}

int truncateFile(const char* path, off_t size, fuse_file_info* fi) {
  auto id = idOf(path, fi);
  if (!id) return -ENOENT;
  touch(*id);
  return change(Record{.op = Op::truncate, .id = *id, .offset = static_cast<uint64_t>(size)});
}

int removeFile(const char* path) { return change(Record{.op = Op::unlink, .path = path}); }
int removeFolder(const char* path) { return change(Record{.op = Op::rmdir, .path = path}); }

int renameItem(const char* from, const char* to, unsigned int flags) {
  if (flags & RENAME_EXCHANGE) return -EINVAL;
  if ((flags & RENAME_NOREPLACE) && state().tree.lookup(to)) return -EEXIST;
  return change(Record{.op = Op::rename, .path = from, .to = to});
}

int linkItem(const char* from, const char* to) { return change(Record{.op = Op::link, .path = from, .to = to}); }

int changeMode(const char* path, mode_t mode, fuse_file_info* fi) {
  auto id = idOf(path, fi);
  if (!id) return -ENOENT;
  state().tree.node(*id)->mode = mode & 07777;
  return 0;
}

int changeOwner(const char*, uid_t, gid_t, fuse_file_info*) { return 0; }

int setTimes(const char* path, const timespec times[2], fuse_file_info* fi) {
  auto id = idOf(path, fi);
  if (!id) return -ENOENT;
  if (times[1].tv_nsec == UTIME_NOW) touch(*id);
  else if (times[1].tv_nsec != UTIME_OMIT) state().mtimes[*id] = times[1];
  return 0;
}

int flushFile(const char* path, int, fuse_file_info* fi) {
  auto id = idOf(path, fi);
  if (!id) return -ENOENT;
  record(Record{.op = Op::fsync, .id = *id});
  return 0;
}

int flushFolder(const char* path, int, fuse_file_info*) {
  record(Record{.op = Op::fsyncdir, .path = path});
  return 0;
}

int fileSystemStats(const char*, struct statvfs* st) {
  std::memset(st, 0, sizeof *st);
  st->f_bsize = st->f_frsize = 4096;
  st->f_blocks = st->f_bfree = st->f_bavail = 1 << 24;
  st->f_files = st->f_ffree = 1 << 20;
  st->f_namemax = 255;
  return 0;
}

void* start(fuse_conn_info*, fuse_config* config) {
  // The kernel asks again for each item: a name changed here is never
  // seen stale.
  config->entry_timeout = config->attr_timeout = config->negative_timeout = 0;
  config->use_ino = 1;
  // A file replaced or removed while open goes at once, as on a disk's own
  // file system, instead of being renamed to ".fuse_hidden..." first: such
  // a rename would be one more change of names for a cut to fall between.
  // Open handles go on by their ids.
  config->hard_remove = 1;
  return nullptr;
}

fuse_operations operations() {
  fuse_operations ops{};
  ops.init = start;
  ops.getattr = getAttributes;
  ops.readdir = readFolder;
  ops.mkdir = makeFolder;
  ops.create = createFile;
  ops.open = openFile;
  ops.read = readFile;
  ops.write = writeFile;
  ops.truncate = truncateFile;
  ops.unlink = removeFile;
  ops.rmdir = removeFolder;
  ops.rename = renameItem;
  ops.link = linkItem;
  ops.chmod = changeMode;
  ops.chown = changeOwner;
  ops.utimens = setTimes;
  ops.fsync = flushFile;
  ops.fsyncdir = flushFolder;
  ops.statfs = fileSystemStats;
  return ops;
}

}  // namespace
}  // namespace ombrix::cutfs

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: cutfs MOUNTPOINT JOURNAL\n");
    return 2;
  }
  using namespace ombrix::cutfs;
  state().journal = std::fopen(argv[2], "wb");
  if (state().journal == nullptr) {
    std::perror(argv[2]);
    return 1;
  }
  char name[] = "cutfs", foreground[] = "-f", single[] = "-s", options[] = "-o", what[] = "fsname=cutfs";
  char* fuseArgs[] = {name, foreground, single, options, what, argv[1], nullptr};
  fuse_operations ops = operations();
  int status = fuse_main(6, fuseArgs, &ops, nullptr);
  std::fclose(state().journal);
  return status;
}
