// The loop on simulated time, with the real client against a development
// server in this process: an hour of polling runs in well under a second.
#include "daemon.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "log.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "platform/power.h"
#include "platform/priority.h"
#include "state.h"
#include "testing/events.h"
#include "testing/harness.h"
#include "util/text.h"

namespace ombrix {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;

// Noon, local time, on Wednesday 2030-01-09 (a day without a change of
// clocks in any zone): where simulated time starts, so that no test depends
// on the hour, the date or the zone it runs in.
Time fixedLocalNoon() { return fromLocalSeconds(parseRFC3339("2030-01-09T12:00:00Z")->sec, localOffsetSeconds); }

// Time that passes only in the loop's waits. `onWait` sees each wait before
// it passes; the stop ends a wait without letting it pass.
class SimulatedClock : public LoopClock {
 public:
  Time now() override { return now_; }
  bool sleepOrStop(seconds span, const StopSignal& stop) override {
    waits.push_back(span);
    if (onWait) onWait(span);
    if (waits.size() >= kMostWaits) {
      ADD_FAILURE() << "the loop did not stop";
      return true;
    }
    if (stop.requested()) return true;
    now_.sec += span.count();
    return false;
  }

  std::vector<seconds> waits;
  std::function<void(seconds)> onWait;

 private:
  static constexpr size_t kMostWaits = 1000;
  Time now_ = fixedLocalNoon();
};

// Records each call; `restartOn` names the call that answers true.
class RecordingHooks : public DaemonHooks {
 public:
  bool updateOnStart(Time) override { return record("start"); }
  bool updateCannotReachServer(Time) override { return record("cannot reach"); }
  void updateReachedServer() override { record("reached"); }
  void runWebRestore(const Client&, const WebRestore& request) override { record("restore " + request.ID); }
  bool maybeUpdate(const Client&, const std::optional<AgentUpdate>& offer, Time) override {
    return record(offer ? "offer " + offer->Version : "no offer");
  }

  std::vector<std::string> calls;
  std::string restartOn;

 private:
  bool record(const std::string& call) {
    calls.push_back(call);
    return call == restartOn;
  }
};

class DaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    oldSink_ = setLogSink([this](std::string_view line) {
      std::string text(line.substr(20));  // the stamp "2024/05/01 14:30:05 "
      text.pop_back();
      log.push_back(text);
      if (onLog) onLog(text);
    });
    config = enroll();
    ASSERT_TRUE(makeDirs(data, 0755));
    std::ofstream(data + "/a.txt") << "some text";
  }
  void TearDown() override { setLogSink(oldSink_); }

  // A new machine, enrolled with a fresh setup code.
  Config enroll() {
    Client anonymous(server.url(), "");
    auto enrolled = anonymous.enroll(server.admin({"create-code"}), "pc", "linux");
    EXPECT_TRUE(enrolled) << enrolled.error().message();
    if (!enrolled) return {};
    return Config{server.url(), enrolled->DeviceID, enrolled->Name, enrolled->Token, false};
  }
  std::string addJob(const std::string& name, const std::string& schedule, const std::string& path = "") {
    return server.admin({"add-job", "--machine", config.DeviceID, "--name", name, "--path",
                         path.empty() ? data : path, "--schedule", schedule});
  }
  // Ends the loop at its first wait after `limit` of simulated time.
  void stopAfter(seconds limit) {
    Time start = clock.now();
    clock.onWait = [this, start, limit](seconds) {
      if (clock.now().sec - start.sec >= limit.count()) stop.request();
    };
  }
  bool run() { return runDaemon(config, stop, clock, hooks); }
  std::vector<std::string> logged(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const std::string& line : log) {
      if (line.starts_with(prefix)) out.push_back(line);
    }
    return out;
  }
  // Runs the loop for 30 hours of polls every 10 minutes, from noon to
  // the evening of the next day, in which a job daily at 02:00 runs once,
  // at 02:00 local time.
  void expectOneNightlyRun(const std::string& job) {
    server.admin({"poll-seconds", "--machine", config.DeviceID, "--seconds", "600"});
    stopAfter(std::chrono::hours(30));
    EXPECT_FALSE(run());
    EXPECT_EQ(logged("running "), std::vector<std::string>{"running \"Nightly\" (scheduled)"});
    EXPECT_EQ(snapshots(job), 1u);
    EXPECT_EQ(localSeconds(loadState(job).LastRun, localOffsetSeconds) % 86400, 2 * 3600);
  }
  size_t snapshots(const std::string& job) {
    std::string list = server.admin({"snapshots", "--job", job});
    return list.empty() ? 0 : std::count(list.begin(), list.end(), '\n') + 1;
  }

  TempDir dir;
  ScopedEnv home{"OMBRIX_BACKUP_HOME", dir.file("home")};
  DevServer server{dir.file("server")};
  std::string data = dir.file("data");
  Config config;
  SimulatedClock clock;
  RecordingHooks hooks;
  StopSignal stop;
  std::vector<std::string> log;
  std::function<void(const std::string&)> onLog;
  RecordedEvents recorded;

 private:
  LogSink oldSink_;
};

TEST_F(DaemonTest, BacksOffWhileTheServerFailsAndStartsAgainAfterAGoodPass) {
  // Twelve passes fail, each after all the attempts of one request.
  server.admin({"fault", "--path", ".*/agent/config", "--status", "503", "--times", std::to_string(12 * kAttempts)});
  stopAfter(minutes(120));
  EXPECT_FALSE(run());
  std::vector<seconds> backOff;
  for (seconds s : clock.waits) {
    if (s >= minutes(1)) backOff.push_back(s);
  }
  std::vector<seconds> want;
  for (int m : {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 10, 10}) want.push_back(minutes(m));
  want.push_back(seconds(60));  // the first good pass: the poll interval
  want.resize(std::min(want.size(), backOff.size()));
  EXPECT_EQ(std::vector<seconds>(backOff.begin(), backOff.begin() + want.size()), want);
  auto lines = logged("cannot reach ");
  ASSERT_EQ(lines.size(), 12u);
  EXPECT_EQ(lines[0], "cannot reach " + server.url() + ": server said 503: Service Unavailable (retrying in 1m0s)");
  EXPECT_TRUE(lines[11].ends_with("(retrying in 10m0s)")) << lines[11];
  EXPECT_EQ(std::count(hooks.calls.begin(), hooks.calls.end(), "cannot reach"), 12);

  // After a pass that went through, the next failure waits one minute again.
  log.clear();
  clock.waits.clear();
  StopSignal fresh;
  server.admin({"fault", "--path", ".*/agent/config", "--status", "503", "--times", std::to_string(kAttempts)});
  Time start = clock.now();
  clock.onWait = [&](seconds) {
    if (clock.now().sec - start.sec >= 600) fresh.request();
  };
  EXPECT_FALSE(runDaemon(config, fresh, clock, hooks));
  ASSERT_FALSE(logged("cannot reach ").empty());
  EXPECT_TRUE(logged("cannot reach ")[0].ends_with("(retrying in 1m0s)"));
}

TEST_F(DaemonTest, PollIntervalFollowsTheServerFromFifteenSeconds) {
  struct Case {
    std::vector<int> answers;  // poll_seconds of consecutive passes
    std::vector<int> waits;
  } cases[] = {
      {{0, 0}, {60, 60}},
      {{14, 14}, {60, 60}},
      {{15, 15}, {15, 15}},
      {{300, 0, 14}, {300, 300, 300}},
      {{1000000000, 1000000000}, {86400, 86400}},  // schedules are looked at daily at least
  };
  for (const Case& c : cases) {
    StopSignal caseStop;
    clock.waits.clear();
    size_t pass = 0;
    server.admin({"poll-seconds", "--machine", config.DeviceID, "--seconds", std::to_string(c.answers[0])});
    clock.onWait = [&](seconds) {
      if (++pass >= c.answers.size()) return caseStop.request();
      server.admin({"poll-seconds", "--machine", config.DeviceID, "--seconds", std::to_string(c.answers[pass])});
    };
    EXPECT_FALSE(runDaemon(config, caseStop, clock, hooks));
    std::vector<seconds> want;
    for (int w : c.waits) want.push_back(seconds(w));
    EXPECT_EQ(clock.waits, want) << "answers starting " << c.answers[0];
  }
}

TEST_F(DaemonTest, RefusedTokenWaitsTenMinutesAndRunsNothing) {
  addJob("Docs", "interval:1");
  server.admin({"revoke", "--machine", config.DeviceID});
  stopAfter(minutes(60));
  EXPECT_FALSE(run());
  // Asked again every 10 minutes (at 0, 10, ... 60), looking at config.json
  // for a new enrollment every 15 seconds meanwhile.
  EXPECT_TRUE(std::ranges::all_of(clock.waits, [](seconds w) { return w == kEnrollmentCheck; }));
  auto lines = logged("this machine was removed");
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[0],
            "this machine was removed from Ombrix or its token is no longer valid; set it up again with "
            "`ombrix-backup enroll`. Checking again in 10 minutes.");
  EXPECT_TRUE(logged("running ").empty());
  EXPECT_EQ(hooks.calls, std::vector<std::string>{"start"});
}

TEST_F(DaemonTest, RunsDueJobsInOrderAndAnswersARequestOnce) {
  std::string hourly = addJob("Hourly", "interval:60");
  std::string manual = addJob("Manual", "manual");
  std::string nightly = addJob("Nightly", "daily:02:00");
  server.admin({"request-run", "--job", manual});
  stopAfter(minutes(150));
  EXPECT_FALSE(run());
  EXPECT_EQ(logged("running "), (std::vector<std::string>{"running \"Hourly\" (scheduled)",
                                                         "running \"Manual\" (requested from the website)",
                                                         "running \"Hourly\" (scheduled)",
                                                         "running \"Hourly\" (scheduled)"}));
  EXPECT_EQ(snapshots(hourly), 3u);
  EXPECT_EQ(snapshots(manual), 1u);
  EXPECT_EQ(snapshots(nightly), 0u);
  // The new daily job was first seen before it was judged, so it waits for
  // its time instead of running at once.
  EXPECT_FALSE(loadState(nightly).FirstSeen.isZero());
}

// A first-seen time in the future (a clock that was ahead, a damaged state
// file) counts as unknown: trusted, it would hold the job back until then.
TEST_F(DaemonTest, FirstSeenInTheFutureCountsAsUnknown) {
  std::string job = addJob("Nightly", "daily:02:00");
  jobState ahead;
  ahead.FirstSeen = Time{clock.now().sec + 30 * 86400, 0};
  saveState(job, ahead);
  expectOneNightlyRun(job);
  EXPECT_EQ(loadState(job).FirstSeen, fixedLocalNoon());
}

// A job state that cannot be saved (a folder stands where its temporary
// file goes, which fails the write as a full disk does) is kept in memory:
// the job runs at its time, once, and the log says why once.
TEST_F(DaemonTest, JobStateThatCannotBeSavedIsKeptInMemory) {
  std::string job = addJob("Nightly", "daily:02:00");
  ASSERT_TRUE(makeDirs(stateDir() + "/" + safeID(job) + ".json.tmp", 0755));
  expectOneNightlyRun(job);
  auto lines = logged("the job state cannot be saved; it is kept in memory until it can be: ");
  EXPECT_EQ(lines.size(), 1u) << join(log, "\n");
  EXPECT_FALSE(std::filesystem::exists(stateDir() + "/" + safeID(job) + ".json"));
}

// `enroll --force` while the loop runs (here after the token was refused):
// the loop goes on with the new machine's token.
TEST_F(DaemonTest, ANewEnrollmentTakesOver) {
  server.admin({"revoke", "--machine", config.DeviceID});
  ASSERT_TRUE(saveConfig(config));
  Config renewed = enroll();
  std::string job;
  std::vector<seconds> waits;
  clock.onWait = [&](seconds span) {
    waits.push_back(span);
    if (!job.empty()) return stop.request();
    ASSERT_TRUE(saveConfig(renewed));
    job = server.admin({"add-job", "--machine", renewed.DeviceID, "--name", "Docs", "--path", data, "--schedule",
                        "interval:60"});
  };
  EXPECT_FALSE(run());
  EXPECT_EQ(logged("this machine was removed").size(), 1u);
  EXPECT_EQ(logged("this machine was set up again: "),
            std::vector<std::string>{"this machine was set up again: now running for machine " + quote(renewed.Name) +
                                     " (" + server.url() + ")"});
  EXPECT_EQ(logged("running "), std::vector<std::string>{"running \"Docs\" (scheduled)"});
  EXPECT_EQ(snapshots(job), 1u);
  // The new enrollment ended the wait for a refused token within seconds,
  // not after its ten minutes.
  ASSERT_EQ(waits.size(), 2u);
  EXPECT_LE(waits[0], kEnrollmentCheck);
}

TEST_F(DaemonTest, FailedJobIsRetriedEveryFifteenMinutes) {
  std::string job = addJob("Gone", "interval:60", dir.file("missing"));
  stopAfter(minutes(60));
  EXPECT_FALSE(run());
  auto lines = logged("running ");
  ASSERT_EQ(lines.size(), 5u);  // at 0, 15, 30, 45 and 60 minutes
  EXPECT_EQ(lines[0], "running \"Gone\" (scheduled)");
  EXPECT_EQ(lines[1], "running \"Gone\" (retrying after a failed run)");
  ASSERT_FALSE(logged("backup \"Gone\" failed: ").empty());
  EXPECT_TRUE(loadState(job).LastFailed);
}

// The event log hears of each failed run and of each that ended partial,
// with its counts and first problems; a good run tells it nothing.
TEST_F(DaemonTest, FailedAndPartialBackupsAreToldToTheEventLog) {
  addJob("Good", "interval:60");
  std::string gone = addJob("Gone", "interval:60", dir.file("missing"));
  server.admin({"add-job", "--machine", config.DeviceID, "--name", "Half", "--path", data, "--path",
                dir.file("missing too"), "--schedule", "interval:60"});
  stopAfter(minutes(1));
  EXPECT_FALSE(run());
  std::vector<std::string> events = recorded.all();
  ASSERT_EQ(events.size(), 2u) << join(events, "\n");
  EXPECT_EQ(events[0], "error 11 Backup \"Gone\" failed: " + loadState(gone).LastError);
  EXPECT_TRUE(events[1].starts_with("warning 10 Backup \"Half\" finished partial: 1 files, 1 problem(s). The "
                                    "first:\n" + dir.file("missing too") + ": "))
      << events[1];
  EXPECT_EQ(std::count(events[1].begin(), events[1].end(), '\n'), 1);
}

// A job that a command runs meanwhile (its lock held) is no failure for the
// event log, however many polls it lasts; the loop's log says each try.
TEST_F(DaemonTest, AJobRunByACommandMeanwhileIsNoFailureForTheEventLog) {
  std::string job = addJob("Docs", "interval:60");
  setLockHolder("backup-now");
  auto release = lockJob(job);
  setLockHolder("");
  ASSERT_TRUE(release) << release.error().message();
  server.admin({"poll-seconds", "--machine", config.DeviceID, "--seconds", "60"});
  stopAfter(minutes(5));
  EXPECT_FALSE(run());
  (*release)();
  EXPECT_GE(logged("backup \"Docs\" failed: this backup job is already running").size(), 2u) << join(log, "\n");
  EXPECT_EQ(recorded.all(), std::vector<std::string>{});
}

// A job that goes more than a day past what its schedule wants without a
// good backup is told once for the whole spell: a daily job first seen at
// noon wants its run at 02:00 (14 hours on), and is overdue a day later.
TEST_F(DaemonTest, AnOverdueJobIsToldOncePerSpell) {
  addJob("Nightly", "daily:02:00");
  server.admin({"fault", "--method", "POST", "--path", ".*/jobs/.*/snapshots$", "--status", "503", "--times",
                "100000"});
  server.admin({"poll-seconds", "--machine", config.DeviceID, "--seconds", "3600"});
  Time start = clock.now();
  auto isOverdue = [](const std::string& e) { return e.starts_with("warning 40 "); };
  auto overdue = [&] {
    std::vector<std::string> events = recorded.all();
    return std::count_if(events.begin(), events.end(), isOverdue);
  };
  int64_t toldAtHour = -1;
  clock.onWait = [&](seconds) {
    int64_t hours = (clock.now().sec - start.sec) / 3600;
    if (toldAtHour < 0 && overdue() > 0) toldAtHour = hours;
    if (hours >= 4 * 24) stop.request();
  };
  EXPECT_FALSE(run());
  std::vector<std::string> events = recorded.all();
  EXPECT_EQ(overdue(), 1) << join(events, "\n");
  EXPECT_GE(toldAtHour, 14 + 24);
  EXPECT_LE(toldAtHour, 14 + 24 + 2);
  auto told = std::find_if(events.begin(), events.end(), isOverdue);
  ASSERT_NE(told, events.end());
  EXPECT_TRUE(told->starts_with("warning 40 Backup \"Nightly\" has not succeeded yet, more than a day longer than "
                                "its schedule allows; the last attempt: could not start the backup: "))
      << *told;
}

TEST_F(DaemonTest, RunThatTheServerRefusesToStartWaitsFifteenMinutesToo) {
  std::string job = addJob("Refused", "interval:60");
  server.admin({"fault", "--method", "POST", "--path", ".*/jobs/.*/snapshots$", "--status", "409", "--times", "1000"});
  stopAfter(minutes(14));
  EXPECT_FALSE(run());
  EXPECT_EQ(logged("running "), std::vector<std::string>{"running \"Refused\" (scheduled)"});
  EXPECT_TRUE(loadState(job).LastFailed);
}

TEST_F(DaemonTest, IntervalBeyondTheRangeOfIntIsNotReadAsZero) {
  std::string job = addJob("Rare", "interval:4294967296");  // 2^32 minutes, some 8000 years
  stopAfter(minutes(10));
  EXPECT_FALSE(run());
  EXPECT_EQ(snapshots(job), 1u);
}

TEST_F(DaemonTest, StopDuringABackupEndsItAsInterruptedBeforeTheNextJob) {
  std::string first = addJob("First", "interval:60");
  std::string second = addJob("Second", "interval:60");
  // Many files, so that the walk is still going when the stop arrives.
  for (int i = 0; i < 200; ++i) std::ofstream(data + "/f" + std::to_string(i)) << i;
  onLog = [&](const std::string& line) {
    if (line.starts_with("backup \"First\" started")) stop.request();
  };
  EXPECT_FALSE(run());
  EXPECT_EQ(logged("running "), std::vector<std::string>{"running \"First\" (scheduled)"});
  EXPECT_EQ(logged("backup \"First\" failed: "),
            std::vector<std::string>{"backup \"First\" failed: the backup was interrupted"});
  jobState state = loadState(first);
  EXPECT_TRUE(state.LastFailed);
  EXPECT_EQ(state.LastError, "the backup was interrupted");
  EXPECT_FALSE(std::filesystem::exists(stateDir() + "/" + safeID(first) + ".lock"));
  EXPECT_NE(server.admin({"snapshots", "--job", first}).find("the backup was interrupted"), std::string::npos);
  EXPECT_EQ(snapshots(second), 0u);
}

// A job runs on a thread of its own in background mode that holds the
// system awake, and lets go however the run ends; the loop's own thread
// (web restores, the service's stop) keeps normal priority.
TEST_F(DaemonTest, AJobRunsAwakeInTheBackgroundAndLetsGoHoweverItEnds) {
  for (int i = 0; i < 20; ++i) std::ofstream(data + "/f" + std::to_string(i)) << i;
  struct Case {
    const char* name;
    std::string path;
    bool stopWhenStarted;
    bool failed;
  } cases[] = {
      {"Succeeds", data, false, false},
      {"Fails", dir.file("missing"), false, true},
      {"Stopped", data, true, true},
  };
  for (const Case& c : cases) {
    std::string job = server.admin({"add-job", "--machine", config.DeviceID, "--name", c.name, "--path", c.path,
                                    "--schedule", "manual"});
    server.admin({"request-run", "--job", job});
    StopSignal caseStop;
    struct Seen {
      int holders = -1;
      bool background = false;
    } duringRun, loopThread{0, true};
    onLog = [&](const std::string& line) {
      if (line.starts_with("backup \"" + std::string(c.name) + "\" started")) {
        duringRun = {keepAwakeHolders(), inBackgroundMode()};
        if (c.stopWhenStarted) caseStop.request();
      }
      if (line.starts_with("running ")) loopThread = {keepAwakeHolders(), inBackgroundMode()};
    };
    clock.onWait = [&](seconds) { caseStop.request(); };
    EXPECT_FALSE(runDaemon(config, caseStop, clock, hooks)) << c.name;
    EXPECT_EQ(duringRun.holders, 1) << c.name;
    EXPECT_TRUE(duringRun.background) << c.name;
    EXPECT_EQ(loopThread.holders, 0) << c.name;
    EXPECT_FALSE(loopThread.background) << c.name;
    EXPECT_EQ(keepAwakeHolders(), 0) << c.name << ": the hold outlived the run";
    EXPECT_EQ(loadState(job).LastFailed, c.failed) << c.name;
  }
  EXPECT_FALSE(inBackgroundMode());
}

TEST_F(DaemonTest, StopEndsEveryWaitAtOnce) {
  struct Case {
    const char* what;
    std::function<void(DevServer&, const Config&)> arrange;
    seconds wait;
  } cases[] = {
      {"poll interval", [](DevServer&, const Config&) {}, seconds(60)},
      {"back-off", [](DevServer& s, const Config&) { s.admin({"fault", "--path", ".*/agent/config", "--status", "500"}); },
       seconds(0)},
      {"refused token", [](DevServer& s, const Config& c) { s.admin({"revoke", "--machine", c.DeviceID}); },
       kEnrollmentCheck},
  };
  for (const Case& c : cases) {
    c.arrange(server, config);
    StopSignal caseStop;
    clock.waits.clear();
    clock.onWait = [&](seconds) { caseStop.request(); };
    EXPECT_FALSE(runDaemon(config, caseStop, clock, hooks)) << c.what;
    ASSERT_EQ(clock.waits.size(), 1u) << c.what;  // the back-off's first wait is the client's between attempts
    if (c.wait.count()) {
      EXPECT_EQ(clock.waits[0], c.wait) << c.what;
    }
  }
}

TEST_F(DaemonTest, HooksAreAskedInOrderAndCanEndTheLoopForARestart) {
  addJob("Docs", "manual");
  // An offer of no snapshot: the hooks' order is the point, not the restore.
  std::string restore = server.store().requestRestore(config.DeviceID, {{"paths", {data}}}).value();
  struct Case {
    const char* restartOn;
    std::vector<std::string> calls;
  } cases[] = {
      {"start", {"start"}},
      {"no offer", {"start", "reached", "restore " + restore, "no offer"}},
  };
  for (const Case& c : cases) {
    hooks.calls.clear();
    hooks.restartOn = c.restartOn;
    EXPECT_TRUE(run()) << c.restartOn;
    EXPECT_EQ(hooks.calls, c.calls) << c.restartOn;
  }
  server.admin({"fault", "--path", ".*/agent/config", "--status", "503", "--times", "1000"});
  hooks.calls.clear();
  hooks.restartOn = "cannot reach";
  EXPECT_TRUE(run());
  EXPECT_EQ(hooks.calls, (std::vector<std::string>{"start", "cannot reach"}));
}

}  // namespace
}  // namespace ombrix
