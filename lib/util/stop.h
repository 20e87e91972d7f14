// The stop signal: one request to end a long piece of work early, shared
// by that work and whoever may end it (the interrupt handler of a command,
// later the service's control handler). The work tests it at its natural
// pauses (between items of the walk, before each upload, between restored
// files) and every wait it makes ends at once when the stop is given.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <utility>

#include "util/error.h"

namespace ombrix {

class StopSignal {
 public:
  // Gives the stop; any thread may call it, any number of times.
  void request();
  bool requested() const { return requested_.load(); }
  // Waits at most `d`; true when the stop was given (before or during).
  bool waitFor(std::chrono::milliseconds d) const;

  // While it lives, `action` runs once when the stop is given (at once
  // when it already was), on the thread that gives it: for a blocking call
  // that only another thread can end (closing what it waits on). Once it is
  // gone the action neither runs nor is running. REQUIRES: the action is
  // short and touches no StopSignal (but a PartStop's own, below).
  class Watch {
   public:
    Watch() = default;
    Watch(const StopSignal& stop, std::function<void()> action);
    ~Watch();
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;

   private:
    const StopSignal* stop_ = nullptr;
  };

 private:
  std::atomic<bool> requested_{false};
  mutable std::mutex mu_;
  mutable std::condition_variable given_;
  mutable std::list<std::pair<const Watch*, std::function<void()>>> actions_;  // under mu_
};

// The stop of one part of some work: given by the part's owner to end the
// part alone (its requests and waits at once), and given too whenever the
// whole work's stop is given. Its own watches may run on the thread that
// gives the outer stop, inside that stop's watch (locks only ever go from
// the outer signal to this one).
class PartStop {
 public:
  explicit PartStop(const StopSignal* outer) {
    if (outer) relay_.emplace(*outer, [this] { own_.request(); });
  }
  const StopSignal& signal() const { return own_; }
  void request() { own_.request(); }

 private:
  StopSignal own_;
  std::optional<StopSignal::Watch> relay_;  // after own_: gone before it
};

// Marks an error as the end of work that was stopped on request.
class Stopped : public ErrorDetail {};
// "stopped", carrying the Stopped detail.
Error stoppedError();

}  // namespace ombrix
