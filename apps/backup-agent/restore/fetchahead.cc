#include "fetchahead.h"

#include "fetch.h"

namespace ombrix {

bool chunkAtFault(const Error& error) {
  if (error.find<DamagedChunk>()) return true;
  const APIError* api = error.find<APIError>();
  return api && api->Status == 404;
}

std::string unfetchedText(const std::string& chunk) {
  return "chunk " + chunk.substr(0, 12) + "\xe2\x80\xa6 could not be fetched";
}

UnfetchedStop::UnfetchedStop(const Client& client)
    : fetching_(client.stop()), fetcher_(client.withStop(&fetching_.signal())) {}

Result<ChunkData> UnfetchedStop::fetch(const std::string& name) {
  auto answer = fetcher_.getChunk(name);
  if (!answer && !chunkAtFault(answer.error()) && !answer.error().find<Stopped>()) {
    std::lock_guard lock(mu_);
    if (!first_) first_ = {name, answer.error()};
    fetching_.request();
  }
  return answer;
}

std::optional<std::pair<std::string, Error>> UnfetchedStop::first() const {
  std::lock_guard lock(mu_);
  return first_;
}

FetchAhead::FetchAhead(Fetch fetch, Unpack unpack, std::vector<std::vector<std::string>> files,
                       const StopSignal* stop, FetchBounds bounds)
    : fetch_(std::move(fetch)),
      unpack_(std::move(unpack)),
      files_(std::move(files)),
      stop_(stop),
      bounds_(bounds),
      running_(bounds.inFlight) {
  for (size_t i = 0; i < bounds_.inFlight; ++i) threads_.emplace_back([this] { fetchAndCheck(); });
}

FetchAhead::FetchAhead(UnfetchedStop& fetching, std::vector<std::vector<std::string>> files)
    : FetchAhead([&fetching](const std::string& name) { return fetching.fetch(name); }, unpackChunk,
                 std::move(files), fetching.stop()) {}

FetchAhead::~FetchAhead() {
  {
    std::lock_guard lock(mu_);
    closing_ = true;
    changed_.notify_all();
  }
  for (std::thread& thread : threads_) thread.join();
}

bool FetchAhead::advance() {
  if (file_ < wanted_) {
    file_ = wanted_;
    chunk_ = 0;
  }
  while (file_ < files_.size() && chunk_ >= files_[file_].size()) {
    ++file_;
    chunk_ = 0;
  }
  return file_ < files_.size();
}

void FetchAhead::fetchAndCheck() {
  std::unique_lock lock(mu_);
  for (;;) {
    // The answer about to arrive counts as held from its request on.
    changed_.wait(lock, [&] { return closing_ || roomForMore(); });
    if (closing_ || stopped() || !advance()) break;
    size_t file = file_;
    const std::string& name = files_[file][chunk_++];
    uint64_t number = firstSlot_ + slots_.size();
    slots_.push_back({file, &name, std::nullopt});
    lock.unlock();
    auto answer = fetch_(name);
    Result<std::string> content =
        answer ? unpack_(name, std::move(*answer)) : Result<std::string>(fail(answer.error()));
    lock.lock();
    if (!content && file_ == file) {
      ++file_;
      chunk_ = 0;
    }
    // A slot no longer there was dropped with its file while it was fetched.
    if (number >= firstSlot_) {
      Slot& slot = slots_[number - firstSlot_];
      slot.bytes = content ? content->size() : 0;
      heldBytes_ += slot.bytes;
      slot.content = std::move(content);
    }
    changed_.notify_all();
  }
  --running_;
  changed_.notify_all();
}

void FetchAhead::dropFirst() {
  heldBytes_ -= slots_.front().bytes;
  slots_.pop_front();
  ++firstSlot_;
  changed_.notify_all();
}

Result<std::string> FetchAhead::next(size_t file, const std::string& name) {
  std::unique_lock lock(mu_);
  wanted_ = file;
  for (;;) {
    if (stopped()) return fail(stoppedError());
    while (!slots_.empty() && slots_.front().file < file) dropFirst();
    if (!slots_.empty() && slots_.front().file == file) {
      if (slots_.front().content) {
        bool expected = *slots_.front().name == name;
        Result<std::string> content = std::move(*slots_.front().content);
        dropFirst();
        if (!expected) return fail("chunk " + name.substr(0, 12) + "\xe2\x80\xa6 was asked for out of order");
        return content;
      }
    } else if (running_ == 0 || !slots_.empty()) {
      // Only a caller that asks for more than the file has could get here
      // with nothing left to come; it gets an error instead of a hang.
      return fail("a chunk was asked for that is not among the ones to fetch");
    }
    changed_.wait(lock);
  }
}

}  // namespace ombrix
