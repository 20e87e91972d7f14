#include "daemon.h"

#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "backup.h"
#include "flags.h"
#include "log.h"
#include "platform/clock.h"
#include "platform/priority.h"
#include "schedule.h"
#include "state.h"
#include "update.h"
#include "util/text.h"
#include "version.h"
#include "webrestore.h"

namespace ombrix {
namespace {

bool refusedToken(const Error& error) {
  const APIError* api = error.find<APIError>();
  return api && api->Status == 401;
}

// What the event log hears of a run: a failure, or the problems that made
// it partial.
void tellEventLog(const Job& job, const Result<Snapshot>& run) {
  // Run meanwhile by a command (backup-now), which tells its own user: the
  // event log would hear of it at every poll while it lasts.
  if (!run && run.error().find<LockHeld>()) return;
  if (!run) {
    logEvent(EventKind::error, EventId::backupFailed,
             "Backup " + quote(job.Name) + " failed: " + run.error().message());
    return;
  }
  if (run->ErrorCount == 0) return;
  std::string text = "Backup " + quote(job.Name) + " finished partial: " + std::to_string(run->FileCount) +
                     " files, " + std::to_string(run->ErrorCount) + " problem(s). The first:" +
                     eventProblems(run->Errors);
  logEvent(EventKind::warning, EventId::backupPartial, text);
}

// Warns once of each spell in which a job goes without a good backup for
// more than a day longer than its schedule allows.
class OverdueWarnings {
 public:
  void check(const Job& job, const jobState& state, Time now) {
    if (!overdue(job, state, now, knownFirstSeen(state.FirstSeen, now), localOffsetSeconds)) {
      told_.erase(job.ID);
      return;
    }
    if (!told_.insert(job.ID).second) return;
    Time last = lastGoodRun(job, state, now);
    logEvent(EventKind::warning, EventId::backupOverdue,
             "Backup " + quote(job.Name) + " has not succeeded " +
                 (last.isZero() ? std::string("yet") : "since " + formatLocalMinutes(last)) +
                 ", more than a day longer than its schedule allows" +
                 (state.LastError.empty() ? "" : "; the last attempt: " + state.LastError));
  }

 private:
  std::set<std::string> told_;
};

// Runs the job on a thread of its own in background mode, so that its
// walk, reads, compression and uploads yield to the user's own work while
// the loop's thread (web restores, the service's stop) keeps normal
// priority.
Result<Snapshot> runInBackground(const Client& client, const Job& job, Time startedAt) {
  std::optional<Result<Snapshot>> run;
  std::thread([&] {
    if (auto s = enterBackgroundMode(); !s) {
      static std::once_flag told;
      std::call_once(told, [&] { logLine("running at normal priority: " + s.error().message()); });
    }
    run = runJob(client, job, startedAt);
  }).join();
  return std::move(*run);
}

// Runs the jobs that are due, in the server's order; false when the stop
// came during one of them.
bool runDueJobs(const Client& client, const std::vector<Job>& jobs, const StopSignal& stop, LoopClock& clock,
                OverdueWarnings& overdueWarnings) {
  for (const Job& job : jobs) {
    jobState state = loadState(job.ID);
    if (Time firstSeen = knownFirstSeen(state.FirstSeen, clock.now()); firstSeen != state.FirstSeen) {
      state.FirstSeen = firstSeen;
      saveState(job.ID, state);
    }
    if (auto reason = due(job, state, clock.now(), state.FirstSeen, localOffsetSeconds)) {
      logLine("running " + quote(job.Name) + " (" + std::string(*reason) + ")");
      auto run = runInBackground(client, job, clock.now());
      if (!run) logLine("backup " + quote(job.Name) + " failed: " + run.error().message());
      tellEventLog(job, run);
      state = loadState(job.ID);
    }
    if (stop.requested()) return false;
    overdueWarnings.check(job, state, clock.now());
  }
  return true;
}

// The loop's client for a configuration: its requests end with the stop,
// and its waits between attempts go through the loop's clock.
Client loopClient(const Config& config, const StopSignal& stop, LoopClock& clock) {
  Client client = Client(config.Server, config.Token).withStop(&stop);
  client.wait = [&stop, &clock](std::chrono::seconds span) { clock.sleepOrStop(span, stop); };
  return client;
}

// config.json when it names another server or token than `current`: the
// machine was enrolled again while the loop ran.
std::optional<Config> newEnrollment(const Config& current) {
  auto saved = loadConfig();
  if (!saved || (saved->Server == current.Server && saved->Token == current.Token)) return std::nullopt;
  return std::move(*saved);
}

// Waits out a refused token, looking at config.json every few seconds so
// that an `enroll --force` meanwhile is taken up at once; true for the stop.
bool awaitNewEnrollment(const Config& current, const StopSignal& stop, LoopClock& clock) {
  for (std::chrono::seconds left = kRefusedTokenWait; left > std::chrono::seconds(0); left -= kEnrollmentCheck) {
    if (clock.sleepOrStop(std::min(left, std::chrono::seconds(kEnrollmentCheck)), stop)) return true;
    if (newEnrollment(current)) return false;
  }
  return false;
}

}  // namespace

void AgentHooks::runWebRestore(const Client& client, const WebRestore& request) {
  ombrix::runWebRestore(client, request);
}

bool AgentHooks::updateOnStart(Time now) { return ombrix::updateOnStart(now); }
bool AgentHooks::updateCannotReachServer(Time now) { return ombrix::updateCannotReachServer(now); }
void AgentHooks::updateReachedServer() { ombrix::updateReachedServer(); }
bool AgentHooks::maybeUpdate(const Client& client, const std::optional<AgentUpdate>& offer, Time now) {
  return ombrix::maybeUpdate(client, offer, now);
}

// In steps of at most a day, so that no span the server names can overflow
// the clocks of the wait.
bool sleepOrStop(std::chrono::seconds span, const StopSignal& stop) {
  constexpr std::chrono::seconds kStep = std::chrono::hours(24);
  for (; span > kStep; span -= kStep) {
    if (stop.waitFor(kStep)) return true;
  }
  return stop.waitFor(span);
}

bool runDaemon(const Config& startConfig, const StopSignal& stop, LoopClock& clock, DaemonHooks& hooks) {
  Config config = startConfig;
  Client client = loopClient(config, stop, clock);
  logLine(std::string("Ombrix Backup ") + kVersion + " running for machine " + quote(config.Name) + " (" +
          config.Server + ")");
  if (hooks.updateOnStart(clock.now())) return true;

  std::chrono::seconds pollInterval = kFirstPollInterval;
  int failures = 0;
  OverdueWarnings overdueWarnings;
  for (;;) {
    if (auto renewed = newEnrollment(config)) {
      config = std::move(*renewed);
      client = loopClient(config, stop, clock);
      logLine("this machine was set up again: now running for machine " + quote(config.Name) + " (" + config.Server +
              ")");
    }
    auto agentConfig = client.config();
    if (stop.requested()) return false;
    if (!agentConfig && refusedToken(agentConfig.error())) {
      logLine(
          "this machine was removed from Ombrix or its token is no longer valid; set it up again with "
          "`ombrix-backup enroll`. Checking again in 10 minutes.");
      if (awaitNewEnrollment(config, stop, clock)) return false;
      continue;
    }
    if (!agentConfig) {
      if (hooks.updateCannotReachServer(clock.now())) return true;
      failures = std::min(failures + 1, kLongestBackOffMinutes);
      logLine("cannot reach " + config.Server + ": " + agentConfig.error().message() + " (retrying in " +
              std::to_string(failures) + "m0s)");
      if (clock.sleepOrStop(std::chrono::minutes(failures), stop)) return false;
      continue;
    }
    hooks.updateReachedServer();
    saveKnownJobs(*agentConfig);
    if (agentConfig->PollSeconds >= kShortestPollSeconds) {
      pollInterval = std::chrono::seconds(std::min(agentConfig->PollSeconds, kLongestPollSeconds));
    }
    for (const WebRestore& request : agentConfig->Restores) {
      hooks.runWebRestore(client, request);
      if (stop.requested()) return false;
    }
    if (!runDueJobs(client, agentConfig->Jobs, stop, clock, overdueWarnings)) return false;
    if (hooks.maybeUpdate(client, agentConfig->Update, clock.now())) return true;
    if (clock.sleepOrStop(pollInterval, stop)) return false;
    failures = 0;
  }
}

bool runBackgroundLoop(const Config& config, const StopSignal& stop) {
  RealClock clock;
  AgentHooks hooks;
  return runDaemon(config, stop, clock, hooks);
}

// How often a service that found another loop at work looks again.
constexpr std::chrono::seconds kLoopLockRetry{60};

bool runServiceLoop(const Config& config, const StopSignal& stop) {
  setLockHolder("service");
  auto lock = lockBackgroundLoop();
  for (bool told = false; !lock; lock = lockBackgroundLoop()) {
    if (!told) logLine(lock.error().message() + "; the service waits until it ends");
    told = true;
    if (sleepOrStop(kLoopLockRetry, stop)) return false;
  }
  bool restart = runBackgroundLoop(config, stop);
  (*lock)();
  return restart;
}

Status cmdRun(const Args&) {
  auto config = loadConfig();
  if (!config) return fail(config.error());
  setLockHolder("run");
  auto lock = lockBackgroundLoop();
  if (!lock) return fail(lock.error());
  bool restart = runBackgroundLoop(*config, stopOnInterrupt(SecondInterrupt::ignored));
  (*lock)();
  if (!restart) return {};
  logLine("exiting so the service manager starts Ombrix Backup again");
  return fail(Error("restart requested", std::make_shared<ExitRequest>(3)));
}

}  // namespace ombrix
