// The tree walk of one backup attempt: expands the job's paths, walks each
// depth first in byte order of names without following links, leaves out
// the home folder and excluded items, writes the manifest line by line,
// chunks every regular file through the uploader, and collects the run's
// problems and its new file index. Problems with single items never stop
// the walk; only an upload failure does.
#pragma once

#include <string>
#include <vector>

#include "api.h"
#include "state.h"
#include "uploader.h"

namespace ombrix {

inline constexpr size_t kMaxProblemTexts = 50;

struct runResult {
  std::string Manifest;
  FileIndex Index;
  std::vector<std::string> Errors;  // the first 50 problem texts
  int64_t ErrCount = 0;             // every problem

  void addError(const std::string& path, const Error& error);
};

Result<runResult> build(const Job& job, Uploader& uploader, const FileIndex* oldIndex);

}  // namespace ombrix
