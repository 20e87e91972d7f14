// `verify --repair`: a chunk that the server lost or holds damaged is read
// again from a file of this machine whose index record lists it, and sent
// once its bytes hash to its name. A file changed since its backup holds
// other bytes there and mends nothing.
#include <unordered_map>
#include <unordered_set>

#include "inspect.h"
#include "manifest.h"
#include "placement.h"
#include "platform/fs.h"
#include "state.h"
#include "util/sha256.h"

namespace ombrix {

namespace {

// Where the index says a chunk lies: a file and the chunk's place in it.
struct ChunkPlace {
  std::string path;  // as the backup writes it
  size_t position = 0;
};

// A few places of each wanted chunk, from the index of the job's last
// good backup on this machine.
std::unordered_map<std::string, std::vector<ChunkPlace>> placesOf(const std::string& jobID,
                                                                  const std::vector<std::string>& names) {
  constexpr size_t kPlacesTried = 3;
  std::unordered_map<std::string, std::vector<ChunkPlace>> places;
  auto index = loadIndex(jobID);
  if (!index) return places;
  std::unordered_set<std::string> wanted(names.begin(), names.end());
  index->forEach([&](std::string_view path, const cached& record) {
    if (!record.Chunks) return;
    for (size_t i = 0; i < record.Chunks->size(); ++i) {
      const std::string& name = (*record.Chunks)[i];
      if (!wanted.contains(name)) continue;
      auto& found = places[name];
      if (found.size() < kPlacesTried) found.push_back({std::string(path), i});
    }
  });
  return places;
}

// The bytes of the chunk at `place` as the file holds them now, when they
// are the chunk `name`.
std::optional<std::string> readChunkAt(const ChunkPlace& place, const std::string& name) {
  auto local = originalPath(place.path);
  if (!local) return std::nullopt;
  auto file = openForReading(*local);
  if (!file) return std::nullopt;
  std::string chunk(kChunkBytes, '\0');
  for (size_t i = 0; i <= place.position; ++i) {
    auto filled = readFully(**file, chunk.data(), chunk.size());
    if (!filled) return std::nullopt;
    if (i == place.position) chunk.resize(*filled);
  }
  if (shaHex(chunk) != name) return std::nullopt;
  return chunk;
}

}  // namespace

Result<RepairReport> repairChunks(const Client& client, const std::string& jobID,
                                  const std::vector<std::string>& names) {
  auto places = placesOf(jobID, names);
  RepairReport report;
  for (const std::string& name : names) {
    std::optional<std::string> chunk;
    for (const ChunkPlace& place : places[name]) {
      if ((chunk = readChunkAt(place, name))) break;
    }
    if (!chunk) {
      report.unmended.push_back(name);
      continue;
    }
    if (auto s = client.putChunk(name, *chunk, false); !s) return failWrap("sending chunk " + name, s.error());
    ++report.mended;
  }
  return report;
}

}  // namespace ombrix
