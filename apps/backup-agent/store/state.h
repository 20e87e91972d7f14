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
#include <vector>

#include "file_index.h"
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
  // Of the last successful run that had problems: their count and the
  // first few texts (at most kKeptProblems, each cut to kKeptProblemBytes).
  int64_t LastProblemCount = 0;
  std::vector<std::string> LastProblems;
  // Of the last successful run: the files that changed every time they
  // were read (the first kKeptProblems of them) and their count.
  int64_t AlwaysChangingCount = 0;
  std::vector<std::string> AlwaysChanging;
};

inline constexpr size_t kKeptProblems = 3;
inline constexpr size_t kKeptProblemBytes = 300;

// Records a successful run's problems in the state, bounded; none clears them.
void keepProblems(jobState& state, int64_t count, const std::vector<std::string>& problems);


std::string stateDir();
// The file-name stem of a job id: lower-cased, every character other than
// "-", 0-9 and a-z replaced by "_".
std::string safeID(std::string_view id);

jobState loadState(const std::string& id);
// A state that cannot be written (a full disk) is kept in memory instead,
// and loadState gives it back, for this process's life or until a save
// succeeds: what the loop learnt (when it first saw the job, its last run,
// the request it took up) holds meanwhile. The first failure of such a
// spell is logged, with its cause, unless a one-shot command tells of it
// (UnsavedNotice).
void saveState(const std::string& id, const jobState& state);

// What this process could not write of a job's files at its last try, each
// with its failure: the state (kept in memory, see saveState) and the index
// (the one before stays in force).
struct UnsavedFiles {
  std::optional<Error> state;
  std::optional<Error> index;
};
UnsavedFiles unsavedFiles(const std::string& id);

// Who tells of a state that cannot be saved: saveState's log line, true for
// the service and `run`, whose processes live on with the state; or the
// one-shot command that ran the job, whose process ends with the run, with
// unsavedWarning once it is over.
enum class UnsavedNotice { logged, byTheCommand };
// Returns the setting before.
UnsavedNotice setUnsavedNotice(UnsavedNotice notice);

// The one-shot command's warning line: what could not be saved and what
// follows for the next run and `status`; empty when all was saved.
std::string unsavedWarning(const UnsavedFiles& unsaved);

std::string indexPath(const std::string& id);
std::optional<FileIndex> loadIndex(const std::string& id);

inline constexpr size_t kIndexMemberBytes = 1u << 20;

// Writes a job's new index while the walk makes it, so that it is never
// held whole: the records go out in the order they come, as the text of
// one JSON object cut into gzip members of about kIndexMemberBytes (any
// gzip reader joins them), into the index's ".tmp" file. Only commit puts
// that file in place of the index; a writer given up, or one whose file
// could not be created or written, leaves the old index in force and
// removes its ".tmp" file. Whether the commit went through is told by
// unsavedFiles.
class IndexWriter {
 public:
  // `tmpSuffix` names the file written until the commit: a checkpoint of a
  // run is written beside the run's own new index.
  explicit IndexWriter(const std::string& id, std::string_view tmpSuffix = ".tmp");
  ~IndexWriter();
  IndexWriter(const IndexWriter&) = delete;
  IndexWriter& operator=(const IndexWriter&) = delete;

  // REQUIRES: each path at most once.
  void add(std::string_view path, const cached& record);
  void commit();

  // Called with every record added, on the adding thread.
  std::function<void(std::string_view path, const cached& record)> onAdd;

 private:
  void writeMember();
  void discard();
  std::string tmpPath() const { return path_ + tmpSuffix_; }

  std::string path_;
  std::string tmpSuffix_;
  std::unique_ptr<WritableFile> file_;  // null once a write failed
  std::optional<Error> failure_;        // why the index cannot be committed
  GzipCompressor gzip_;
  std::string text_;  // the text not yet written
  bool written_ = false;  // whether a record was added
};

// The JSON text of the index (before gzip), keys sorted.
std::string encodeIndex(const FileIndex& index);
std::optional<FileIndex> decodeIndex(std::string_view json);

// What this process is, as the locks it takes tell others: "service",
// "run" or "backup-now" (one word); none is told until it is set.
void setLockHolder(std::string_view what);

// Marks the error of a lock that another run holds.
class LockHeld : public ErrorDetail {};

// Takes the job's lock; the returned operation releases it. The lock names
// its holder by process id, time, the holder's start mark
// (processStartMark) and what it is (setLockHolder). A lock left by a
// process that no longer runs is taken over at once, a lock whose holder
// cannot be judged after 26 hours. A lock whose content cannot be written
// (a full disk) is not kept: the error is returned. A lock held says since
// when and by what: "this backup job is already running (since ..., by
// the service)".
Result<std::function<void()>> lockJob(const std::string& id);
// The same for the background loop of the home folder (the service or
// `run`): one at a time works on its jobs.
Result<std::function<void()>> lockBackgroundLoop();
// Of a job whose lock is held: since when and by what ("since 2027-01-03
// 10:02, by the service"); nothing when it is free or stale.
std::optional<std::string> jobRunning(const std::string& id);

inline constexpr int64_t kStaleLockSeconds = 26 * 3600;
inline constexpr int64_t kEmptyLockSeconds = 60;

// Whether a lock with this content, last changed at `lockSec` (Unix
// seconds), belongs to no running process: its holder's start mark differs
// from the one recorded (the id was reused), or, for a lock without a mark,
// the process started after the lock's time. A lock whose holder cannot be
// judged so is stale after 26 hours.
bool lockIsStale(std::string_view content, int64_t lockSec, int64_t nowSec);

}  // namespace ombrix
