// The uploader of one job-run attempt: gathers chunks into batches (32 MiB
// or 256 chunks), asks the server which of a batch's chunks it lacks, and
// sends exactly those with four workers, gzip-compressed where that makes
// them smaller. Each chunk is sent at most once per attempt.
//
// add and flush are called from one thread; the workers exist only inside
// flush, which waits for them before it returns.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "api.h"

namespace ombrix {

inline constexpr size_t kBatchBytes = 32u << 20;
inline constexpr size_t kBatchChunks = 256;
inline constexpr size_t kCheckNames = 1000;
inline constexpr int kUploadWorkers = 4;

class Uploader {
 public:
  explicit Uploader(const Client& client) : client_(client) {}

  // Queues the chunk unless it is known or queued already; flushes when the
  // batch is full.
  Status add(const std::string& name, std::string data, bool gzipAllowed);
  // Makes sure every queued chunk is on the server. On failure the batch
  // stays as it was (the attempt ends anyway).
  Status flush();

  // Whether the client's stop was given: add then fails with stoppedError().
  bool stopRequested() const { return client_.stopRequested(); }

  // Body bytes of all successful uploads of this attempt, after encoding.
  int64_t uploaded() const { return uploaded_; }

 private:
  struct PendingChunk {
    std::string sha;
    std::string data;
    bool gzip;
  };
  Status upload(const PendingChunk& chunk);

  const Client& client_;
  std::unordered_set<std::string> known_;
  std::vector<PendingChunk> pending_;
  std::unordered_set<std::string> inBatch_;
  size_t size_ = 0;
  std::mutex uploadedMutex_;
  int64_t uploaded_ = 0;
};

// A chunk larger than the sample is compressed only when its first
// kSampleBytes shrink by at least kSampleMinSavingPercent at level 1.
inline constexpr size_t kSampleBytes = 64u << 10;
inline constexpr size_t kSampleMinSavingPercent = 3;

// Whether the first kSampleBytes of `data` shrink enough to try the whole.
bool sampleShrinks(std::string_view data);

// The body and encoding ("gzip" or "raw") a chunk is sent with: gzip at
// level 1 when allowed, promising by its sample, and smaller; the raw
// bytes otherwise.
std::pair<std::string, std::string> encodeChunk(const std::string& data, bool allowed);

}  // namespace ombrix
