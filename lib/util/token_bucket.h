// A rate limit that several threads share: a token bucket counted in bytes.
//
// A caller may go ahead once the bucket is not in debt, and then takes its
// whole count at once, going into debt for a body larger than the bucket
// holds; the next caller waits until the debt is paid off at the rate. So
// over any span of T seconds at most rate * T + depth + one body go out,
// however many threads send, and a body never waits for more than the
// bodies before it. The bucket never waits itself: it says how long the
// debt lasts, and the caller waits as much of that as it likes and asks
// again, so that a rate changed meanwhile holds for the rest of the wait.
// The clock and the waits are given, so that tests run on simulated time.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>

#include "util/stop.h"

namespace ombrix {

class PaceClock {
 public:
  virtual ~PaceClock() = default;
  virtual std::chrono::nanoseconds now() = 0;
  // Waits `span`, or less when the stop (if any) is given; true for the stop.
  virtual bool waitFor(std::chrono::nanoseconds span, const StopSignal* stop) = 0;
};

// The monotonic clock and real waits.
PaceClock& steadyPaceClock();

class TokenBucket {
 public:
  // What the bucket holds: a tenth of a second at the rate, so that a pause
  // of the sender does not turn into a burst later.
  static constexpr int64_t kDepthDivisor = 10;

  explicit TokenBucket(PaceClock& clock, int64_t bytesPerSecond = 0);
  // 0 for no limit. A debt stays; saved-up tokens beyond the new depth go.
  void setRate(int64_t bytesPerSecond);
  int64_t rate() const;
  // Counts `bytes` and returns zero when they may be sent now; otherwise
  // counts nothing and returns how long the debt before them lasts at the
  // present rate.
  std::chrono::nanoseconds tryTake(int64_t bytes);

 private:
  void refill();  // under mu_

  PaceClock& clock_;
  mutable std::mutex mu_;
  int64_t rate_ = 0;
  double tokens_ = 0;  // bytes that may go at once; below zero, a debt
  std::chrono::nanoseconds filledAt_{0};
};

}  // namespace ombrix
