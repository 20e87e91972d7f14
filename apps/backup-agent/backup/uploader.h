// The uploader of one job-run attempt: gathers chunks into batches (32 MiB
// or 256 chunks), asks the server which of a batch's chunks it lacks, and
// sends exactly those with four workers, gzip-compressed where that makes
// them smaller. Each chunk is sent at most once per attempt.
//
// add and flush are called from one thread. A full batch is sent in the
// background while the caller reads and hashes the next one: at most two
// batches are held, the one gathering and the one being sent (before a
// batch is sent, the one before it must have gone). The sender and its
// workers never touch the gathering batch.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "api.h"
#include "progress.h"

namespace ombrix {

// Marks an upload failure that must end the job run; its text is the
// inner error's text.
class FatalError : public ErrorDetail {};
Error fatalError(const Error& inner);

inline constexpr size_t kBatchBytes = 32u << 20;
inline constexpr size_t kBatchChunks = 256;
inline constexpr size_t kCheckNames = 1000;
inline constexpr int kUploadWorkers = 4;

class Uploader {
 public:
  // `progress`, when given, counts every chunk added as done and every
  // upload's body as transferred.
  explicit Uploader(const Client& client, Progress* progress = nullptr) : client_(client), progress_(progress) {}
  // Waits for a batch still being sent.
  ~Uploader();
  Uploader(const Uploader&) = delete;
  Uploader& operator=(const Uploader&) = delete;

  // Queues the chunk unless it is known, queued or being sent already;
  // starts sending the batch when it is full. Fails with the error of an
  // earlier batch once that batch has failed.
  Status add(const std::string& name, std::string data, bool gzipAllowed);
  // Makes sure every queued chunk is on the server. On failure the attempt
  // ends; the uploader is not used again.
  Status flush();
  // Waits until the batch being sent, if any, has gone; its error, or the
  // error of an earlier batch.
  Status settle();

  // Whether the client's stop was given: add then fails with stoppedError().
  bool stopRequested() const { return client_.stopRequested(); }

  // Body bytes of all successful uploads of this attempt, after encoding.
  int64_t uploaded() const;

 private:
  struct PendingChunk {
    std::string sha;
    std::string data;
    bool gzip;
  };
  struct Batch {
    std::vector<PendingChunk> chunks;  // in the order they were added
    std::unordered_set<std::string> names;
    size_t bytes = 0;
  };
  // Hands the gathered batch to the sender once the one before has gone.
  Status send();
  // On the sender's thread: the check call, then the uploads of what the
  // server lacks, four at a time in batch order; the first error.
  Status sendBatch(const Batch& batch);
  Status upload(const PendingChunk& chunk);

  const Client& client_;
  Progress* progress_;
  std::unordered_set<std::string> known_;
  Batch gathering_;
  Batch sending_;                    // owned by sender_ while it runs
  std::thread sender_;
  Status sent_;                      // the result of the last batch sender_ ran
  std::atomic<bool> failed_{false};  // set by sender_ as soon as its batch failed
  mutable std::mutex uploadedMutex_;
  int64_t uploaded_ = 0;
};

// A chunk larger than the sample is compressed only when its first
// kSampleBytes shrink by at least kSampleMinSavingPercent at level 1.
inline constexpr size_t kSampleBytes = 64u << 10;
inline constexpr size_t kSampleMinSavingPercent = 3;

// Whether the first kSampleBytes of `data` shrink enough to try the whole.
bool sampleShrinks(std::string_view data);

// The gzip stream (level 1) a chunk is sent as when that is allowed,
// promising by its sample, and smaller; none to send the raw bytes.
std::optional<std::string> gzipBody(std::string_view data, bool allowed);

}  // namespace ombrix
