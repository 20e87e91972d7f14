/*
 * Checks the schedule rules with fixed times, mostly as tables of cases run through one loop, each
 * failure naming its case. The tests go from the parsers up through nextRun to overdue, due and
 * nextScheduledRun, which build on it. The ScheduleTest cases pass a zone with no offset, so their
 * results do not depend on the machine; the ScheduleZoneTest cases switch the process to real
 * zones and are skipped where that does not work.
 */
#include "schedule.h"

#include <gtest/gtest.h>

#include "platform/clock.h"
#include "testing/zone.h"

namespace ombrix {
namespace {

// A zone is a function from a time to its offset in seconds; this one gives 0 throughout, so local
// days and UTC days are the same.
const TimeZone kUtc = [](int64_t) { return 0; };

// Reports an unreadable text as a failure. With parseTime a typing slip in a table would quietly
// become the zero time, which has a meaning of its own here.
Time at(const char* text) {
  auto t = parseRFC3339(text);
  EXPECT_TRUE(t) << text;
  return t ? *t : Time{};
}

Time plusSeconds(Time t, int64_t seconds) { return Time{t.sec + seconds, t.nsec}; }

Schedule daily(const char* time, std::vector<int> days) { return Schedule{"daily", 0, time, std::move(days)}; }
Schedule interval(int minutes) { return Schedule{"interval", minutes, "", {}}; }

TEST(ScheduleTest, ReadsClockTimes) {
  // The sign cases follow readInteger: one plus is dropped and "-0" reads as 0, so "+7:-0" is
  // 07:00, while a second plus fails. "07:05:00" is split at its first colon, which leaves "05:00"
  // as the minutes, and that is no number. The twenty nines overflow int64_t.
  struct Case {
    const char* text;
    int hours, minutes;  // -1: invalid
  } cases[] = {
      {"02:30", 2, 30}, {"7:5", 7, 5},    {"0:0", 0, 0},     {"23:59", 23, 59}, {"+7:-0", 7, 0},
      {"24:00", -1, 0}, {"07:60", -1, 0}, {"07:05:00", -1, 0}, {"2:30pm", -1, 0}, {"0730", -1, 0},
      {"", -1, 0},      {":30", -1, 0},   {"7:", -1, 0},     {"-1:00", -1, 0},  {" 7:05", -1, 0},
      {"++7:05", -1, 0}, {"99999999999999999999:00", -1, 0},
  };
  for (const Case& c : cases) {
    auto got = parseHHMM(c.text);
    if (c.hours < 0) {
      EXPECT_FALSE(got) << c.text;
      continue;
    }
    // Stops the test here on a failure, since the next lines read through the optional.
    ASSERT_TRUE(got) << c.text;
    EXPECT_EQ(got->hours, c.hours) << c.text;
    EXPECT_EQ(got->minutes, c.minutes) << c.text;
  }
}

TEST(ScheduleTest, ReadsServerTimesOrGivesTheZeroTime) {
  EXPECT_TRUE(parseTime("").isZero());
  EXPECT_TRUE(parseTime("yesterday").isZero());
  // A date without a time of day is not a full RFC 3339 time, so it counts as unreadable.
  EXPECT_TRUE(parseTime("2024-05-01").isZero());
  EXPECT_EQ(parseTime("2024-05-01T12:00:00+02:00"), at("2024-05-01T10:00:00Z"));
  EXPECT_EQ(parseTime("2024-05-01T10:00:00.25Z").nsec, 250000000);
  EXPECT_EQ(farFuture(), at("9001-01-01T00:00:00Z"));  // in UTC, whatever the local zone
  // The zero time is the start of year 1. From there to 9001 the leap days are 2250 fourth years,
  // less 90 centuries, plus 22 that divide by 400: 2182.
  EXPECT_EQ(farFuture().sec - Time{}.sec, int64_t{9000} * 365 * 86400 + 2182 * 86400);  // 9000 years, 2182 leap days
}

// Times in UTC; 2026-03-02 is a Monday.
TEST(ScheduleTest, NextRunFollowsTheScheduleType) {
  // Interval minutes are added as they stand, so 0 gives the last run itself and -5 a time before
  // it. The daily case a week on starts exactly at Monday 23:00; as the next run must be strictly
  // later, the search has to reach the same weekday seven days ahead.
  struct Case {
    const char* what;
    Schedule schedule;
    const char* last;       // "" never ran
    const char* firstSeen;
    const char* want;       // "zero" or "never" or a time
  } cases[] = {
      {"interval after a success", interval(60), "2026-03-02T10:00:00Z", "", "2026-03-02T11:00:00Z"},
      {"interval never ran", interval(60), "", "2026-03-02T10:00:00Z", "zero"},
      {"interval of 0 minutes", interval(0), "2026-03-02T10:00:00Z", "", "2026-03-02T10:00:00Z"},
      {"negative interval", interval(-5), "2026-03-02T10:00:00Z", "", "2026-03-02T09:55:00Z"},
      {"daily, Tuesday 03:00 to Wednesday", daily("02:30", {0, 2, 4}), "2026-03-03T03:00:00Z", "",
       "2026-03-04T02:30:00Z"},
      {"daily, strictly after", daily("02:30", {0, 2, 4}), "2026-03-04T02:30:00Z", "", "2026-03-06T02:30:00Z"},
      {"daily, Sundays only", daily("02:30", {6}), "2026-03-02T00:00:00Z", "", "2026-03-08T02:30:00Z"},
      {"daily, same day later", daily("23:00", {0}), "2026-03-02T22:59:59Z", "", "2026-03-02T23:00:00Z"},
      {"daily, a week on", daily("23:00", {0}), "2026-03-02T23:00:00Z", "", "2026-03-09T23:00:00Z"},
      {"daily never ran counts from first seen", daily("02:00", {0, 1, 2, 3, 4, 5, 6}), "", "2026-03-02T12:00:00Z",
       "2026-03-03T02:00:00Z"},
      {"daily with a time past noon", daily("2:30pm", {0, 1, 2, 3, 4, 5, 6}), "2026-03-02T00:00:00Z", "", "never"},
      {"daily at 25:00", daily("25:00", {0, 1, 2, 3, 4, 5, 6}), "2026-03-02T00:00:00Z", "", "never"},
      {"daily without days", daily("02:30", {}), "2026-03-02T00:00:00Z", "", "never"},
      {"daily with days outside 0-6", daily("02:30", {-1, 7, 8, 100}), "2026-03-02T00:00:00Z", "", "never"},
      {"another type", Schedule{"weekly", 60, "02:30", {0}}, "2026-03-02T00:00:00Z", "", "never"},
      {"no type", Schedule{}, "", "2026-03-02T00:00:00Z", "never"},
  };
  for (const Case& c : cases) {
    Time last = *c.last ? at(c.last) : Time{};
    Time firstSeen = *c.firstSeen ? at(c.firstSeen) : Time{};
    // The words stand for the two special results, so that the table can hold plain text.
    Time want = std::string(c.want) == "zero" ? Time{} : std::string(c.want) == "never" ? farFuture() : at(c.want);
    EXPECT_EQ(formatRFC3339(nextRun(c.schedule, last, firstSeen, kUtc)), formatRFC3339(want)) << c.what;
  }
}

// Overdue: the run the schedule wanted after the last good one lies more
// than a day back.
TEST(ScheduleTest, OverdueWhenTheWantedRunIsMoreThanADayBack) {
  // The hourly pair sits on the limit: a run at 10:00 on 1 March wants the next at 11:00, and a
  // day later is 11:00 on 2 March. At that second the job is not yet overdue, one second later it
  // is. The daily pair does the same around 02:00 on 4 March.
  struct Case {
    const char* what;
    Schedule schedule;
    bool enabled;
    const char* lastGood;  // "" never ran
    const char* now;
    bool overdue;
  } cases[] = {
      {"hourly, ran an hour ago", interval(60), true, "2026-03-02T10:00:00Z", "2026-03-02T11:00:00Z", false},
      {"hourly, wanted a day ago to the second", interval(60), true, "2026-03-01T10:00:00Z", "2026-03-02T11:00:00Z",
       false},
      {"hourly, wanted a day and a second ago", interval(60), true, "2026-03-01T10:00:00Z", "2026-03-02T11:00:01Z",
       true},
      {"daily 02:00, ran yesterday", daily("02:00", {0, 1, 2, 3, 4, 5, 6}), true, "2026-03-02T02:00:00Z",
       "2026-03-04T01:59:59Z", false},
      {"daily 02:00, missed two", daily("02:00", {0, 1, 2, 3, 4, 5, 6}), true, "2026-03-02T02:00:00Z",
       "2026-03-04T02:00:01Z", true},
      {"paused", interval(60), false, "2026-01-01T10:00:00Z", "2026-03-02T11:00:00Z", false},
      {"no schedule", Schedule{}, true, "2026-01-01T10:00:00Z", "2026-03-02T11:00:00Z", false},
      {"interval, never ran, seen a day ago", interval(60), true, "", "2026-03-02T09:59:59Z", false},
      {"interval, never ran, seen longer ago", interval(60), true, "", "2026-03-02T10:00:01Z", true},
  };
  // Matters only to the cases that never ran: the first asks one second short of a day after this
  // time, the second one second past it.
  const Time firstSeen = at("2026-03-01T10:00:00Z");
  for (const Case& c : cases) {
    // The last good run comes in through the server's record alone; the empty jobState adds no
    // local one.
    Job job{"j1", "Docs", {"/data"}, {}, c.schedule, c.enabled, "", c.lastGood};
    EXPECT_EQ(overdue(job, jobState{}, at(c.now), firstSeen, kUtc), c.overdue) << c.what;
  }
}

TEST(ScheduleTest, DueGivesTheReasonInOrder) {
  Time now = at("2026-03-02T11:00:00Z");
  Job hourly{.Schedule = interval(60), .Enabled = true};
  // With an hourly schedule this run makes the job due at 11:00, which is exactly `now`.
  jobState ranAtTen{.LastRun = at("2026-03-02T10:00:00Z")};
  auto minutesAgo = [&](int m) { return plusSeconds(now, -60 * m); };
  // The failed cases need both conditions. A start 14 minutes back still has a minute to wait,
  // while at 15 minutes the wait is over. After a good run at 10:30 the next is wanted at 11:30,
  // so the failure at 10:40 brings no retry at 11:00 although its wait has passed. Where the
  // server's success lies in 2040 it is dropped and the local run decides: 10:00 makes the job
  // due, 10:55 does not.
  struct Case {
    const char* what;
    Job job;
    jobState state;
    Time now;
    const char* want;  // "" not due
  } cases[] = {
      {"interval not yet", hourly, ranAtTen, plusSeconds(now, -1), ""},
      {"interval exactly due", hourly, ranAtTen, now, "scheduled"},
      {"never ran", hourly, {}, now, "scheduled"},
      {"paused", Job{.Schedule = interval(60), .Enabled = false}, {}, now, ""},
      {"paused with a new request", Job{.Schedule = interval(60), .Enabled = false, .RunRequestedAt = "r2"},
       jobState{.LastRequest = "r1"}, now, "requested from the website"},
      {"request already answered", Job{.Schedule = interval(60), .Enabled = true, .RunRequestedAt = "r1"},
       jobState{.LastRun = now, .LastRequest = "r1"}, now, ""},
      {"request beats the retry wait", Job{.Schedule = interval(60), .Enabled = true, .RunRequestedAt = "r2"},
       jobState{.LastAttempt = minutesAgo(1), .LastFailed = true, .LastRequest = "r1"}, now,
       "requested from the website"},
      {"failed 14 minutes ago", hourly, jobState{.LastAttempt = minutesAgo(14), .LastFailed = true}, now, ""},
      {"failed 15 minutes ago", hourly, jobState{.LastAttempt = minutesAgo(15), .LastFailed = true}, now,
       "retrying after a failed run"},
      {"failed but next run still ahead", hourly,
       jobState{.LastRun = minutesAgo(30), .LastAttempt = minutesAgo(20), .LastFailed = true}, now, ""},
      {"server's success is later", Job{.Schedule = interval(60), .Enabled = true,
                                        .LastSuccessAt = "2026-03-02T10:30:00Z"},
       ranAtTen, now, ""},
      {"local success is later", Job{.Schedule = interval(60), .Enabled = true,
                                     .LastSuccessAt = "2026-03-02T09:00:00Z"},
       ranAtTen, now, "scheduled"},
      {"unreadable server time", Job{.Schedule = interval(60), .Enabled = true, .LastSuccessAt = "soon"}, {}, now,
       "scheduled"},
      {"never by schedule", Job{.Schedule = Schedule{"manual"}, .Enabled = true}, {}, now, ""},
      // Times in the future: a clock put back since, or a damaged file.
      {"failed attempt in the future", hourly,
       jobState{.LastRun = minutesAgo(120), .LastAttempt = plusSeconds(now, 3600 * 24 * 365), .LastFailed = true},
       now, "retrying after a failed run"},
      {"last run in the future", hourly, jobState{.LastRun = plusSeconds(now, 60)}, now, "scheduled"},
      {"server's success in the future", Job{.Schedule = interval(60), .Enabled = true,
                                             .LastSuccessAt = "2040-01-01T00:00:00Z"},
       ranAtTen, now, "scheduled"},
      {"server's success in the future, local run recent", Job{.Schedule = interval(60), .Enabled = true,
                                                               .LastSuccessAt = "2040-01-01T00:00:00Z"},
       jobState{.LastRun = minutesAgo(5)}, now, ""},
  };
  for (const Case& c : cases) {
    // The first-seen time has no effect on these cases, as none of them has a daily schedule.
    auto reason = due(c.job, c.state, c.now, at("2026-03-01T00:00:00Z"), kUtc);
    // An empty result becomes "", the table's mark for a job that is not due.
    EXPECT_EQ(std::string(reason.value_or("")), c.want) << c.what;
  }
}

// The job is first seen at noon, after that day's 02:00. That time is not made up for: the first
// run is due at 02:00 the next day, and from that very second.
TEST(ScheduleTest, NewDailyJobWaitsForItsTime) {
  Job job{.Schedule = daily("02:00", {0, 1, 2, 3, 4, 5, 6}), .Enabled = true};
  Time firstSeen = at("2026-03-02T12:00:00Z");
  EXPECT_FALSE(due(job, {}, firstSeen, firstSeen, kUtc));
  EXPECT_FALSE(due(job, {}, at("2026-03-03T01:59:59Z"), firstSeen, kUtc));
  EXPECT_EQ(due(job, {}, at("2026-03-03T02:00:00Z"), firstSeen, kUtc), kScheduled);
}

TEST(ScheduleTest, FirstSeenLaterThanNowCountsAsUnknown) {
  Time now = at("2026-03-02T12:00:00Z");
  // The limit is now itself: a record equal to it is kept, one a second later is replaced by now.
  struct Case {
    const char* recorded;  // empty: never recorded
    Time want;
  } cases[] = {
      {"", now},
      {"2026-03-01T12:00:00Z", at("2026-03-01T12:00:00Z")},
      {"2026-03-02T12:00:00Z", now},
      {"2026-03-02T12:00:01Z", now},
      {"2999-01-01T00:00:00Z", now},
  };
  for (const Case& c : cases) {
    Time recorded = *c.recorded ? at(c.recorded) : Time{};
    EXPECT_EQ(formatRFC3339(knownFirstSeen(recorded, now)), formatRFC3339(c.want)) << c.recorded;
  }
}

// A first-seen time later than now holds no daily job back in what status
// shows either.
TEST(ScheduleTest, TheNextScheduledRunKnowsFirstSeenAsDueDoes) {
  // Noon is past the daily 11:00, so counting from now gives 11:00 on the next day.
  Time now = at("2026-03-02T12:00:00Z");
  Job job;
  job.Schedule = daily("11:00", {0, 1, 2, 3, 4, 5, 6});
  auto utc = [](int64_t) { return 0; };
  jobState future, unknown;
  // Taken as it stands, this would put the next run in 2999.
  future.FirstSeen = at("2999-01-01T00:00:00Z");
  EXPECT_EQ(formatRFC3339(nextScheduledRun(job, future, Time{}, now, utc)),
            formatRFC3339(nextScheduledRun(job, unknown, Time{}, now, utc)));
  EXPECT_EQ(formatRFC3339(nextScheduledRun(job, future, Time{}, now, utc)), "2026-03-03T11:00:00Z");
}

// Daily times across the changes of daylight-saving time, in real zones
// through the platform's own local-time conversion.
TEST(ScheduleZoneTest, DailyTimesKeepToTheLocalClock) {
  // A time in the skipped hour is read with the offset from before the change: 02:30 in Berlin on
  // 29 March becomes 01:30 UTC, which clocks there show as 03:30. In the repeated hour the first
  // passing counts, 00:30 UTC on 25 October. Asked again from that moment, the search goes on to
  // the 26th, so the second 02:30 brings no further run.
  struct Case {
    const char* zone;
    const char* what;
    const char* time;
    const char* after;
    const char* want;
  } cases[] = {
      {"Europe/Berlin", "winter", "02:30", "2026-03-27T12:00:00Z", "2026-03-28T01:30:00Z"},
      {"Europe/Berlin", "skipped hour moves forward", "02:30", "2026-03-28T12:00:00Z", "2026-03-29T01:30:00Z"},
      {"Europe/Berlin", "summer", "02:30", "2026-03-29T12:00:00Z", "2026-03-30T00:30:00Z"},
      {"Europe/Berlin", "noon a day of 23 hours on", "12:00", "2026-03-28T11:00:00Z", "2026-03-29T10:00:00Z"},
      {"Europe/Berlin", "repeated hour: the first", "02:30", "2026-10-24T12:00:00Z", "2026-10-25T00:30:00Z"},
      {"Europe/Berlin", "repeated hour: once", "02:30", "2026-10-25T00:30:00Z", "2026-10-26T01:30:00Z"},
      {"America/New_York", "skipped hour moves forward", "02:30", "2026-03-07T12:00:00Z", "2026-03-08T07:30:00Z"},
      {"America/New_York", "repeated hour: the first", "01:30", "2026-10-31T12:00:00Z", "2026-11-01T05:30:00Z"},
      {"America/New_York", "repeated hour: once", "01:30", "2026-11-01T05:30:00Z", "2026-11-02T06:30:00Z"},
      {"America/New_York", "local day differs from the UTC day", "23:00", "2026-03-02T03:00:00Z",
       "2026-03-02T04:00:00Z"},
  };
  int checked = 0;
  for (const Case& c : cases) {
    // Made anew for each case and gone at the end of the pass, so one case's zone does not overlap
    // the next.
    ScopedZone zone(c.zone);
    // A zone that cannot be set is passed over, as its case would otherwise be worked out in some
    // other zone.
    if (!zone.active()) continue;
    Schedule schedule = daily(c.time, {0, 1, 2, 3, 4, 5, 6});
    EXPECT_EQ(formatRFC3339Seconds(nextDaily(schedule, at(c.after), localOffsetSeconds)),
              formatRFC3339Seconds(at(c.want)))
        << c.zone << ": " << c.what;
    ++checked;
  }
  // Without this a machine where no zone could be set would report a pass with nothing checked.
  if (checked == 0) GTEST_SKIP() << "the local zone cannot be switched here; run with TZ=Europe/Berlin";
}

TEST(ScheduleZoneTest, WeekdaysAreThoseOfTheLocalDay) {
  ScopedZone zone("America/New_York");
  if (!zone.active()) GTEST_SKIP() << "run with TZ=America/New_York";
  // Monday 2026-03-02 22:30 in New York is already Tuesday in UTC.
  Schedule mondays = daily("22:30", {0});
  // The search starts at 07:00 on Monday in New York, five hours behind UTC, so 22:30 that evening
  // is 03:30 UTC on Tuesday. Choosing the weekday by the UTC date would turn this time down.
  EXPECT_EQ(formatRFC3339Seconds(nextDaily(mondays, at("2026-03-02T12:00:00Z"), localOffsetSeconds)),
            formatRFC3339Seconds(at("2026-03-03T03:30:00Z")));
}

}  // namespace
}  // namespace ombrix
