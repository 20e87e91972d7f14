/*
 * Sends log lines and events to replaceable sinks, or without one to stderr and writeEvent. Each
 * sink has its own mutex, held during the call, so messages from several threads don't mix. A sink
 * must not log to or replace its own kind, as the mutex isn't recursive.
 */
#include "log.h"

#include <cstdio>
#include <mutex>
#include <string>

#include "platform/clock.h"
#include "util/timefmt.h"

namespace ombrix {
namespace {

std::mutex logMutex;
LogSink currentSink;
std::mutex eventMutex;
EventSink currentEventSink;

}  // namespace

void logLine(std::string_view message) {
  std::string line = formatLogStamp(timeNow()) + " ";
  line += message;
  if (line.back() != '\n') line += '\n';
  std::lock_guard lock(logMutex);
  if (currentSink) {
    currentSink(line);
    return;
  }
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

LogSink setLogSink(LogSink sink) {
  std::lock_guard lock(logMutex);
  // After the swap, sink holds the previous one for the caller to restore; an empty sink brings
  // back stderr.
  std::swap(currentSink, sink);
  return sink;
}

std::string eventProblems(const std::vector<std::string>& problems) {
  std::string lines;
  // Each problem starts with a newline, so the result can follow a heading; those past
  // kEventProblems are dropped.
  for (size_t i = 0; i < problems.size() && i < kEventProblems; ++i) lines += "\n" + problems[i];
  return lines;
}

void logEvent(EventKind kind, EventId id, std::string_view text) {
  std::lock_guard lock(eventMutex);
  if (currentEventSink) {
    currentEventSink(kind, id, text);
    return;
  }
  writeEvent(kind, static_cast<uint32_t>(id), text);
}

EventSink setEventSink(EventSink sink) {
  std::lock_guard lock(eventMutex);
  std::swap(currentEventSink, sink);
  return sink;
}

}  // namespace ombrix
