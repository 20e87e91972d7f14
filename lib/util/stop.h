// The stop signal: one request to end a long piece of work early, shared
// by that work and whoever may end it (the interrupt handler of a command,
// later the service's control handler). The work tests it at its natural
// pauses (between items of the walk, before each upload, between restored
// files) and every wait it makes ends at once when the stop is given.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "util/error.h"

namespace ombrix {

class StopSignal {
 public:
  // Gives the stop; any thread may call it, any number of times.
  void request();
  bool requested() const { return requested_.load(); }
  // Waits at most `d`; true when the stop was given (before or during).
  bool waitFor(std::chrono::milliseconds d) const;

 private:
  std::atomic<bool> requested_{false};
  mutable std::mutex mu_;
  mutable std::condition_variable given_;
};

// Marks an error as the end of work that was stopped on request.
class Stopped : public ErrorDetail {};
// "stopped", carrying the Stopped detail.
Error stoppedError();

}  // namespace ombrix
