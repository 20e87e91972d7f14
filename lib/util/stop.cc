#include "util/stop.h"

#include <memory>

namespace ombrix {

void StopSignal::request() {
  std::lock_guard lock(mu_);
  bool first = !requested_.exchange(true);
  given_.notify_all();
  if (first) {
    for (auto& [watch, action] : actions_) action();
  }
}

StopSignal::Watch::Watch(const StopSignal& stop, std::function<void()> action) : stop_(&stop) {
  std::lock_guard lock(stop.mu_);
  if (stop.requested_) {
    action();
  } else {
    stop.actions_.emplace_back(this, std::move(action));
  }
}

StopSignal::Watch::~Watch() {
  if (stop_ == nullptr) return;
  std::lock_guard lock(stop_->mu_);
  stop_->actions_.remove_if([this](const auto& entry) { return entry.first == this; });
}

bool StopSignal::waitFor(std::chrono::milliseconds d) const {
  std::unique_lock lock(mu_);
  return given_.wait_for(lock, d, [&] { return requested_.load(); });
}

Error stoppedError() { return Error("stopped", std::make_shared<Stopped>()); }

}  // namespace ombrix
