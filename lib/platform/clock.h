// The machine's clock and time zone, and the text forms of times in that
// zone (util/timefmt.h's, given the machine's zone).
#pragma once

#include <cstdint>
#include <string>

#include "util/timefmt.h"

namespace ombrix {

Time timeNow();
// The local zone's offset from UTC, in seconds, at the given Unix time.
int localOffsetSeconds(int64_t unixSec);

inline std::string formatRFC3339(Time t) { return formatRFC3339(t, localOffsetSeconds); }
inline std::string formatRFC3339Seconds(Time t) { return formatRFC3339Seconds(t, localOffsetSeconds); }
inline std::string formatLocalMinutes(Time t) { return formatLocalMinutes(t, localOffsetSeconds); }
inline std::string formatLogStamp(Time t) { return formatLogStamp(t, localOffsetSeconds); }

}  // namespace ombrix
