// The self-update end to end: program A (1.2.1) finds release B (1.2.2),
// signed with the release tool and published on the development server,
// downloads, checks, tries and swaps it in, and asks to be started again;
// B starts, reaches the server and confirms. A B that the server refuses
// (a fault rule for its version) is put back after its fourth start. The
// Linux build runs under `run`, which ends with status 3, and the test
// starts it again as a service manager would; the Windows build runs as a
// service of Wine's service manager, restarted by its own helper.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>

#include "platform/env.h"
#include "platform/fs.h"
#include "swap.h"
#include "testing/harness.h"
#include "testing/wine_service.h"
#include "util/release.h"

namespace ombrix {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::seconds;

[[maybe_unused]] const auto* const kWineServerEnvironment =
    ::testing::AddGlobalTestEnvironment(new PersistentWineServer);

const std::string kEmptyState = "{\n  \"next_try\": \"0001-01-01T00:00:00Z\"\n}";

std::string env(const char* name) {
  auto v = getEnv(name);
  if (!v) ADD_FAILURE() << name << " is not set";
  return v.value_or("");
}

class UpdateEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    windows_ = Agent(std::string()).windows();
    // The Windows service runs the program from Program Files, where
    // `install` would copy it.
    std::string folder = windows_ ? installedFolder_ : dir_.file("prog");
    fs::remove_all(folder);
    ASSERT_TRUE(makeDirs(folder, 0755));
    exe_ = joinPath(folder, windows_ ? "ombrix-backup.exe" : "ombrix-backup");
    fs::copy_file(env("OMBRIX_UPDATE_A"), exe_);
    std::vector<std::string> command = Agent(std::string()).command();
    command.back() = exe_;
    agent_ = std::make_unique<Agent>(dir_.file("home"), command);
    machine_ = agent_->enroll(server_);
    publish(env("OMBRIX_UPDATE_B"));
  }
  void TearDown() override {
    if (windows_ && agent_) agent_->run({"uninstall"});
    if (windows_) fs::remove_all(installedFolder_);
  }

  // Signs the file as release 1.2.2 for this system and offers it.
  void publish(const std::string& file) {
    std::string asset = releaseAssetName(windows_ ? "windows" : "linux", "amd64");
    AgentRun signed_ = runProgram({env("OMBRIX_RELEASE_TOOL"), "sign", "--key", env("OMBRIX_RELEASE_KEY"),
                                   "--version", "1.2.2", "--asset", asset, file});
    ASSERT_EQ(signed_.status, 0) << signed_.err;
    ASSERT_TRUE(writeFile(dir_.file("offer.json"), signed_.out, 0600));
    server_.admin({"publish-release", "--offer", dir_.file("offer.json"), "--file", file});
  }

  std::string contentOf(const std::string& path) const { return readFile(path).value_or("(none)"); }
  std::string side(const char* tag) const { return contentOf(sidePath(exe_, tag)); }
  std::string state() const { return contentOf(dir_.file("home/update.json")); }
  std::string reportedVersion() { return server_.store().machines()->back()["agent_version"].get<std::string>(); }
  std::string serviceLog() const { return contentOf(dir_.file("home/ombrix-backup.log")); }
  bool serviceLogShows(const std::string& text, seconds limit = seconds(120)) const {
    return eventually([&] { return serviceLog().find(text) != std::string::npos; }, limit);
  }

  // Linux: one `run` until it ends by itself (status 3 expected) or, once
  // `until` is in its log, until SIGTERM ends it.
  AgentRun runUntil(const std::string& until) {
    RunningAgent running = agent_->start({"run"});
    if (!until.empty()) {
      EXPECT_TRUE(running.waitForErr(until)) << running.errSoFar();
      running.signal(SIGTERM);
    }
    return running.finish();
  }

  TempDir dir_;
  DevServer server_{dir_.file("server")};
  std::unique_ptr<Agent> agent_;
  std::string exe_, machine_;
  bool windows_ = false;
  std::string installedFolder_ = getEnv("WINEPREFIX").value_or("") + "/drive_c/Program Files/Ombrix Backup";
  std::string a_ = readFile(env("OMBRIX_UPDATE_A")).value_or("");
  std::string b_ = readFile(env("OMBRIX_UPDATE_B")).value_or("");
};

TEST_F(UpdateEndToEndTest, ANewReleaseIsSwappedInAndConfirmed) {
  auto start = Clock::now();
  if (!windows_) {
    AgentRun a = runUntil("");
    EXPECT_EQ(a.status, 3) << a.err;
    EXPECT_NE(a.err.find("update: Ombrix Backup 1.2.2 is available (this is 1.2.1); updating\n"), std::string::npos)
        << a.err;
    EXPECT_NE(a.err.find("update: installed Ombrix Backup 1.2.2 in place of 1.2.1 (kept as " + sidePath(exe_, "old") +
                         "); restarting\n"),
              std::string::npos)
        << a.err;
    EXPECT_TRUE(a.err.ends_with("exiting so the service manager starts Ombrix Backup again\n")) << a.err;
    EXPECT_NE(state().find("\"to\": \"1.2.2\""), std::string::npos) << state();
    AgentRun b = runUntil("update: Ombrix Backup updated from 1.2.1 to 1.2.2\n");
    EXPECT_EQ(b.status, 0) << b.err;
    EXPECT_NE(b.err.find("Ombrix Backup 1.2.2 running for machine"), std::string::npos) << b.err;
  } else {
    AgentRun r = agent_->run({"install"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(serviceLogShows("update: Ombrix Backup updated from 1.2.1 to 1.2.2\n")) << serviceLog();
    EXPECT_NE(serviceLog().find("restarting the service through a helper"), std::string::npos) << serviceLog();
    EXPECT_EQ(ServiceProbe().status(), kRunning);
  }
  std::cout << "update and confirmation took " << std::chrono::duration<double>(Clock::now() - start).count()
            << " s\n";
  EXPECT_TRUE(contentOf(exe_) == b_) << "B is in place";
  EXPECT_TRUE(side("old") == a_) << "A is kept";
  EXPECT_EQ(side("new"), "(none)");
  EXPECT_EQ(state(), kEmptyState);
  EXPECT_EQ(reportedVersion(), "1.2.2");
}

TEST_F(UpdateEndToEndTest, AReleaseThatNeverReachesTheServerIsPutBack) {
  server_.admin({"fault", "--path", "/api/v1/backup/agent/config", "--status", "403", "--times", "100000",
                 "--agent-version", "1.2.2"});
  auto start = Clock::now();
  if (!windows_) {
    ASSERT_EQ(runUntil("").status, 3);
    for (int starts = 1; starts <= 3; ++starts) {
      AgentRun b = runUntil("retrying in 1m0s");
      EXPECT_EQ(b.status, 0) << b.err;
      EXPECT_NE(state().find("\"starts\": " + std::to_string(starts)), std::string::npos) << state();
    }
    AgentRun fourth = runUntil("");
    EXPECT_EQ(fourth.status, 3) << fourth.err;
    EXPECT_NE(fourth.err.find("update: Ombrix Backup 1.2.2 started 3 times without reaching the server; went back "
                              "to 1.2.1 and restarting\n"),
              std::string::npos)
        << fourth.err;
    AgentRun a = runUntil("Ombrix Backup 1.2.1 running for machine");
    EXPECT_EQ(a.status, 0) << a.err;
  } else {
    AgentRun r = agent_->run({"install"});
    ASSERT_EQ(r.status, 0) << r.err;
    ServiceProbe probe;
    for (int starts = 1; starts <= 3; ++starts) {
      ASSERT_TRUE(eventually([&] { return state().find("\"starts\": " + std::to_string(starts)) != std::string::npos; },
                             seconds(120)))
          << state() << serviceLog();
      ASSERT_TRUE(serviceLogShows("retrying in 1m0s"));
      auto [states, ms] = probe.stop();
      ASSERT_TRUE(states.ends_with(",1")) << states;
      if (starts < 3) {
        ASSERT_TRUE(fs::remove(dir_.file("home/ombrix-backup.log")));
      }
      ASSERT_EQ(probe.start(), "ok");
    }
    EXPECT_TRUE(serviceLogShows("went back to 1.2.1 and restarting\n")) << serviceLog();
    EXPECT_TRUE(serviceLogShows("Ombrix Backup 1.2.1 running for machine")) << serviceLog();
  }
  std::cout << "update and rollback took " << std::chrono::duration<double>(Clock::now() - start).count() << " s\n";
  EXPECT_TRUE(contentOf(exe_) == a_) << "A is back";
  EXPECT_TRUE(side("bad") == b_) << "B is kept aside";
  EXPECT_EQ(side("old"), "(none)");
  std::string s = state();
  EXPECT_NE(s.find("\"failed_version\": \"1.2.2\",\n  \"failures\": 1,\n"), std::string::npos) << s;
  EXPECT_NE(s.find("\"last_error\": \"started 3 times without reaching the server\""), std::string::npos) << s;
  EXPECT_EQ(s.find("pending"), std::string::npos) << s;
}

}  // namespace
}  // namespace ombrix
