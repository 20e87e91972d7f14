#include "log.h"

#include <mutex>
#include <string>

#include "util/timefmt.h"

namespace ombrix {
namespace {
std::mutex logMutex;
std::FILE* logOutput = nullptr;  // standard error until set
}  // namespace

void setLogOutput(std::FILE* out) {
  std::lock_guard lock(logMutex);
  logOutput = out;
}

void logLine(std::string_view message) {
  std::string line = formatLogStamp(timeNow()) + " ";
  line += message;
  if (line.back() != '\n') line += '\n';
  std::lock_guard lock(logMutex);
  std::FILE* out = logOutput ? logOutput : stderr;
  std::fwrite(line.data(), 1, line.size(), out);
  std::fflush(out);
}

}  // namespace ombrix
