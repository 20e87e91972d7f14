// The program's log: one line per call, each beginning with the local date
// and time ("2024/05/01 14:30:05 "). Lines go to standard error unless a
// sink is set (the service's log file, a test).
#pragma once

#include <functional>
#include <string_view>

namespace ombrix {

void logLine(std::string_view message);

// Receives each whole line, stamp and final newline included.
using LogSink = std::function<void(std::string_view line)>;
// Sends the lines to `sink` (standard error when empty); returns the sink
// that was set before.
LogSink setLogSink(LogSink sink);

}  // namespace ombrix
