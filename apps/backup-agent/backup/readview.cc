#include "readview.h"

#include "log.h"

namespace ombrix {
namespace {

// Whether no snapshot could be had here at all: nothing the run should
// count as its problem.
bool unavailable(const Error& e) {
  auto* failure = e.find<SnapshotFailure>();
  return failure && failure->kind == SnapshotFailure::Kind::unavailable;
}

}  // namespace

ReadView::ReadView(SnapshotProvider& provider, const std::vector<std::string>& roots, const StopSignal* stop) {
  auto set = provider.take(roots, stop);
  if (set) {
    set_ = std::move(*set);
    for (const std::string& problem : set_->paths().problems()) logLine(problem);
  } else if (!set.error().find<Stopped>()) {  // a stopped run says so itself
    std::string fallback = "reading live files: " + set.error().message();
    logLine(fallback);
    if (!unavailable(set.error())) live_ = ReadPaths::withProblems({}, {fallback});
  }
}

}  // namespace ombrix
