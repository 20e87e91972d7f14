// The service's life inside its process: the handler shares with the loop's
// thread only the stop signal and a queue on which the loop's end arrives
// beside the manager's control requests.
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "daemon.h"
#include "log.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "service.h"
#include "util/text.h"
#include "version.h"

namespace ombrix {
namespace {

using Deadline = std::chrono::steady_clock::time_point;

// What the service handler waits for: the manager's control requests and
// the end of the loop.
struct ServiceEvent {
  bool loopEnded = false;
  bool restart = false;  // the loop ended asking for the program to start again
  ServiceControl control = ServiceControl::other;
};

// Events in the order they came; the handler takes them one by one.
class EventQueue {
 public:
  void push(ServiceEvent event) {
    std::lock_guard lock(mu_);
    events_.push_back(event);
    arrived_.notify_one();
  }
  // The next event; none when the deadline passes first.
  std::optional<ServiceEvent> pop(std::optional<Deadline> deadline = std::nullopt) {
    std::unique_lock lock(mu_);
    auto ready = [&] { return !events_.empty(); };
    if (!deadline) {
      arrived_.wait(lock, ready);
    } else if (!arrived_.wait_until(lock, *deadline, ready)) {
      return std::nullopt;
    }
    ServiceEvent event = events_.front();
    events_.pop_front();
    return event;
  }

 private:
  std::mutex mu_;
  std::condition_variable arrived_;
  std::deque<ServiceEvent> events_;
};

// Waits for the loop's end, kStopGrace at most, and tells the manager every
// kStopReportEvery that the stop goes on.
void awaitLoopEnd(ServiceHost& host, EventQueue& events, const ServiceWork& work) {
  Deadline end = std::chrono::steady_clock::now() + work.stopGrace;
  for (uint32_t checkPoint = 1; std::chrono::steady_clock::now() < end; ++checkPoint) {
    host.report(ServiceRunState::stopPending, {checkPoint, kStopWaitHint});
    Deadline next = std::min(std::chrono::steady_clock::now() + work.stopReportEvery, end);
    while (auto event = events.pop(next)) {
      if (event->loopEnded) return;
    }
  }
}

}  // namespace

std::string serviceLogPath() { return joinPath(homeDir(), "ombrix-backup.log"); }

void rotateLog(const std::string& path) {
  auto info = statPath(path);
  if (info && info->size > kLogRotateSize) (void)renameReplace(path, path + ".old");
}

ServiceWork serviceWork() { return {runServiceLoop, restartAfterUpdate, kStopGrace, kStopReportEvery}; }

ServiceExit executeService(ServiceHost& host, const ServiceWork& work) {
  host.report(ServiceRunState::startPending);
  auto config = loadConfig();
  if (!config) {
    logLine("cannot start: " + config.error().message());
    logEvent(EventKind::error, EventId::serviceStopped, "Ombrix Backup cannot start: " + config.error().message());
    return {true, 1};
  }
  // The loop's thread may outlive this call (a stop that takes too long):
  // what it shares is kept alive by the thread itself.
  auto events = std::make_shared<EventQueue>();
  auto stop = std::make_shared<StopSignal>();
  // The stop is given on the manager's thread, after its event: the loop
  // hears of it at once, and an end it causes comes after it in the queue.
  host.onControl([events, stop](ServiceControl control) {
    events->push({.control = control});
    if (control != ServiceControl::other) stop->request();
  });
  std::thread([events, stop, config = *config, loop = work.loop] {
    bool restart = loop(config, *stop);
    events->push({.loopEnded = true, .restart = restart});
  }).detach();
  host.report(ServiceRunState::running);
  logEvent(EventKind::information, EventId::serviceStarted,
           std::string("Ombrix Backup ") + kVersion + " started for machine " + quote(config->Name) + " (" +
               config->Server + ")");

  for (;;) {
    ServiceEvent event = *events->pop();
    if (event.loopEnded) {
      logEvent(EventKind::information, EventId::serviceStopped,
               event.restart ? "Ombrix Backup stopped to start again after an update" : "Ombrix Backup stopped");
      if (event.restart) work.restartAfterUpdate();
      return {};
    }
    if (event.control != ServiceControl::other) break;  // stop, shutdown and preshutdown alike
  }
  // A loop that asks for a restart now does not get one: the stop came first.
  awaitLoopEnd(host, *events, work);
  logEvent(EventKind::information, EventId::serviceStopped, "Ombrix Backup stopped");
  return {};
}

bool runWindowsService() {
  ServiceWork work = serviceWork();
  // The service's settings and its log only once the service manager has
  // taken the process: a process it did not start (whose parent's id was
  // only reused by it) goes on as a command, as it was.
  auto ran = runServiceDispatcher([&](ServiceHost& host) {
    adoptServiceEnvironment();
    std::string path = serviceLogPath();
    rotateLog(path);
    if (auto opened = openForAppend(path, 0600)) {
      std::shared_ptr<AppendingFile> file = std::move(*opened);
      setLogSink([file](std::string_view line) { (void)file->append(line); });
    }
    return executeService(host, work);
  });
  if (!ran && ran.error().find<NotAService>()) return false;
  if (!ran) logLine("service failed: " + ran.error().message());
  return true;
}

void restartAfterUpdate() {
  auto exe = currentExe();
  auto helper = exe ? startDetached(*exe, {"restart-service"}) : Result<long>(fail(exe.error()));
  if (helper) {
    logLine("restarting the service through a helper (process " + std::to_string(*helper) + ")");
    return;
  }
  logLine("cannot start the restart helper (" + helper.error().message() +
          "); exiting for the service recovery to restart");
  std::_Exit(1);
}

}  // namespace ombrix
