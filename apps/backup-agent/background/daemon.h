// The agent's background life: poll the server for this machine's
// configuration, carry out the restores requested on the website, run the
// jobs that are due one after another, hand the release offer to the
// self-update, and sleep until the next poll. It runs inside the service and
// in the foreground under `run`, until the stop signal or a restart request.
#pragma once

#include <chrono>
#include <optional>

#include "api.h"
#include "output.h"
#include "config.h"
#include "platform/clock.h"
#include "util/stop.h"
#include "util/timefmt.h"

namespace ombrix {

// What the loop hands to the self-update and to restores requested on the
// website. Each `true` asks the loop to end so that the program is started
// again (a new release is in place, or an update was rolled back).
class DaemonHooks {
 public:
  virtual ~DaemonHooks() = default;
  virtual bool updateOnStart(Time now) = 0;
  virtual bool updateCannotReachServer(Time now) = 0;
  virtual void updateReachedServer() = 0;
  // Claims the request and reports its outcome to the server itself.
  virtual void runWebRestore(const Client& client, const WebRestore& request) = 0;
  virtual bool maybeUpdate(const Client& client, const std::optional<AgentUpdate>& offer, Time now) = 0;
};

// The loop's partners in this program: restores requested on the website
// and the self-update (update.h).
class AgentHooks : public DaemonHooks {
 public:
  bool updateOnStart(Time now) override;
  bool updateCannotReachServer(Time now) override;
  void updateReachedServer() override;
  void runWebRestore(const Client& client, const WebRestore& request) override;
  bool maybeUpdate(const Client& client, const std::optional<AgentUpdate>& offer, Time now) override;
};

// The loop's time: the clock it reads and every wait it makes (the poll
// interval, the back-off, the wait after a refused token, and the client's
// waits between attempts). Tests run it on simulated time.
class LoopClock {
 public:
  virtual ~LoopClock() = default;
  virtual Time now() = 0;
  // Waits `span`, or less when the stop is given; true for the stop.
  virtual bool sleepOrStop(std::chrono::seconds span, const StopSignal& stop) = 0;
};

// Waits `span` in real time or until the stop; true for the stop.
bool sleepOrStop(std::chrono::seconds span, const StopSignal& stop);

// The wall clock and real waits.
class RealClock : public LoopClock {
 public:
  Time now() override { return timeNow(); }
  bool sleepOrStop(std::chrono::seconds span, const StopSignal& stop) override {
    return ombrix::sleepOrStop(span, stop);
  }
};

inline constexpr std::chrono::seconds kFirstPollInterval{60};
inline constexpr int64_t kShortestPollSeconds = 15;
// Schedules are only looked at after a poll: a server that asked for
// longer would leave scheduled jobs waiting beyond their time.
inline constexpr int64_t kLongestPollSeconds = 24 * 3600;
inline constexpr std::chrono::minutes kRefusedTokenWait{10};
// How often the wait for a refused token looks for a new enrollment.
inline constexpr std::chrono::seconds kEnrollmentCheck{15};
inline constexpr int kLongestBackOffMinutes = 10;

// Runs the loop until the stop (false) or until the program must end so
// that it is started again (true). A backup under way when the stop comes
// ends within seconds and is reported as interrupted. config.json is read
// again before every poll, so that a new enrollment (after a refused token,
// `enroll --force`) takes over from `startConfig`.
bool runDaemon(const Config& startConfig, const StopSignal& stop, LoopClock& clock, DaemonHooks& hooks);

// The loop as `run` and the service run it: real time, and the program's
// own hooks.
bool runBackgroundLoop(const Config& config, const StopSignal& stop);

// The loop as the service runs it: once the home folder's loop lock is
// free (a `run` may hold it for a while), checked every minute.
bool runServiceLoop(const Config& config, const StopSignal& stop);

// The `run` command: the loop in the foreground, stopped by the first
// Ctrl+C or SIGTERM; status 3 when the program must be started again.
// Refused while another loop (the service, another `run`) works on the
// same home folder.
Status cmdRun(const Args& args);

}  // namespace ombrix
