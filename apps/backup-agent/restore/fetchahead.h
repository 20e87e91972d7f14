// The chunks of a restore, fetched and checked ahead of their writing. One
// thread of its own asks the server for the chunks of the files to restore,
// strictly one request at a time and in the order the files will be
// written; a second unpacks each answer and checks it against its name. The
// restore meanwhile writes the chunks before, so fetching, checking and
// writing share the processor's cores, and the restore waits only for
// chunks that are really not ready yet.
//
// Memory: at most kHeldAnswers chunks are arriving, waiting to be checked,
// being checked or ready without having been taken, so a restore holds no
// more than kHeldAnswers + 1 chunks (the one being written included), each
// as stored, unpacked, or both while it is checked.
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

inline constexpr size_t kHeldAnswers = 3;

class FetchAhead {
 public:
  using Fetch = std::function<Result<ChunkData>(const std::string& name)>;
  // The chunk's content from its answer, or why it is not the chunk named.
  using Unpack = std::function<Result<std::string>(const std::string& name, ChunkData answer)>;

  // Starts fetching the chunks named in `files`, file after file, through
  // `fetch`, which ends a request under way when `stop` (if given) is, and
  // unpacking them through `unpack`. After a failed fetch the rest of that
  // file is not fetched: the restore gives the file up.
  FetchAhead(Fetch fetch, Unpack unpack, std::vector<std::vector<std::string>> files, const StopSignal* stop);
  // The same through the client's getChunk and its stop, and unpackChunk.
  FetchAhead(const Client& client, std::vector<std::vector<std::string>> files);
  // Waits for a fetch or check under way, then ends the threads.
  ~FetchAhead();
  FetchAhead(const FetchAhead&) = delete;
  FetchAhead& operator=(const FetchAhead&) = delete;

  // The next checked chunk of file number `file`, waited for; `name` is the
  // one the caller expects there, and any other is an error, so that a
  // chunk can never land in another's place. Chunks of earlier files not
  // taken are dropped, and the rest of those files never fetched. After the
  // stop it is stoppedError(), even if the chunk is there.
  // REQUIRES: `file` no lower than in the call before; no more calls for a
  // file than it has chunks, and none after an error for it.
  Result<std::string> next(size_t file, const std::string& name);

 private:
  struct Fetched {
    size_t file;
    const std::string* name;
    Result<ChunkData> answer;
  };
  struct Ready {
    size_t file;
    const std::string* name;
    Result<std::string> content;
  };

  void fetchAll();
  void unpackAll();
  // The file and chunk to fetch next, or false when nothing is left.
  bool advance(size_t& file, size_t& chunk);
  bool stopped() const { return stop_ && stop_->requested(); }

  Fetch fetch_;
  Unpack unpack_;
  const std::vector<std::vector<std::string>> files_;
  const StopSignal* stop_;

  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<Fetched> fetched_;  // to check, in fetching order
  std::deque<Ready> ready_;      // checked, in fetching order
  size_t held_ = 0;              // chunks fetched or arriving, not yet taken or dropped
  size_t wanted_ = 0;            // the file the restore is at: earlier ones are dropped
  bool fetchingDone_ = false;    // the fetching thread has fetched all it will
  bool done_ = false;            // ... and the checking thread checked all of that
  bool closing_ = false;
  std::thread fetching_, unpacking_;  // last: they start when everything above is ready
};

}  // namespace ombrix
