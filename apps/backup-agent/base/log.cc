#include "log.h"

#include <cstdio>
#include <mutex>
#include <string>

#include "util/timefmt.h"

namespace ombrix {
namespace {

std::mutex logMutex;
LogSink currentSink;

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
  std::swap(currentSink, sink);
  return sink;
}

}  // namespace ombrix
