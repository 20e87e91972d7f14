// How much memory this process has held at most, for tests of streaming.
#pragma once

#include <cstdint>

namespace ombrix {

// The peak resident set (POSIX) or peak working set (Windows) in bytes so
// far; 0 when the system does not tell.
int64_t peakMemoryBytes();

}  // namespace ombrix
