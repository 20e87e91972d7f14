// The chunks of a restore, fetched ahead of their writing. A thread of its
// own asks the server for the chunks of the files to restore, strictly one
// request at a time and in the order the files will be written, while the
// restore unpacks, checks and writes the chunks before; the restore waits
// only for answers that are really not there yet.
//
// Memory: at most kHeldAnswers answers are fetched or arriving without
// having been taken, so a restore holds no more than kHeldAnswers + 1
// chunks as stored (the one being written included), plus that one unpacked.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api.h"

namespace ombrix {

inline constexpr size_t kHeldAnswers = 2;

class FetchAhead {
 public:
  using Fetch = std::function<Result<ChunkData>(const std::string& name)>;

  // Starts fetching the chunks named in `files`, file after file, through
  // `fetch`, which ends a request under way when `stop` (if given) is. After
  // a failed fetch the rest of that file is not fetched: the restore gives
  // the file up.
  FetchAhead(Fetch fetch, std::vector<std::vector<std::string>> files, const StopSignal* stop);
  // The same through the client's getChunk and its stop.
  FetchAhead(const Client& client, std::vector<std::vector<std::string>> files);
  // Waits for a fetch under way, then ends the thread.
  ~FetchAhead();
  FetchAhead(const FetchAhead&) = delete;
  FetchAhead& operator=(const FetchAhead&) = delete;

  // The next answer for file number `file`, waited for. Answers of earlier
  // files not taken are dropped, and the rest of those files never fetched.
  // After the stop it is stoppedError(), even if the answer is there.
  // REQUIRES: `file` no lower than in the call before; no more calls for a
  // file than it has chunks, and none after an error for it.
  Result<ChunkData> next(size_t file);

 private:
  struct Answer {
    size_t file;
    Result<ChunkData> chunk;
  };

  void run();
  // The file and chunk to fetch next, or false when nothing is left.
  bool advance(size_t& file, size_t& chunk);

  Fetch fetch_;
  const std::vector<std::vector<std::string>> files_;
  const StopSignal* stop_;

  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<Answer> answers_;
  size_t wanted_ = 0;   // the file the restore is at: earlier ones are dropped
  bool done_ = false;   // the thread has fetched all it will
  bool closing_ = false;
  std::thread thread_;  // last: starts when everything above is ready
};

}  // namespace ombrix
