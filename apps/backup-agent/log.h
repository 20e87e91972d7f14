// The program's log: one line per call, each beginning with the local date
// and time ("2024/05/01 14:30:05 "), on standard error.
#pragma once

#include <cstdio>
#include <string_view>

namespace ombrix {

void logLine(std::string_view message);

}  // namespace ombrix
