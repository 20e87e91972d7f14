// The file index in memory: what the last completed backup saw of every
// file, looked up by path as the walk comes to each. A machine can hold a
// million files, so the index keeps no string or list per file: the paths
// and chunk names go into a few large blocks, each file into one fixed
// record, and a table of record numbers finds a path.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ombrix {

// One file of the index. A record without a chunk list is never used, and
// neither is one without a change time and a whole file identity (indexes
// written before they were recorded): such a file is read once more.
struct cached {
  int64_t Size = 0;                                // "s"
  int64_t MtimeNs = 0;                             // "m"
  std::optional<std::vector<std::string>> Chunks;  // "c"
  std::optional<int64_t> CtimeNs;                  // "ct": change time, nanoseconds since 1970
  std::optional<uint64_t> FileID;                  // "id": inode number, or Windows file ID
  std::optional<uint64_t> FileIDHigh;              // "ih": the upper half of a 128-bit file ID, else 0
  bool operator==(const cached&) const = default;
};

class FileIndex {
 public:
  FileIndex();
  FileIndex(FileIndex&&) noexcept;
  FileIndex& operator=(FileIndex&&) noexcept;
  ~FileIndex();

  // Adds the path's record, replacing one it had (whose chunk names then
  // stay in the blocks unused: an index file names each path once).
  void insert(std::string_view path, const cached& record);
  std::optional<cached> find(std::string_view path) const;
  // The path's record, taken or not.
  std::optional<cached> findEverHeld(std::string_view path) const;
  // The path's record, which the index then no longer holds.
  std::optional<cached> take(std::string_view path);
  size_t size() const { return live_; }

  // Calls f(path, record) for every record held, in the order their paths
  // first came.
  template <class F>
  void forEach(F f) const {
    for (const Stored& s : records_) {
      if (!(s.flags & kTaken)) f(std::string_view(s.path, s.pathSize), unpack(s));
    }
  }
  // The same over the records taken too, which the index keeps until it ends.
  template <class F>
  void forEachEverHeld(F f) const {
    for (const Stored& s : records_) f(std::string_view(s.path, s.pathSize), unpack(s));
  }

 private:
  struct Stored {
    const char* path = nullptr;
    const char* chunks = nullptr;  // each: its size (4 bytes), then its bytes
    uint32_t pathSize = 0;
    uint32_t chunkCount = 0;
    int64_t size = 0, mtime = 0, ctime = 0;
    uint64_t fileId = 0, fileIdHigh = 0;
    uint8_t flags = 0;
  };
  static constexpr uint8_t kHasChunks = 1, kHasCtime = 2, kHasFileId = 4, kTaken = 8, kHasFileIdHigh = 16;

  class Arena;

  void pack(Stored& s, const cached& record);
  static cached unpack(const Stored& s);
  // The slot of the path: where its record number is, or the free slot
  // where it would go.
  size_t slotOf(std::string_view path) const;
  void grow();
  // The number of the path's record while the index holds it; 0 otherwise.
  uint32_t held(std::string_view path) const;

  std::unique_ptr<Arena> arena_;
  std::deque<Stored> records_;  // a deque: growing never copies what it holds
  std::vector<uint32_t> slots_;  // record number + 1, or 0 for a free slot
  size_t live_ = 0;
};

}  // namespace ombrix
