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
  {
    std::lock_guard lock(mu_);
    ending_ = true;
  }
  changed_.notify_all();
  for (auto& t : threads_) t.join();
}

int64_t Uploader::uploaded() const {
  std::lock_guard lock(mu_);
  return uploaded_;
}

Uploader::Occupancy Uploader::occupancy() const {
  std::lock_guard lock(mu_);
  if (!firstHandedOver_) return {};
  return {busy_, std::chrono::steady_clock::now() - *firstHandedOver_};
}

bool Uploader::pending(const std::string& name) const {
  if (gathering_.names.contains(name)) return true;
  std::lock_guard lock(mu_);
  return unsettled_.contains(name);
}

Status Uploader::add(const std::string& name, std::string data, bool gzipAllowed) {
  if (stopRequested()) return fail(stoppedError());
  {
    std::unique_lock lock(mu_);
    if (failure_) return waitFor(lock, [] { return true; });
  }
  if (progress_) progress_->advance(static_cast<int64_t>(data.size()));
  if (!queued_.insert(name).second) return {};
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

bool Uploader::mayBeginNext() const {
  if (toUpload_.empty()) return false;
  return !failure_ || (!client_.stopRequested() && toUpload_.front().batch <= failedBatch_);
}

Status Uploader::waitFor(std::unique_lock<std::mutex>& lock, const std::function<bool()>& done) {
  changed_.wait(lock, [&] { return failure_ ? underWay_ == 0 && !mayBeginNext() : done(); });
  if (failure_) return fail(*failure_);
  return {};
}

Status Uploader::settle() {
  std::unique_lock lock(mu_);
  return waitFor(lock, [&] { return !toCheck_ && toUpload_.empty() && underWay_ == 0; });
}

Status Uploader::send() {
  if (gathering_.chunks.empty()) {
    std::lock_guard lock(mu_);
    if (failure_) return fail(*failure_);
    return {};
  }
  std::unique_lock lock(mu_);
  if (auto s = waitFor(lock, [&] { return !toCheck_ && toUpload_.empty(); }); !s) return s;
  unsettled_.insert(gathering_.names.begin(), gathering_.names.end());
  gathering_.number = ++handedOver_;
  toCheck_ = std::move(gathering_);
  gathering_ = Batch();
  if (!firstHandedOver_) firstHandedOver_ = std::chrono::steady_clock::now();
  if (threads_.empty()) startSender();
  lock.unlock();
  changed_.notify_all();
  return {};
}

void Uploader::startSender() {
  threads_.emplace_back(atThisPriority([this] { checkBatches(); }));
  for (int i = 0; i < kUploadWorkers; ++i) threads_.emplace_back(atThisPriority([this] { uploadChunks(); }));
}

void Uploader::failWith(const Error& error, uint64_t batch) {
  if (failure_) return;
  failure_ = error;
  failedBatch_ = batch;
}

void Uploader::checkBatches() {
  std::unique_lock lock(mu_);
  for (;;) {
    changed_.wait(lock, [&] { return ending_ || failure_ || toCheck_; });
    if (ending_ || failure_) return;
    std::vector<std::string> names;
    for (const PendingChunk& chunk : toCheck_->chunks) names.push_back(chunk.sha);
    lock.unlock();
    std::unordered_set<std::string> missing;
    std::optional<Error> error;
    for (size_t start = 0; start < names.size() && !error; start += kCheckNames) {
      std::vector<std::string> part(names.begin() + static_cast<long>(start),
                                    names.begin() + static_cast<long>(std::min(names.size(), start + kCheckNames)));
      auto answer = client_.missing(part);
      if (answer) {
        missing.insert(answer->begin(), answer->end());
      } else {
        error = answer.error();
      }
    }
    lock.lock();
    if (error) {
      failWith(*error, toCheck_->number);
      changed_.notify_all();
      return;
    }
    queueMissing(*toCheck_, missing);
    toCheck_.reset();
    changed_.notify_all();
  }
}

void Uploader::queueMissing(Batch& batch, const std::unordered_set<std::string>& missing) {
  for (PendingChunk& chunk : batch.chunks) {
    if (missing.contains(chunk.sha)) {
      chunk.batch = batch.number;
      toUpload_.push_back(std::move(chunk));
    } else {
      unsettled_.erase(chunk.sha);
    }
  }
}

// A chunk that fails does not keep the rest of its batch back, so that the
// next run has less to send.
void Uploader::uploadChunks() {
  std::unique_lock lock(mu_);
  for (;;) {
    changed_.wait(lock, [&] { return ending_ || mayBeginNext(); });
    if (ending_) return;
    PendingChunk chunk = std::move(toUpload_.front());
    toUpload_.pop_front();
    ++underWay_;
    lock.unlock();
    auto began = std::chrono::steady_clock::now();
    auto sent = upload(chunk);
    auto took = std::chrono::steady_clock::now() - began;
    lock.lock();
    busy_ += took;
    --underWay_;
    if (sent) {
      unsettled_.erase(chunk.sha);
      uploaded_ += *sent;
    } else {
      failWith(sent.error(), chunk.batch);
    }
    changed_.notify_all();
  }
}

Result<int64_t> Uploader::upload(const PendingChunk& chunk) {
  std::optional<std::string> gzipped = gzipBody(chunk.data, chunk.gzip);
  std::string_view body = gzipped ? *gzipped : chunk.data;
  if (auto s = uploadPacer().pace(static_cast<int64_t>(body.size()), client_.stop()); !s) return fail(s.error());
  if (auto s = client_.putChunk(chunk.sha, body, gzipped.has_value()); !s) return failWrap("uploading a chunk", s.error());
  if (progress_) progress_->transfer(static_cast<int64_t>(body.size()));
  return static_cast<int64_t>(body.size());
}

}  // namespace ombrix
