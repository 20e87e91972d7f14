// The tree walk of one backup attempt: expands the job's paths, walks each
// depth first in byte order of names without following links, leaves out
// the home folder and excluded items, writes the manifest line by line
// (each full 4 MiB piece goes to the uploader at once), chunks every
// regular file through the uploader, hands each file's record to the new
// index as it goes, and collects the run's problems. Problems with single
// items never stop the walk; only an upload failure does.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "api.h"
#include "platform/snapshot.h"
#include "state.h"
#include "uploader.h"

namespace ombrix {

inline constexpr size_t kMaxProblemTexts = 50;

struct runResult {
  std::vector<std::string> ManifestPieces;  // the names of the manifest's pieces, in order
  std::vector<std::string> Errors;  // the first 50 problem texts
  int64_t ErrCount = 0;             // every problem
  // The files that changed every time they were read (the first few).
  std::vector<std::string> AlwaysChanging;
  int64_t AlwaysChangingCount = 0;

  void addError(const std::string& path, const Error& error);
};

// The job's paths with environment references expanded, made absolute: one
// for each of `Job::Paths`, or why it could not be. Worked out once per
// attempt, so that its snapshot set and its walks cover the same paths
// however the environment or the working folder change meanwhile.
using JobRoots = std::vector<Result<std::string>>;
JobRoots jobRoots(const Job& job);

// What a walk tells as it goes: for a status line, or for the report of a
// dry run. Called on the walk's thread.
class WalkObserver {
 public:
  virtual ~WalkObserver() = default;
  // A regular file is about to be read (in a dry run: opened).
  virtual void reading(const std::string& path) { (void)path; }
  // A regular file got its line: `read` when its contents were read (in a
  // dry run: would be), not taken unchanged from the index.
  virtual void file(const std::string& path, int64_t size, bool read) { (void)path, (void)size, (void)read; }
  // An item that gets no line, and why (its problems go to the result).
  virtual void leftOut(const std::string& path, std::string_view why) { (void)path, (void)why; }
};

// How often a file that changed while it was read is read again within the
// run, and the pause before each new read (true when the stop ended it).
// A file saved while the walk passed is whole a moment later; one that
// changes every time (an open database) keeps its last good copy.
struct RereadPolicy {
  int reads = 3;
  std::function<bool()> pause;
};

// The walk of `roots`, the job's as jobRoots gave them. The records of
// `oldIndex` that the walk uses are taken (FileIndex::take: each path is
// visited once, and a record is handed out once).
// Every item is listed and read through `paths` (a snapshot of its volume,
// or the live file); the manifest, the index and the problem texts name the
// original paths.
Result<runResult> build(const Job& job, const JobRoots& roots, Uploader& uploader, FileIndex* oldIndex,
                        IndexWriter& newIndex,
                        const ReadPaths& paths = ReadPaths(), WalkObserver* observer = nullptr,
                        const RereadPolicy& reread = RereadPolicy());

// The same walk with nothing read, sent or written: every file that a
// backup would read or take from `oldIndex`, and every item it would leave
// out, goes to `observer`. A file to read is opened as a backup opens it
// and closed unread, so that the problems are the backup's. The records of
// `oldIndex` are taken as by a backup; nothing is written anywhere.
// The walk ends early when `stop` is given.
Result<runResult> dryRun(const Job& job, FileIndex* oldIndex, WalkObserver& observer, const StopSignal* stop);

}  // namespace ombrix
