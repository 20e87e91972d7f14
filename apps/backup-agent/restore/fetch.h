// Reading back what a backup stored: chunks as the server sends them,
// unpacked and checked against their names, and a snapshot's manifest
// joined from its pieces into entries.
#pragma once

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
// The snapshot's entries in manifest order. A snapshot without a file list
// (a failed or unfinished backup) is an error that names its state.
Result<std::vector<Entry>> manifestEntries(const Client& client, const Snapshot& snapshot);

}  // namespace ombrix
