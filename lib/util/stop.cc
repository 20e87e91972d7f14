#include "util/stop.h"

#include <memory>

namespace ombrix {

void StopSignal::request() {
  std::lock_guard lock(mu_);
  requested_ = true;
  given_.notify_all();
}

bool StopSignal::waitFor(std::chrono::milliseconds d) const {
  std::unique_lock lock(mu_);
  return given_.wait_for(lock, d, [&] { return requested_.load(); });
}

Error stoppedError() { return Error("stopped", std::make_shared<Stopped>()); }

}  // namespace ombrix
