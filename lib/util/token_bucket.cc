#include "util/token_bucket.h"

#include <algorithm>
#include <cmath>
#include <thread>

namespace ombrix {
namespace {

class SteadyPaceClock : public PaceClock {
 public:
  std::chrono::nanoseconds now() override { return std::chrono::steady_clock::now().time_since_epoch(); }
  bool waitFor(std::chrono::nanoseconds span, const StopSignal* stop) override {
    auto rounded = std::chrono::ceil<std::chrono::milliseconds>(span);
    if (stop) return stop->waitFor(rounded);
    std::this_thread::sleep_for(rounded);
    return false;
  }
};

double depthOf(int64_t rate) { return static_cast<double>(rate / TokenBucket::kDepthDivisor); }

}  // namespace

PaceClock& steadyPaceClock() {
  static SteadyPaceClock clock;
  return clock;
}

TokenBucket::TokenBucket(PaceClock& clock, int64_t bytesPerSecond) : clock_(clock) { setRate(bytesPerSecond); }

void TokenBucket::setRate(int64_t bytesPerSecond) {
  std::lock_guard lock(mu_);
  if (rate_ == 0) {
    tokens_ = depthOf(bytesPerSecond);
    filledAt_ = clock_.now();
  } else {
    refill();
    tokens_ = std::min(tokens_, depthOf(bytesPerSecond));
  }
  rate_ = std::max<int64_t>(bytesPerSecond, 0);
}

int64_t TokenBucket::rate() const {
  std::lock_guard lock(mu_);
  return rate_;
}

void TokenBucket::refill() {
  auto now = clock_.now();
  double seconds = std::chrono::duration<double>(now - filledAt_).count();
  filledAt_ = now;
  tokens_ = std::min(tokens_ + seconds * static_cast<double>(rate_), depthOf(rate_));
}

std::chrono::nanoseconds TokenBucket::tryTake(int64_t bytes) {
  std::lock_guard lock(mu_);
  if (rate_ == 0) return std::chrono::nanoseconds::zero();
  refill();
  if (tokens_ < 0) {
    // Rounded up, so that a caller who waits this long finds the debt paid.
    return std::chrono::nanoseconds(static_cast<int64_t>(std::ceil(-tokens_ * 1e9 / static_cast<double>(rate_))));
  }
  tokens_ -= static_cast<double>(bytes);
  return std::chrono::nanoseconds::zero();
}

}  // namespace ombrix
