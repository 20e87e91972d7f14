// Chunks as files under the data folder, named by the SHA-256 of their raw
// bytes and kept in the encoding they arrived in. Each chunk has exactly one
// file, whatever its encoding: the encoding is the file's first line. A
// chunk is checked, written whole to a temporary file of its own and renamed
// into place, so concurrent uploads of one chunk (in any encodings) and a
// killed server always leave one complete, verified file under its name.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "util/error.h"

namespace devserver {

inline constexpr size_t kMaxChunkBytes = 4u << 20;

struct StoredChunk {
  std::string bytes;     // as stored
  std::string encoding;  // "gzip" or "raw"
};

class ChunkStore {
 public:
  explicit ChunkStore(std::string dir);
  ~ChunkStore();
  ChunkStore(const ChunkStore&) = delete;
  ChunkStore& operator=(const ChunkStore&) = delete;

  bool has(const std::string& name) const;
  // Checks that the body's raw bytes hash to the name, then stores it.
  ombrix::Status put(const std::string& name, const std::string& body, const std::string& encoding);
  ombrix::Result<StoredChunk> get(const std::string& name) const;
  // The chunk's raw bytes.
  ombrix::Result<std::string> raw(const std::string& name) const;

  ombrix::Status forget(const std::string& name);
  // Changes one byte of the stored chunk, so that it no longer matches its name.
  ombrix::Status corrupt(const std::string& name);

 private:
  std::string pathFor(const std::string& name) const;
  ombrix::Status write(const std::string& name, const StoredChunk& chunk);

  std::string dir_;
  int dirFd_;  // the chunk folder, so that lookups resolve two names, not the whole path
};

bool isChunkName(const std::string& name);

}  // namespace devserver
