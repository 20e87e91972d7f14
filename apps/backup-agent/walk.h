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

// Whether a pattern excludes the item; `path` is its manifest path ("/"
// separators), `name` its last element.
bool excluded(const std::vector<std::string>& patterns, const std::string& path, const std::string& name);
// Whether the glob (*, ?, [classes]) covers the whole text; "/" is never
// matched by a wildcard.
bool globMatch(std::string_view pattern, std::string_view text);

// Replaces $NAME, ${NAME} and %NAME% references with environment values.
std::string expandPath(std::string_view text);

}  // namespace ombrix
