// The wall clock and the local time zone.
#pragma once

#include <cstdint>

#include "util/timefmt.h"

namespace ombrix {

Time wallClockNow();
// The local zone's offset from UTC, in seconds, at the given Unix time.
int localOffsetSeconds(int64_t unixSec);

}  // namespace ombrix
