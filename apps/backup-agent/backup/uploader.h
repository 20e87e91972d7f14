// The uploader of one job-run attempt: gathers chunks into batches (32 MiB
// or 256 chunks), asks the server which of a batch's chunks it lacks, and
// sends exactly those with four workers, gzip-compressed where that makes
// them smaller. Each chunk is sent at most once per attempt.
//
// add and flush are called from one thread. A full batch is handed to the
// sender while the caller reads and hashes the next one. The workers take
// the chunks to send one after another across batches, so that four
// uploads are under way whenever there is something to send: a batch is
// handed over as soon as every upload of the one before has begun, and its
// check call goes out while their last bodies are sent. The caller holds at
// most two batches whose uploads have not begun: the one gathering and the
// one handed over. The sender and its workers never touch the gathering
// batch.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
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
  // Ends the sender: what is under way finishes, nothing more begins.
  ~Uploader();
  Uploader(const Uploader&) = delete;
  Uploader& operator=(const Uploader&) = delete;

  // Queues the chunk unless it is known, queued or being sent already;
  // hands the batch over when it is full. Fails with the error of an
  // earlier batch once that batch has failed.
  Status add(const std::string& name, std::string data, bool gzipAllowed);
  // Makes sure every queued chunk is on the server. On failure the attempt
  // ends; the uploader is not used again.
  Status flush();
  // Waits until every batch handed over, if any, has gone; the first error.
  Status settle();

  // Whether the server has not yet confirmed the chunk of this attempt: it
  // is gathering, its batch is being sent, or its upload failed. A chunk
  // never added is not pending.
  bool pending(const std::string& name) const;

  // Whether the client's stop was given: add then fails with stoppedError().
  bool stopRequested() const { return client_.stopRequested(); }

  // Body bytes of all successful uploads of this attempt, after encoding.
  int64_t uploaded() const;

  // For the benchmarks: the time the workers spent in uploads, summed over
  // the four, and the time since the first batch was handed over.
  struct Occupancy {
    std::chrono::steady_clock::duration busy{}, span{};
  };
  Occupancy occupancy() const;

 private:
  struct PendingChunk {
    std::string sha;
    std::string data;
    bool gzip;
    uint64_t batch = 0;  // the number of its batch
  };
  struct Batch {
    uint64_t number = 0;  // 1 for the first handed over
    std::vector<PendingChunk> chunks;  // in the order they were added
    std::unordered_set<std::string> names;
    size_t bytes = 0;
  };
  // Hands the gathered batch to the sender once every upload of the one
  // before has begun.
  Status send();
  // Waits under the lock until `done` holds, or a batch has failed and
  // what may still go up of it has ended; the first error.
  Status waitFor(std::unique_lock<std::mutex>& lock, const std::function<bool()>& done);
  // Under the lock: whether a worker may begin the next upload. After a
  // failure only the rest of the failed batch goes up, and nothing after
  // a stop.
  bool mayBeginNext() const;
  void startSender();
  // The sender's threads: the one that makes the check calls, and the
  // workers that upload what the server lacks.
  void checkBatches();
  void uploadChunks();
  // The bytes of the body sent.
  Result<int64_t> upload(const PendingChunk& chunk);
  // Under the lock: the batch's chunks that the server has are confirmed,
  // the others queued for the workers in batch order.
  void queueMissing(Batch& batch, const std::unordered_set<std::string>& missing);
  void failWith(const Error& error, uint64_t batch);

  const Client& client_;
  Progress* progress_;
  std::unordered_set<std::string> queued_;  // every chunk added this attempt; the caller's
  Batch gathering_;
  uint64_t handedOver_ = 0;  // batches handed over so far

  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::optional<Batch> toCheck_;             // handed over, its check call not yet answered
  std::deque<PendingChunk> toUpload_;        // lacked by the server, not yet begun
  std::unordered_set<std::string> unsettled_;  // handed over, not yet confirmed (or failed)
  int underWay_ = 0;                         // uploads begun and not yet ended
  bool ending_ = false;
  std::optional<Error> failure_;  // the first error of the sender
  uint64_t failedBatch_ = 0;      // the batch of that error
  std::vector<std::thread> threads_;
  std::optional<std::chrono::steady_clock::time_point> firstHandedOver_;
  std::chrono::steady_clock::duration busy_{};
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
