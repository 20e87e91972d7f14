// The tree walk of one backup attempt: expands the job's paths, walks each
// depth first in byte order of names without following links, leaves out
// the home folder and excluded items, writes the manifest line by line
// (each full 4 MiB piece goes to the uploader at once), chunks every
// regular file through the uploader, hands each file's record to the new
// index as it goes, and collects the run's problems. Problems with single
// items never stop the walk; only an upload failure does.
#pragma once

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

  void addError(const std::string& path, const Error& error);
};

// The job's paths with environment references expanded, made absolute.
std::vector<Result<std::string>> jobRoots(const Job& job);

// The records of `oldIndex` that the walk uses are taken out of it (each
// path is visited once), so that it shrinks while the new one is written.
// Every item is listed and read through `paths` (a snapshot of its volume,
// or the live file); the manifest, the index and the problem texts name the
// original paths.
Result<runResult> build(const Job& job, Uploader& uploader, FileIndex* oldIndex, IndexWriter& newIndex,
                        const ReadPaths& paths = ReadPaths());

}  // namespace ombrix
