// The program's log: one line per call, each beginning with the local date
// and time ("2024/05/01 14:30:05 "). It writes to standard error until the
// service points it at its log file.
#pragma once

#include <cstdio>
#include <string_view>

namespace ombrix {

void logLine(std::string_view message);
// The stream that log lines go to; the caller keeps it open.
void setLogOutput(std::FILE* out);

}  // namespace ombrix
