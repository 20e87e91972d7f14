// The program's log: one line per call, each beginning with the local date
// and time ("2024/05/01 14:30:05 "). Lines go to standard error unless a
// sink is set (the service's log file, a test). Beside it, the events of
// the background work that an administrator's monitoring wants to see, for
// the system's event log (platform/eventlog.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/eventlog.h"

namespace ombrix {

void logLine(std::string_view message);

// Receives each whole line, stamp and final newline included.
using LogSink = std::function<void(std::string_view line)>;
// Sends the lines to `sink` (standard error when empty); returns the sink
// that was set before.
LogSink setLogSink(LogSink sink);

// The events' ids, which monitoring filters by; messages.mc gives each its
// message (the event's own text), and a new id needs its entry there.
enum class EventId : uint32_t {
  serviceStarted = 1,
  serviceStopped = 2,
  backupPartial = 10,
  backupFailed = 11,
  webRestoreFailed = 20,
  updateApplied = 30,
  updateRefused = 31,
  updateRolledBack = 32,
  backupOverdue = 40,
};

// How many of its problems an event about a backup or a restore names.
inline constexpr size_t kEventProblems = 5;
// The first kEventProblems of `problems`, each on a line of its own after a
// newline.
std::string eventProblems(const std::vector<std::string>& problems);

// Writes an event to the system's event log, or to the sink when one is set.
void logEvent(EventKind kind, EventId id, std::string_view text);
using EventSink = std::function<void(EventKind kind, EventId id, std::string_view text)>;
// Sends the events to `sink` (the system's log when empty); returns the
// sink that was set before.
EventSink setEventSink(EventSink sink);

}  // namespace ombrix
