#include "readview.h"

#include "log.h"

namespace ombrix {

ReadView::ReadView(SnapshotProvider& provider, const std::vector<std::string>& roots, const StopSignal* stop) {
  auto set = provider.take(roots, stop);
  if (set) {
    set_ = std::move(*set);
  } else if (!set.error().find<Stopped>()) {  // a stopped run says so itself
    logLine("reading live files: " + set.error().message());
  }
}

}  // namespace ombrix
