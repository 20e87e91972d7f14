// When a job runs: the meaning of the server's schedule record, the next
// run after a given one, and whether a job is due now and why. All of it is
// pure: the current time and the time zone come in as arguments.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "api.h"
#include "state.h"
#include "util/timefmt.h"

namespace ombrix {

// "Never": 9001-01-01 00:00:00 UTC. The zero time means "at once".
Time farFuture();

// A server time text; the zero time when it is empty or unreadable.
Time parseTime(std::string_view text);

struct ClockTime {
  int hours = 0, minutes = 0;
};
// "H:M" with 0-23 hours and 0-59 minutes ("7:5" is 07:05); nothing else.
std::optional<ClockTime> parseHHMM(std::string_view text);

// The first daily time of the schedule strictly after `after`, or
// farFuture() when the time is invalid or no listed day (0 Monday .. 6
// Sunday) can come.
Time nextDaily(const Schedule& schedule, Time after, const TimeZone& zone);

// When the job next falls due after its last good run: the zero time for at
// once (an interval job that never ran), farFuture() for never. A daily job
// that never ran counts from when the agent first saw it.
Time nextRun(const Schedule& schedule, Time last, Time firstSeen, const TimeZone& zone);

// The later of the server's and this machine's record of the job's last
// successful run. A record later than `now` (a clock put right since, a
// damaged state file) counts as unknown: trusted, it would hold the job
// back until that time comes.
Time lastGoodRun(const Job& job, const jobState& state, Time now);

// When the agent first saw the job, as far as it is known: `now` when it
// was never recorded or when the record lies later than now (a clock that
// was ahead then, a damaged state file): trusted, it would hold a daily job
// back until that time comes.
Time knownFirstSeen(Time recorded, Time now);

// When the job runs next by its schedule, after its last good run, from
// its first-seen time as far as it is known: what `status` and
// `status --json` both show.
Time nextScheduledRun(const Job& job, const jobState& state, Time lastGood, Time now, const TimeZone& zone);

// Whether an enabled job's last good run is older than its schedule plus a
// day: the run that the schedule wanted after it (after the first-seen time
// when it never ran) lies more than a day back.
bool overdue(const Job& job, const jobState& state, Time now, Time firstSeen, const TimeZone& zone);
inline constexpr int64_t kOverdueSeconds = 24 * 60 * 60;

inline constexpr std::string_view kRequested = "requested from the website";
inline constexpr std::string_view kRetrying = "retrying after a failed run";
inline constexpr std::string_view kScheduled = "scheduled";
inline constexpr int64_t kRetrySpacingSeconds = 15 * 60;

// Why the job is due now (one of the three reasons above), or nothing when
// it is not. A new request from the website comes first, even for a paused
// job; a failed run is retried no sooner than 15 minutes after its start
// (unless that start lies in the future).
std::optional<std::string_view> due(const Job& job, const jobState& state, Time now, Time firstSeen,
                                    const TimeZone& zone);

}  // namespace ombrix
