// Points in time and their text forms in a given zone: RFC 3339 with the
// zone's offset (as the state files and lock files store them) and the short
// forms shown to users and written before every log line. The machine's
// clock and zone are platform/clock.h's.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "util/error.h"

namespace ombrix {

// Seconds and nanoseconds since 1970-01-01 00:00:00 UTC. The default value
// is the zero time, year 1 January 1 00:00:00 UTC, which means "never".
struct Time {
  static constexpr int64_t kZeroSec = -62135596800;
  int64_t sec = kZeroSec;
  int32_t nsec = 0;

  bool isZero() const { return sec == kZeroSec && nsec == 0; }
  int64_t unixNano() const { return sec * 1000000000 + nsec; }
  friend auto operator<=>(const Time&, const Time&) = default;
};

// A time zone: its offset from UTC, in seconds, at a moment given in Unix
// seconds. The machine's own is localOffsetSeconds (platform/clock.h).
using TimeZone = std::function<int(int64_t unixSec)>;

// RFC 3339 in the zone's time with as many fraction digits as needed (at
// most nine, none when zero); the zero time is written in UTC ("Z").
std::string formatRFC3339(Time t, const TimeZone& zone);
// The same without fraction digits.
std::string formatRFC3339Seconds(Time t, const TimeZone& zone);
// Reads RFC 3339 with or without a fraction and with "Z" or an offset.
Result<Time> parseRFC3339(std::string_view text);

// Seconds since 1970-01-01 00:00 as the zone's clocks count them at `t`.
int64_t localSeconds(Time t, const TimeZone& zone);
// The moment at which the zone's clocks show `local` (seconds since
// 1970-01-01 00:00 on those clocks). A clock time that a change of offset
// skips is moved forward by the gap (02:30 on a spring-forward night is
// 03:30); one that the clocks show twice is the first of the two.
Time fromLocalSeconds(int64_t local, const TimeZone& zone);

// "2024-05-01 14:30" in the zone's time.
std::string formatLocalMinutes(Time t, const TimeZone& zone);
// "2024/05/01 14:30:05" in the zone's time, the log line prefix without its
// blank.
std::string formatLogStamp(Time t, const TimeZone& zone);

}  // namespace ombrix
