// Chunks named by the SHA-256 of their raw bytes, kept in the encoding they
// arrived in. Their bytes are appended to pack files under the data folder
// (one open pack per process, a new one past 1 GiB), and the index in
// SQLite says where each chunk is: a lookup is one query, never a look at
// the disk, and storing one costs one write, not a file and a rename.
// Chunks stored at the same time are entered in the index by one
// transaction (GroupCommit), and each put returns only once its entry is
// committed.
//
// A chunk is checked against its name, written to its pack, and only then
// entered in the index, so that a chunk in the index is always complete
// and verified; bytes a killed server wrote without an index entry are
// never read. Uploads of a chunk already stored (in any encoding) are
// written again but leave the first index entry; only that one is read.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "db.h"
#include "group_commit.h"
#include "util/error.h"

namespace devserver {

inline constexpr size_t kMaxChunkBytes = 4u << 20;

struct StoredChunk {
  std::string bytes;     // as stored
  std::string encoding;  // "gzip" or "raw"
};

class ChunkStore {
 public:
  // `dir` must exist; the index lives in `db`, which the store shares.
  ChunkStore(std::string dir, Db& db);
  ~ChunkStore();
  ChunkStore(const ChunkStore&) = delete;
  ChunkStore& operator=(const ChunkStore&) = delete;

  // Creates the index table when it is missing.
  static Status createIndex(Db& db);

  bool has(const std::string& name) const;
  // Whether each of `names` is stored.
  ombrix::Result<std::vector<bool>> has(const std::vector<std::string>& names) const;
  // Checks that the body's raw bytes hash to the name (a Refusal with
  // status 400 when they do not, or the body is not what it says), then
  // stores it (a stored copy that was damaged since is replaced);
  // `alongside`, when given, runs in the transaction that enters it in the
  // index (with the database's lock held), also when it was stored before;
  // when it fails, so does every put committed with it.
  ombrix::Status put(const std::string& name, const std::string& body, const std::string& encoding,
                     const std::function<Status()>& alongside = nullptr);
  ombrix::Result<StoredChunk> get(const std::string& name) const;
  // The chunk's raw bytes.
  ombrix::Result<std::string> raw(const std::string& name) const;
  // Whether the stored bytes still hash to the chunk's name.
  bool intact(const std::string& name) const;

  ombrix::Status forget(const std::string& name);
  // Changes one byte of the stored chunk, so that it no longer matches its name.
  ombrix::Status corrupt(const std::string& name);

 private:
  struct Place {
    std::string pack;
    int64_t offset = 0, length = 0;
    std::string encoding;
  };
  ombrix::Result<Place> find(const std::string& name) const;
  // REQUIRES: the database's lock.
  ombrix::Result<std::optional<Place>> lookUp(const std::string& name) const;
  // Appends the bytes to this process's pack; where they went.
  ombrix::Result<Place> append(std::string_view bytes);
  // Writes the chunk and enters it in the index in place of its entry.
  ombrix::Status replace(const std::string& name, const StoredChunk& chunk);
  ombrix::Result<int> readable(const std::string& pack) const;

  std::string dir_;
  Db& db_;
  GroupCommit commits_;
  struct Pack {
    Pack(std::string name, int fd) : name(std::move(name)), fd(fd) {}
    ~Pack();
    Pack(const Pack&) = delete;
    Pack& operator=(const Pack&) = delete;
    std::string name;
    int fd;
  };
  std::mutex packMu_;  // the pack being appended to
  std::shared_ptr<const Pack> pack_;
  int64_t packEnd_ = 0;
  mutable std::mutex readMu_;  // packs opened for reading
  mutable std::unordered_map<std::string, int> readFds_;
};

bool isChunkName(const std::string& name);

}  // namespace devserver
