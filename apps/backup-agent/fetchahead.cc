#include "fetchahead.h"

namespace ombrix {

FetchAhead::FetchAhead(Fetch fetch, std::vector<std::vector<std::string>> files, const StopSignal* stop)
    : fetch_(std::move(fetch)), files_(std::move(files)), stop_(stop), thread_([this] { run(); }) {}

FetchAhead::FetchAhead(const Client& client, std::vector<std::vector<std::string>> files)
    : FetchAhead([&client](const std::string& name) { return client.getChunk(name); }, std::move(files),
                 client.stop) {}

FetchAhead::~FetchAhead() {
  {
    std::lock_guard lock(mu_);
    closing_ = true;
    changed_.notify_all();
  }
  thread_.join();
}

bool FetchAhead::advance(size_t& file, size_t& chunk) {
  if (file < wanted_) {
    file = wanted_;
    chunk = 0;
  }
  while (file < files_.size() && chunk >= files_[file].size()) {
    ++file;
    chunk = 0;
  }
  return file < files_.size();
}

void FetchAhead::run() {
  size_t file = 0, chunk = 0;
  std::unique_lock lock(mu_);
  for (;;) {
    // The answer about to arrive counts as held from its request on.
    changed_.wait(lock, [&] { return closing_ || answers_.size() < kHeldAnswers; });
    if (closing_ || (stop_ && stop_->requested()) || !advance(file, chunk)) break;
    lock.unlock();
    auto answer = fetch_(files_[file][chunk]);
    lock.lock();
    bool failed = !answer;
    answers_.push_back({file, std::move(answer)});
    changed_.notify_all();
    if (failed) {
      ++file;
      chunk = 0;
    } else {
      ++chunk;
    }
  }
  done_ = true;
  changed_.notify_all();
}

Result<ChunkData> FetchAhead::next(size_t file) {
  std::unique_lock lock(mu_);
  wanted_ = file;
  for (;;) {
    if (stop_ && stop_->requested()) return fail(stoppedError());
    while (!answers_.empty() && answers_.front().file < file) {
      answers_.pop_front();
      changed_.notify_all();
    }
    if (!answers_.empty() && answers_.front().file == file) {
      Result<ChunkData> chunk = std::move(answers_.front().chunk);
      answers_.pop_front();
      changed_.notify_all();
      return chunk;
    }
    // Only a caller that asks for more than the file has could get here
    // with nothing left to come; it gets an error instead of a hang.
    if (done_ || !answers_.empty()) return fail("a chunk was asked for that is not among the ones to fetch");
    changed_.wait(lock);
  }
}

}  // namespace ombrix
