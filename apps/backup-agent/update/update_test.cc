// The self-update's decisions on a clock the tests set, with update.json in
// a temporary home folder and the program's files in a temporary folder.
// Offers that pass every check and reach the download are tested against a
// real server (update_server_test.cc).
#include "update.h"

#include <gtest/gtest.h>

#include <mutex>

#include "log.h"
#include "platform/fs.h"
#include "testing/events.h"
#include "testing/temp_dir.h"
#include "testing/zone.h"

namespace ombrix {
namespace {

constexpr int64_t kHour = 3600;
const Time kNow{1714557600, 0};  // 2024-05-01 10:00:00 UTC

Time at(int64_t sec, int32_t nsec = 0) { return Time{kNow.sec + sec, nsec}; }

class UpdateTest : public ::testing::Test {
 protected:
  UpdateTest() {
    system_.version = "1.2.1";
    system_.releaseKeys = "";
    system_.currentExe = [this]() -> Result<std::string> { return exe_; };
    system_.tryRun = [this](const std::string&, const std::string&) -> Status {
      ++trialRuns_;
      return {};
    };
    previousSink_ = setLogSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      log_ += line.substr(line.find(' ', line.find(' ') + 1) + 1);  // without the date and time
    });
  }
  ~UpdateTest() override { setLogSink(previousSink_); }

  std::string log() {
    std::lock_guard lock(mu_);
    return log_;
  }
  std::string stateFile() const { return readFile(updateStatePath()).value_or("(none)"); }
  // The program folder as it is: the files there and their contents.
  std::string files() const {
    std::string out;
    for (const char* tag : {"", "new", "old", "bad"}) {
      std::string path = *tag ? sidePath(exe_, tag) : exe_;
      if (auto data = readFile(path)) out += std::string(*tag ? tag : "exe") + "=" + *data + " ";
    }
    return out;
  }
  void program(const std::string& exe, const std::string& old) {
    ASSERT_TRUE(writeFile(exe_, exe, 0755));
    if (!old.empty()) {
      ASSERT_TRUE(writeFile(sidePath(exe_, "old"), old, 0755));
    }
  }
  updateState onTrial(Time swappedAt, int64_t starts) const {
    updateState s;
    s.Pending = pendingUpdate{"1.2.0", "1.2.1", exe_, swappedAt, starts};
    return s;
  }

  TempDir dir_;
  ScopedEnv home_{"OMBRIX_BACKUP_HOME", dir_.file("home")};
  bool made_ = makeDirs(dir_.file("home"), 0700).has_value() && makeDirs(dir_.file("prog"), 0700).has_value();
  std::string exe_ = dir_.file("prog/ombrix-backup.exe");
  UpdateSystem system_;
  int trialRuns_ = 0;
  Client client_{"http://127.0.0.1:1", ""};
  std::mutex mu_;
  std::string log_;
  LogSink previousSink_;
  RecordedEvents events_;
};

TEST_F(UpdateTest, FailuresWaitLongerEachTimeAndCountPerVersion) {
  updateState s;
  int64_t waits[] = {kHour / 2, kHour, 2 * kHour, 4 * kHour, 8 * kHour, 16 * kHour, 24 * kHour, 24 * kHour};
  for (int i = 0; i < 8; ++i) {
    s.failed("1.2.2", at(i), Error("boom"));
    EXPECT_EQ(s.Failures, i + 1);
    EXPECT_EQ(s.NextTry, at(i + waits[i])) << "failure " << i + 1;
  }
  s.failed("1.2.3", kNow, Error(std::string(600, 'e')));
  EXPECT_EQ(s.FailedVersion, "1.2.3");
  EXPECT_EQ(s.Failures, 1);
  EXPECT_EQ(s.LastError, std::string(500, 'e'));
  s.Failures = -7;  // only a hand-edited file holds this
  s.failed("1.2.3", kNow, Error("x"));
  EXPECT_EQ(s.Failures, 1);
  EXPECT_EQ(s.NextTry, at(kHour / 2));
}

TEST_F(UpdateTest, StateFileBytes) {
  ScopedZone utc("UTC");
  if (!utc.active()) GTEST_SKIP() << "the zone cannot be switched here";
  saveUpdateState({});
  EXPECT_EQ(stateFile(), "{\n  \"next_try\": \"0001-01-01T00:00:00Z\"\n}");

  updateState s;
  s.Pending = pendingUpdate{"1.2.1", "1.2.2", "C:\\P\\ombrix-backup.exe", at(0, 500000000), 2};
  s.FailedVersion = "1.2.0";
  s.Failures = 3;
  s.NextTry = at(90);
  s.LastError = "bad \"news\"";
  saveUpdateState(s);
  EXPECT_EQ(stateFile(),
            "{\n"
            "  \"pending\": {\n"
            "    \"from\": \"1.2.1\",\n"
            "    \"to\": \"1.2.2\",\n"
            "    \"exe\": \"C:\\\\P\\\\ombrix-backup.exe\",\n"
            "    \"at\": \"2024-05-01T10:00:00.5Z\",\n"
            "    \"starts\": 2\n"
            "  },\n"
            "  \"failed_version\": \"1.2.0\",\n"
            "  \"failures\": 3,\n"
            "  \"next_try\": \"2024-05-01T10:01:30Z\",\n"
            "  \"last_error\": \"bad \\\"news\\\"\"\n"
            "}");
  updateState back = loadUpdateState();
  ASSERT_TRUE(back.Pending);
  EXPECT_EQ(back.Pending->At, s.Pending->At);
  EXPECT_EQ(back.Pending->Starts, 2);
  EXPECT_EQ(back.Pending->Exe, s.Pending->Exe);
  EXPECT_EQ(back.NextTry, s.NextTry);
  EXPECT_EQ(back.LastError, s.LastError);
  EXPECT_FALSE(pathExists(updateStatePath() + ".tmp"));

  ASSERT_TRUE(writeFile(updateStatePath(), "{\"failures\": 2, \"x\": 1, \"failed_version\": 7", 0600));
  EXPECT_EQ(loadUpdateState().Failures, 0) << "a damaged file counts as empty";
  ASSERT_TRUE(writeFile(updateStatePath(), "{\"failures\": 2, \"x\": 1, \"failed_version\": 7}", 0600));
  EXPECT_EQ(loadUpdateState().Failures, 2) << "what could be decoded stays";
}

TEST_F(UpdateTest, OffersThatAreNotNewerLeaveEverythingAlone) {
  for (std::optional<AgentUpdate> offer :
       {std::optional<AgentUpdate>(), std::optional(AgentUpdate{"1.2.1"}), std::optional(AgentUpdate{"1.2.0"}),
        std::optional(AgentUpdate{"1.3"}), std::optional(AgentUpdate{"v1.3.0"})}) {
    EXPECT_FALSE(maybeUpdate(client_, offer, kNow, system_));
  }
  EXPECT_EQ(stateFile(), "(none)");
  EXPECT_EQ(log(), "");
}

TEST_F(UpdateTest, WhichOffersAreAttempted) {
  updateState pending = onTrial(kNow, 1);
  struct Case {
    const char* what;
    updateState state;
    std::string offered;
    bool attempted;
    int64_t failuresAfter;
  } cases[] = {
      {"nothing known", {}, "1.2.2", true, 1},
      {"four failures, wait over", {std::nullopt, "1.2.2", 4, kNow, ""}, "1.2.2", true, 5},
      {"four failures, waiting", {std::nullopt, "1.2.2", 4, at(1), ""}, "1.2.2", false, 4},
      {"five failures", {std::nullopt, "1.2.2", 5, at(-24 * kHour), ""}, "1.2.2", false, 5},
      {"five failures of another version", {std::nullopt, "1.2.2", 5, at(1), ""}, "1.2.3", true, 1},
      {"an update pending", pending, "1.2.2", false, 0},
  };
  for (const Case& c : cases) {
    saveUpdateState(c.state);
    std::string before = stateFile();
    EXPECT_FALSE(maybeUpdate(client_, AgentUpdate{c.offered}, kNow, system_)) << c.what;
    updateState after = loadUpdateState();
    EXPECT_EQ(stateFile() != before, c.attempted) << c.what;
    EXPECT_EQ(after.Failures, c.failuresAfter) << c.what;
    if (c.attempted) {
      EXPECT_EQ(after.FailedVersion, c.offered) << c.what;
    }
  }
}

TEST_F(UpdateTest, AFailedAttemptIsLoggedAndRecorded) {
  ScopedZone utc("UTC");
  if (!utc.active()) GTEST_SKIP() << "the zone cannot be switched here";
  EXPECT_FALSE(maybeUpdate(client_, AgentUpdate{"1.2.2", "/elsewhere"}, kNow, system_));
  EXPECT_EQ(log(),
            "update: Ombrix Backup 1.2.2 is available (this is 1.2.1); updating\n"
            "update to 1.2.2 failed: bad SHA-256 \"\" (next try after 2024-05-01 10:30)\n");
  EXPECT_EQ(events_.all(), std::vector<std::string>{"warning 31 Ombrix Backup's update to 1.2.2 failed: bad SHA-256 "
                                                    "\"\" (next try after 2024-05-01 10:30)"});
  EXPECT_EQ(loadUpdateState().LastError, "bad SHA-256 \"\"");
  EXPECT_EQ(trialRuns_, 0);

  system_.currentExe = []() -> Result<std::string> { return fail("no path"); };
  EXPECT_FALSE(maybeUpdate(client_, AgentUpdate{"1.2.3"}, kNow, system_));
  EXPECT_EQ(loadUpdateState().LastError, "no path");
}

TEST_F(UpdateTest, StartsOnTrialAreCountedAndTheFourthRollsBack) {
  program("B", "A");
  saveUpdateState(onTrial(kNow, 0));
  for (int start = 1; start <= 3; ++start) {
    EXPECT_FALSE(updateOnStart(at(start), system_));
    EXPECT_EQ(loadUpdateState().Pending->Starts, start);
  }
  EXPECT_TRUE(updateOnStart(at(4), system_));
  EXPECT_EQ(files(), "exe=A bad=B ");
  updateState s = loadUpdateState();
  EXPECT_FALSE(s.Pending);
  EXPECT_EQ(s.FailedVersion, "1.2.1");
  EXPECT_EQ(s.Failures, 1);
  EXPECT_EQ(s.LastError, "started 3 times without reaching the server");
  EXPECT_EQ(log(), "update: Ombrix Backup 1.2.1 started 3 times without reaching the server; went back to 1.2.0 "
                   "and restarting\n");
  EXPECT_EQ(events_.all(), std::vector<std::string>{"warning 32 Ombrix Backup 1.2.1 started 3 times without reaching "
                                                    "the server; went back to 1.2.0"});
}

TEST_F(UpdateTest, ARollBackWithoutThePreviousProgramKeepsTheNewOneRunning) {
  program("B", "");
  saveUpdateState(onTrial(kNow, 3));
  EXPECT_FALSE(updateOnStart(at(1), system_));
  EXPECT_EQ(files(), "exe=B ");
  updateState s = loadUpdateState();
  EXPECT_FALSE(s.Pending);
  EXPECT_TRUE(s.LastError.starts_with("started 3 times without reaching the server; rollback failed: no previous "
                                      "program to go back to: "))
      << s.LastError;
  EXPECT_TRUE(log().starts_with("update: 1.2.1 started 3 times without reaching the server, and going back to 1.2.0 "
                                "failed: no previous program to go back to: "))
      << log();
  ASSERT_EQ(events_.all().size(), 1u);
  EXPECT_TRUE(events_.all()[0].starts_with("error 32 Ombrix Backup 1.2.1 started 3 times without reaching the "
                                           "server, and going back to 1.2.0 failed: "))
      << events_.all()[0];
}

TEST_F(UpdateTest, AStartOfAnotherVersionMeansTheSwapDidNotTakeEffect) {
  updateState s = onTrial(kNow, 0);
  s.Pending->From = "1.2.1";
  s.Pending->To = "1.2.2";
  saveUpdateState(s);
  EXPECT_FALSE(updateOnStart(at(5), system_));
  s = loadUpdateState();
  EXPECT_FALSE(s.Pending);
  EXPECT_EQ(s.FailedVersion, "1.2.2");
  EXPECT_EQ(s.LastError, "the new version was rolled back");
  EXPECT_EQ(s.NextTry, at(5 + kHour / 2));
  EXPECT_EQ(log(), "update: Ombrix Backup 1.2.2 did not take over; staying on 1.2.1\n");
  EXPECT_EQ(events_.all(),
            std::vector<std::string>{"warning 32 Ombrix Backup 1.2.2 did not take over; staying on 1.2.1"});
  EXPECT_FALSE(updateOnStart(at(6), system_)) << "nothing pending any more";
}

TEST_F(UpdateTest, ReachingTheServerConfirmsAndForgetsEveryFailure) {
  updateState s = onTrial(kNow, 2);
  s.FailedVersion = "1.1.0";
  s.Failures = 4;
  s.LastError = "old";
  saveUpdateState(s);
  updateReachedServer(system_);
  EXPECT_EQ(loadUpdateState().Pending.has_value(), false);
  EXPECT_EQ(loadUpdateState().Failures, 0);
  EXPECT_EQ(stateFile(), encodeUpdateState({}));
  EXPECT_EQ(log(), "update: Ombrix Backup updated from 1.2.0 to 1.2.1\n");
  EXPECT_EQ(events_.all(), std::vector<std::string>{"information 30 Ombrix Backup updated from 1.2.0 to 1.2.1"});

  s.Pending->To = "1.2.2";  // not the version that runs: nothing to confirm
  saveUpdateState(s);
  updateReachedServer(system_);
  EXPECT_TRUE(loadUpdateState().Pending);
}

TEST_F(UpdateTest, NotReachingTheServerFifteenMinutesAfterTheSwapRollsBack) {
  program("B", "A");
  saveUpdateState(onTrial(kNow, 1));
  EXPECT_FALSE(updateCannotReachServer(at(15 * 60), system_)) << "exactly 15 minutes is not enough";
  EXPECT_EQ(files(), "exe=B old=A ");
  EXPECT_TRUE(updateCannotReachServer(at(15 * 60, 1), system_));
  EXPECT_EQ(files(), "exe=A bad=B ");
  EXPECT_EQ(loadUpdateState().LastError, "could not reach the server after the update");
  EXPECT_EQ(log(), "update: Ombrix Backup 1.2.1 could not reach the server after the update; went back to 1.2.0 "
                   "and restarting\n");
  EXPECT_FALSE(updateCannotReachServer(at(16 * 60), system_)) << "nothing pending any more";
}

}  // namespace
}  // namespace ombrix
