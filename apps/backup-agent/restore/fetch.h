// Reading back what a backup stored: chunks as the server sends them,
// unpacked and checked against their names, and a snapshot's manifest
// joined from its pieces into entries.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "api.h"
#include "manifest.h"

namespace ombrix {

inline constexpr size_t kMaxChunkOutput = 9u << 20;
inline constexpr size_t kMaxManifestLine = 64u << 20;

// Marks a chunk that the server sent but that is not the chunk named: it
// does not unpack, or its bytes do not match its name.
class DamagedChunk : public ErrorDetail {};

// A chunk's raw bytes from its answer (gunzipped when "gzip"), checked
// against its name; a failure has a DamagedChunk detail.
Result<std::string> unpackChunk(const std::string& name, ChunkData chunk);
// The same for a chunk fetched now.
Result<std::string> fetchChunk(const Client& client, const std::string& name);

// A snapshot's entries read from its manifest a piece at a time, so that a
// list of millions of files is never held whole; each reading starts again
// from the first entry (fetching the pieces again, but the one read last).
class ManifestReader {
 public:
  ManifestReader(const Client& client, const Snapshot& snapshot);
  // Hands the entries to `visit` in manifest order until it returns false.
  // A snapshot without a file list (a failed or unfinished backup) is an
  // error that names its state.
  Status forEach(const std::function<bool(const Entry&)>& visit);
  // The system the backup was made on, as its header says ("windows",
  // "linux"); empty when it does not say. Read with the first entries.
  Result<std::string> system();

 private:
  Result<const std::string*> piece(size_t index);
  Status takeLine(std::string_view line, bool& first, const std::function<bool(const Entry&)>& visit, bool& more);

  const Client& client_;
  std::string snapshotID_, state_;
  std::optional<std::string> system_;  // once the first line was read
  std::vector<std::string> pieces_;
  size_t keptIndex_ = SIZE_MAX;
  std::string kept_;  // the text of the piece read last
};

// The snapshot's entries in manifest order, all at once.
Result<std::vector<Entry>> manifestEntries(const Client& client, const Snapshot& snapshot);

}  // namespace ombrix
