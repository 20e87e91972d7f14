// The chunks of a restore, fetched and checked ahead of their writing.
// Threads of its own ask the server for the chunks of the files to
// restore, up to kFetchesInFlight requests at once (the requests the server
// already serves at once for one machine during a backup), started in the
// order the files will be written and across their boundaries, so that a
// restore of many small files waits one round trip per few files instead
// of one per file. Each thread checks the answer it got against its name;
// the chunks are handed to the writing in their order whatever order they
// arrived in, and the restore waits only for chunks that are really not
// ready yet.
//
// Memory: a request starts only while fewer than kHeldChunks chunks are
// arriving, being checked or ready without having been taken, and while
// the ready ones hold less than kHeldBytes; so a restore holds at most
// about kHeldBytes plus kFetchesInFlight chunks (each as stored, unpacked,
// or both while it is checked) plus the one being written.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api.h"

namespace ombrix {

inline constexpr size_t kFetchesInFlight = 4;
inline constexpr size_t kHeldChunks = 32;
inline constexpr size_t kHeldBytes = 32u << 20;

// How far a FetchAhead runs ahead of the writing.
struct FetchBounds {
  size_t inFlight = kFetchesInFlight;
  size_t chunks = kHeldChunks;
  size_t bytes = kHeldBytes;
};

// Whether a failed fetch or check is the chunk's own fault: the server says
// it is missing, or what it sent is damaged. Anything else (no answer, a
// server error that outlasted the retries, a refused token) says nothing
// about the chunk, and no other chunk would fare better.
bool chunkAtFault(const Error& error);

// The fetches of one piece of work through a client, which end together at
// the first chunk that could not be fetched for a reason not its own: that
// failure stops the other fetches at once, from the fetching thread, so
// that none of them goes on trying a server that does not answer. The
// client's stop ends them too.
// "chunk 0123456789ab… could not be fetched": how a restore and a verify
// name the chunk that ended them.
std::string unfetchedText(const std::string& chunk);

class UnfetchedStop {
 public:
  explicit UnfetchedStop(const Client& client);
  // Called from several threads at once.
  Result<ChunkData> fetch(const std::string& name);
  // The stop of the fetches: the client's, or the first chunk not fetched.
  const StopSignal* stop() const { return &fetching_.signal(); }
  // That chunk and why, once there is one.
  std::optional<std::pair<std::string, Error>> first() const;

 private:
  PartStop fetching_;
  const Client fetcher_;  // under fetching_
  mutable std::mutex mu_;
  std::optional<std::pair<std::string, Error>> first_;
};

class FetchAhead {
 public:
  // Called from several threads at once.
  using Fetch = std::function<Result<ChunkData>(const std::string& name)>;
  // The chunk's content from its answer, or why it is not the chunk named.
  using Unpack = std::function<Result<std::string>(const std::string& name, ChunkData answer)>;

  // Starts fetching the chunks named in `files`, file after file, through
  // `fetch`, which ends a request under way when `stop` (if given) is, and
  // unpacking them through `unpack`. After a failed fetch or check the rest
  // of that file is not fetched: the restore gives the file up.
  FetchAhead(Fetch fetch, Unpack unpack, std::vector<std::vector<std::string>> files, const StopSignal* stop,
             FetchBounds bounds = {});
  // The same through `fetching` and its stop, and unpackChunk.
  FetchAhead(UnfetchedStop& fetching, std::vector<std::vector<std::string>> files);
  // Waits for the fetches and checks under way, then ends the threads.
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
  // A chunk asked for and not yet taken, in the order of the requests.
  struct Slot {
    size_t file;
    const std::string* name;
    std::optional<Result<std::string>> content;  // none while it is fetched and checked
    size_t bytes = 0;                            // of the content
  };

  void fetchAndCheck();
  // Moves to the next chunk to fetch; false when nothing is left.
  bool advance();
  bool roomForMore() const { return slots_.size() < bounds_.chunks && heldBytes_ < bounds_.bytes; }
  void dropFirst();
  bool stopped() const { return stop_ && stop_->requested(); }

  Fetch fetch_;
  Unpack unpack_;
  const std::vector<std::vector<std::string>> files_;
  const StopSignal* stop_;
  const FetchBounds bounds_;

  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<Slot> slots_;
  uint64_t firstSlot_ = 0;   // the number of slots_.front() among all ever asked for
  size_t heldBytes_ = 0;     // of the slots' contents
  size_t file_ = 0, chunk_ = 0;  // the chunk to fetch next
  size_t wanted_ = 0;        // the file the restore is at: earlier ones are dropped
  size_t running_ = 0;       // threads that may still ask for chunks
  bool closing_ = false;
  std::vector<std::thread> threads_;  // last: they start when everything above is ready
};

}  // namespace ombrix
