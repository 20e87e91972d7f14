#include "log.h"

#include <mutex>
#include <string>

#include "util/timefmt.h"

namespace ombrix {
namespace {
std::mutex logMutex;
}  // namespace

void logLine(std::string_view message) {
  std::string line = formatLogStamp(timeNow()) + " ";
  line += message;
  if (line.back() != '\n') line += '\n';
  std::lock_guard lock(logMutex);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace ombrix
