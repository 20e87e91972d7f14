#include "fetchahead.h"

#include "fetch.h"

namespace ombrix {

FetchAhead::FetchAhead(Fetch fetch, Unpack unpack, std::vector<std::vector<std::string>> files,
                       const StopSignal* stop)
    : fetch_(std::move(fetch)),
      unpack_(std::move(unpack)),
      files_(std::move(files)),
      stop_(stop),
      fetching_([this] { fetchAll(); }),
      unpacking_([this] { unpackAll(); }) {}

FetchAhead::FetchAhead(const Client& client, std::vector<std::vector<std::string>> files)
    : FetchAhead([&client](const std::string& name) { return client.getChunk(name); }, unpackChunk,
                 std::move(files), client.stop) {}

FetchAhead::~FetchAhead() {
  {
    std::lock_guard lock(mu_);
    closing_ = true;
    changed_.notify_all();
  }
  fetching_.join();
  unpacking_.join();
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

void FetchAhead::fetchAll() {
  size_t file = 0, chunk = 0;
  std::unique_lock lock(mu_);
  for (;;) {
    // The answer about to arrive counts as held from its request on.
    changed_.wait(lock, [&] { return closing_ || held_ < kHeldAnswers; });
    if (closing_ || stopped() || !advance(file, chunk)) break;
    ++held_;
    const std::string& name = files_[file][chunk];
    lock.unlock();
    auto answer = fetch_(name);
    lock.lock();
    bool failed = !answer;
    fetched_.push_back({file, &name, std::move(answer)});
    changed_.notify_all();
    if (failed) {
      ++file;
      chunk = 0;
    } else {
      ++chunk;
    }
  }
  fetchingDone_ = true;
  changed_.notify_all();
}

void FetchAhead::unpackAll() {
  std::unique_lock lock(mu_);
  for (;;) {
    changed_.wait(lock, [&] { return closing_ || !fetched_.empty() || fetchingDone_; });
    if (closing_ || stopped() || fetched_.empty()) break;
    Fetched item = std::move(fetched_.front());
    fetched_.pop_front();
    if (item.file < wanted_) {  // its file was given up while it waited
      --held_;
      changed_.notify_all();
      continue;
    }
    lock.unlock();
    Result<std::string> content =
        item.answer ? unpack_(*item.name, std::move(*item.answer)) : Result<std::string>(fail(item.answer.error()));
    lock.lock();
    ready_.push_back({item.file, item.name, std::move(content)});
    changed_.notify_all();
  }
  done_ = true;
  changed_.notify_all();
}

Result<std::string> FetchAhead::next(size_t file, const std::string& name) {
  std::unique_lock lock(mu_);
  wanted_ = file;
  for (;;) {
    if (stopped()) return fail(stoppedError());
    while (!ready_.empty() && ready_.front().file < file) {
      ready_.pop_front();
      --held_;
      changed_.notify_all();
    }
    if (!ready_.empty() && ready_.front().file == file) {
      Ready ready = std::move(ready_.front());
      ready_.pop_front();
      --held_;
      changed_.notify_all();
      if (*ready.name != name) return fail("chunk " + name.substr(0, 12) + "\xe2\x80\xa6 was asked for out of order");
      return std::move(ready.content);
    }
    // Only a caller that asks for more than the file has could get here
    // with nothing left to come; it gets an error instead of a hang.
    if (done_ || !ready_.empty()) return fail("a chunk was asked for that is not among the ones to fetch");
    changed_.wait(lock);
  }
}

}  // namespace ombrix
