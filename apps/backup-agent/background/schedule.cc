/*
 * Works out from a job's schedule record and its recorded times when it runs next and whether it
 * is due or overdue. Both due and overdue take the last good run from lastGoodRun and hand it to
 * nextRun, which adds the interval or lets nextDaily search the coming days, then compare the
 * result with now. In due, the zero time and farFuture() need no special case: they compare as a
 * time long past and one far ahead. Both use firstSeen as given, while nextScheduledRun first
 * passes it through knownFirstSeen.
 */
#include "schedule.h"

#include <algorithm>
#include <charconv>

namespace ombrix {
namespace {

constexpr int64_t kDaySeconds = 86400;

// Rounds down where C++ division rounds towards zero: -1 / 86400 gives 0, here -1, so the last
// second of 1969 falls on day -1.
int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// 0 Monday .. 6 Sunday of a day counted from 1970-01-01, a Thursday.
int weekday(int64_t day) { return static_cast<int>(day + 3 - floorDiv(day + 3, 7) * 7); }

std::optional<int64_t> readInteger(std::string_view text) {
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty() || text[0] == '+') return std::nullopt;
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The number must use up the whole text, so "30pm" fails here, as does a value too large for
  // int64_t.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

Time farFuture() { return Time{221876928000}; }  // 9001-01-01T00:00:00Z

Time parseTime(std::string_view text) {
  if (text.empty()) return Time{};
  auto t = parseRFC3339(text);
  return t ? *t : Time{};
}

std::optional<ClockTime> parseHHMM(std::string_view text) {
  size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto hours = readInteger(text.substr(0, colon));
  auto minutes = readInteger(text.substr(colon + 1));
  if (!hours || !minutes || *hours < 0 || *hours > 23 || *minutes < 0 || *minutes > 59) return std::nullopt;
  return ClockTime{static_cast<int>(*hours), static_cast<int>(*minutes)};
}

Time nextDaily(const Schedule& schedule, Time after, const TimeZone& zone) {
  auto at = parseHHMM(schedule.Time);
  if (!at || schedule.Days.empty()) return farFuture();
  int64_t firstDay = floorDiv(localSeconds(after, zone), kDaySeconds);
  // Nine days: today, and a full week after tomorrow for a time already past.
  for (int64_t day = firstDay; day <= firstDay + 8; ++day) {
    if (std::find(schedule.Days.begin(), schedule.Days.end(), weekday(day)) == schedule.Days.end()) continue;
    // Converted from local seconds for each day anew, so the offset is that of the candidate's own
    // day, not of `after`.
    Time candidate = fromLocalSeconds(day * kDaySeconds + at->hours * 3600 + at->minutes * 60, zone);
    if (candidate > after) return candidate;
  }
  return farFuture();
}

Time nextRun(const Schedule& schedule, Time last, Time firstSeen, const TimeZone& zone) {
  if (schedule.Type == "daily") return nextDaily(schedule, last.isZero() ? firstSeen : last, zone);
  if (schedule.Type == "interval") {
    if (last.isZero()) return Time{};
    // Widened to 64 bits before the multiplication, so a large Minutes cannot overflow 32 bits.
    return Time{last.sec + int64_t{schedule.Minutes} * 60, last.nsec};
  }
  return farFuture();
}

Time lastGoodRun(const Job& job, const jobState& state, Time now) {
  auto known = [&](Time t) { return t > now ? Time{} : t; };
  return std::max(known(parseTime(job.LastSuccessAt)), known(state.LastRun));
}

Time knownFirstSeen(Time recorded, Time now) { return recorded.isZero() || recorded > now ? now : recorded; }

Time nextScheduledRun(const Job& job, const jobState& state, Time lastGood, Time now, const TimeZone& zone) {
  return nextRun(job.Schedule, lastGood, knownFirstSeen(state.FirstSeen, now), zone);
}

bool overdue(const Job& job, const jobState& state, Time now, Time firstSeen, const TimeZone& zone) {
  if (!job.Enabled) return false;
  Time wanted = nextRun(job.Schedule, lastGoodRun(job, state, now), firstSeen, zone);
  if (wanted.isZero()) wanted = firstSeen;  // an interval job that never ran: wanted since it was first seen
  return wanted < farFuture() && Time{wanted.sec + kOverdueSeconds, wanted.nsec} < now;
}

std::optional<std::string_view> due(const Job& job, const jobState& state, Time now, Time firstSeen,
                                    const TimeZone& zone) {
  if (!job.RunRequestedAt.empty() && job.RunRequestedAt != state.LastRequest) return kRequested;
  if (!job.Enabled) return std::nullopt;
  // An attempt later than now starts no wait; otherwise the job would be held until 15 minutes
  // after that time.
  bool waitingToRetry = state.LastFailed && state.LastAttempt <= now &&
                        Time{state.LastAttempt.sec + kRetrySpacingSeconds, state.LastAttempt.nsec} > now;
  if (waitingToRetry) return std::nullopt;
  if (nextRun(job.Schedule, lastGoodRun(job, state, now), firstSeen, zone) > now) return std::nullopt;
  // A failure changes only the reason at this point: the schedule must have come round as well.
  return state.LastFailed ? kRetrying : kScheduled;
}

}  // namespace ombrix
