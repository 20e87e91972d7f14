#include "uploader.h"

#include <memory>
#include <optional>

#include "limit.h"
#include "platform/priority.h"
#include "util/gzip.h"

namespace ombrix {

Error fatalError(const Error& inner) { return Error::chain(inner.message(), inner, std::make_shared<FatalError>()); }
namespace {

// Level-1 compressors shared by all workers and runs of the process.
class CompressorPool {
 public:
  std::unique_ptr<GzipCompressor> take() {
    std::lock_guard lock(mu_);
    if (idle_.empty()) return std::make_unique<GzipCompressor>(1);
    auto c = std::move(idle_.back());
    idle_.pop_back();
    return c;
  }
  void give(std::unique_ptr<GzipCompressor> c) {
    std::lock_guard lock(mu_);
    idle_.push_back(std::move(c));
  }

 private:
  std::mutex mu_;
  std::vector<std::unique_ptr<GzipCompressor>> idle_;
};

CompressorPool& compressors() {
  static CompressorPool pool;
  return pool;
}

// Keeps the first error offered by any worker; later ones are dropped.
class FirstError {
 public:
  void offer(Error e) {
    std::lock_guard lock(mu_);
    if (!first_) first_ = std::move(e);
  }
  std::optional<Error> first() {
    std::lock_guard lock(mu_);
    return first_;
  }

 private:
  std::mutex mu_;
  std::optional<Error> first_;
};

// `data` as a gzip stream at level 1, by a compressor of the pool.
std::string compressed(std::string_view data) {
  auto compressor = compressors().take();
  std::string stream = compressor->compress(data);
  compressors().give(std::move(compressor));
  return stream;
}

}  // namespace

bool sampleShrinks(std::string_view data) {
  std::string_view sample = data.substr(0, kSampleBytes);
  size_t packed = compressed(sample).size();
  return packed * 100 <= sample.size() * (100 - kSampleMinSavingPercent);
}

std::optional<std::string> gzipBody(std::string_view data, bool allowed) {
  // Data that is already packed (a .bin or .pdf full of it) costs a whole
  // compression to learn that it does not shrink; its first bytes tell
  // nearly as well at a sixty-fourth of the cost.
  if (!allowed || (data.size() > kSampleBytes && !sampleShrinks(data))) return std::nullopt;
  std::string stream = compressed(data);
  if (stream.size() < data.size()) return stream;
  return std::nullopt;
}

Uploader::~Uploader() {
  if (sender_.joinable()) sender_.join();
}

int64_t Uploader::uploaded() const {
  std::lock_guard lock(uploadedMutex_);
  return uploaded_;
}

Status Uploader::add(const std::string& name, std::string data, bool gzipAllowed) {
  if (stopRequested()) return fail(stoppedError());
  if (failed_) return settle();
  if (progress_) progress_->advance(static_cast<int64_t>(data.size()));
  if (known_.contains(name) || gathering_.names.contains(name) || sending_.names.contains(name)) return {};
  gathering_.bytes += data.size();
  gathering_.names.insert(name);
  gathering_.chunks.push_back({name, std::move(data), gzipAllowed});
  if (gathering_.bytes >= kBatchBytes || gathering_.chunks.size() >= kBatchChunks) return send();
  return {};
}

Status Uploader::flush() {
  if (auto s = send(); !s) return s;
  return settle();
}

Status Uploader::settle() {
  if (sender_.joinable()) {
    sender_.join();
    if (sent_) {
      for (const PendingChunk& chunk : sending_.chunks) known_.insert(chunk.sha);
      sending_ = Batch();
    }
  }
  return sent_;
}

Status Uploader::send() {
  if (auto s = settle(); !s) return s;
  if (gathering_.chunks.empty()) return {};
  sending_ = std::move(gathering_);
  gathering_ = Batch();
  sender_ = std::thread(atThisPriority([this] {
    sent_ = sendBatch(sending_);
    if (!sent_) failed_ = true;
  }));
  return {};
}

Status Uploader::upload(const PendingChunk& chunk) {
  std::optional<std::string> gzipped = gzipBody(chunk.data, chunk.gzip);
  std::string_view body = gzipped ? *gzipped : chunk.data;
  if (auto s = uploadPacer().pace(static_cast<int64_t>(body.size()), client_.stop()); !s) return s;
  if (auto s = client_.putChunk(chunk.sha, body, gzipped.has_value()); !s) return failWrap("uploading a chunk", s.error());
  std::lock_guard lock(uploadedMutex_);
  uploaded_ += static_cast<int64_t>(body.size());
  if (progress_) progress_->transfer(static_cast<int64_t>(body.size()));
  return {};
}

Status Uploader::sendBatch(const Batch& batch) {
  std::unordered_set<std::string> missing;
  for (size_t start = 0; start < batch.chunks.size(); start += kCheckNames) {
    std::vector<std::string> names;
    for (size_t i = start; i < std::min(batch.chunks.size(), start + kCheckNames); ++i) {
      names.push_back(batch.chunks[i].sha);
    }
    auto answer = client_.missing(names);
    if (!answer) return fail(answer.error());
    missing.insert(answer->begin(), answer->end());
  }

  std::vector<const PendingChunk*> todo;
  for (const PendingChunk& chunk : batch.chunks) {
    if (missing.contains(chunk.sha)) todo.push_back(&chunk);
  }
  // Each worker takes the next chunk in batch order; a chunk that fails
  // does not keep the others back, so that the next run has less to send.
  std::atomic<size_t> next{0};
  FirstError errors;
  std::vector<std::thread> workers;
  for (size_t i = 0; i < std::min<size_t>(kUploadWorkers, todo.size()); ++i) {
    workers.emplace_back(atThisPriority([&] {
      for (size_t at; (at = next++) < todo.size();) {
        if (auto s = upload(*todo[at]); !s) errors.offer(s.error());
      }
    }));
  }
  for (auto& w : workers) w.join();
  if (auto first = errors.first()) return fail(*first);
  return {};
}

}  // namespace ombrix
