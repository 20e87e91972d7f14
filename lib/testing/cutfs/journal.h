// The power-cut file system's record of what programs did to it, and the
// disks a power cut could leave behind at any point of that record.
//
// The file system (cutfs.cc) keeps its files in memory and appends each
// change, flush and rename to a journal. `survivor` replays a journal up to
// a cut as a disk that keeps only what was made durable would come back:
// - a file's data is what it held at its last flush (fsync, fdatasync), or
//   at the last checkpoint; what was written since is lost, left as zeros
//   up to the size the file had, or kept, as the cut's `data` says;
// - changes of names (create, mkdir, unlink, rmdir, rename, link) reach the disk
//   in order and all at once when any folder is flushed (as a journalling
//   file system commits them); those after the last folder flush are all
//   kept, all dropped, or each kept or dropped at random, as the cut's
//   `names` says.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ombrix::cutfs {

enum class Op : uint8_t { mkdir, create, unlink, rmdir, rename, write, truncate, fsync, fsyncdir, checkpoint, link };

struct Record {
  Op op = Op::checkpoint;
  uint64_t id = 0;         // the file of write, truncate, fsync; the new item of mkdir and create
  std::string path, to;    // to: a rename's or a link's new name
  uint64_t offset = 0;     // write: where; truncate: the new size
  std::string data;        // write: the bytes
  uint32_t mode = 0;       // mkdir, create
};

// Appends one record, flushed to the journal file at once.
void appendRecord(std::FILE* journal, const Record& record);
// The records of a journal file; a record cut short at its end is dropped.
std::vector<Record> readJournal(const std::string& path);

struct Node {
  bool dir = false;
  uint32_t mode = 0;
  std::string data;
  std::map<std::string, uint64_t> children;  // a folder's entries by name
};

// Files and folders by id; the root folder is id 1. Paths are "/a/b".
// The changes return 0 or an errno value, as the file system answers.
class Tree {
 public:
  Tree();
  std::optional<uint64_t> lookup(const std::string& path) const;
  Node* node(uint64_t id);
  const Node* node(uint64_t id) const;
  int make(const std::string& path, uint64_t id, bool dir, uint32_t mode);
  int remove(const std::string& path, bool dir);
  int rename(const std::string& from, const std::string& to);
  // A second name of the file at `from` (a hard link).
  int link(const std::string& from, const std::string& to);
  // Applies a record that changes names or data; flushes are no change.
  int apply(const Record& record);
  // Every file below `path` (itself included when a file) by its path,
  // with its data (held by the tree).
  std::map<std::string, const std::string*> files(const std::string& path = "/") const;
  std::map<uint64_t, Node>& nodes() { return nodes_; }

 private:
  std::map<uint64_t, Node> nodes_;  // unlinked ones stay: open handles may still write
};

struct Cut {
  size_t at = 0;  // the number of records that happened before the power went
  enum class Names { kept, dropped, random } names = Names::kept;
  enum class Data { lost, zeros, kept } data = Data::lost;
  uint64_t seed = 0;  // for Names::random
};

// The disks that cuts after the journal's last checkpoint leave: the disk
// at the checkpoint is made once, each cut replays only what followed.
class Replay {
 public:
  explicit Replay(const std::vector<Record>& journal);
  size_t start() const { return start_; }
  // The disk as it comes back after the cut (at or after start()).
  Tree survivor(const Cut& cut) const;

 private:
  const std::vector<Record>& journal_;
  size_t start_;
  Tree atCheckpoint_;
};

}  // namespace ombrix::cutfs
