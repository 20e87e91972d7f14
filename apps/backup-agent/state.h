// Per-job files in the home folder's "state" folder: the job's state (last
// run, last failure, the web request it last took up, when it was first
// seen), its file index (size, time and chunks of every file of the last
// completed backup) and its lock (one run of a job at a time on the machine,
// across processes).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/fs.h"
#include "util/error.h"
#include "util/gzip.h"
#include "util/timefmt.h"

namespace ombrix {

struct jobState {
  Time LastRun;
  Time LastAttempt;
  bool LastFailed = false;
  std::string LastError;
  std::string LastRequest;
  Time FirstSeen;
};

// One file of the index. A record without a chunk list is never used, and
// neither is one without a change time and file identity (indexes written
// before they were recorded): such a file is read once more.
struct cached {
  int64_t Size = 0;                            // "s"
  int64_t MtimeNs = 0;                         // "m"
  std::optional<std::vector<std::string>> Chunks;  // "c"
  std::optional<int64_t> CtimeNs;              // "ct": change time, nanoseconds since 1970
  std::optional<uint64_t> FileID;              // "id": inode number, or Windows file ID
};
using FileIndex = std::unordered_map<std::string, cached>;

std::string stateDir();
// The file-name stem of a job id: lower-cased, every character other than
// "-", 0-9 and a-z replaced by "_".
std::string safeID(std::string_view id);

jobState loadState(const std::string& id);
// A state that cannot be written (a full disk) is kept in memory instead,
// and loadState gives it back, for this process's life or until a save
// succeeds: what the loop learnt (when it first saw the job, its last run,
// the request it took up) holds meanwhile. The first failure of such a
// spell is logged, with its cause.
void saveState(const std::string& id, const jobState& state);

std::string indexPath(const std::string& id);
std::optional<FileIndex> loadIndex(const std::string& id);

inline constexpr size_t kIndexMemberBytes = 1u << 20;

// Writes a job's new index while the walk makes it, so that it is never
// held whole: the records go out in the order they come, as the text of
// one JSON object cut into gzip members of about kIndexMemberBytes (any
// gzip reader joins them), into the index's ".tmp" file. Only commit puts
// that file in place of the index; a writer given up, or one whose file
// could not be created or written, leaves the old index in force.
class IndexWriter {
 public:
  explicit IndexWriter(const std::string& id);
  IndexWriter(const IndexWriter&) = delete;
  IndexWriter& operator=(const IndexWriter&) = delete;

  // REQUIRES: each path at most once.
  void add(std::string_view path, const cached& record);
  void commit();

 private:
  void writeMember();

  std::string path_;
  std::unique_ptr<WritableFile> file_;  // null once a write failed
  GzipCompressor gzip_;
  std::string text_;  // the text not yet written
  bool written_ = false;  // whether a record was added
};

// The JSON text of the index (before gzip), keys sorted.
std::string encodeIndex(const FileIndex& index);
std::optional<FileIndex> decodeIndex(std::string_view json);

// Takes the job's lock; the returned operation releases it. A lock left by
// a process that no longer runs (its id and the lock's time say which) is
// taken over at once, any lock after 26 hours.
Result<std::function<void()>> lockJob(const std::string& id);

inline constexpr int64_t kStaleLockSeconds = 26 * 3600;
inline constexpr int64_t kEmptyLockSeconds = 60;

// Whether a lock with this content, last changed at `lockSec` (Unix
// seconds), belongs to no running process, or is older than 26 hours.
bool lockIsStale(std::string_view content, int64_t lockSec, int64_t nowSec);

}  // namespace ombrix
