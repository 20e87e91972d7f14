// The background service end to end. The Windows build runs as a service of
// Wine's own service manager, in a Wine prefix of these tests' own, against
// the development server in this process; a probe program reads back what
// the service manager keeps. The Linux build, on a machine without systemd,
// must say that it needs systemd.
//
// What Wine cannot show, and where it is tested instead (service_test.cc):
// Wine keeps no recovery actions (ChangeServiceConfig2W accepts them and
// forgets them) and refuses to send the shutdown control; a loop that stays
// busy 20 seconds after a stop needs a loop the product does not have. The
// restart after an update is shown in update_integration_test.cc.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "platform/env.h"
#include "platform/fs.h"
#include "state.h"
#include "testing/harness.h"
#include "testing/wine_service.h"

namespace ombrix {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

constexpr int64_t kTenMebibytes = 10 << 20;

[[maybe_unused]] const auto* const kWineServerEnvironment =
    ::testing::AddGlobalTestEnvironment(new PersistentWineServer);

const std::string kNotInstalled = "error 1060";  // ERROR_SERVICE_DOES_NOT_EXIST
// Where `install` places the program, and the service's command line for it.
const std::string kInstalledProgram = "C:\\Program Files\\Ombrix Backup\\ombrix-backup.exe";
const std::string kInstalledCommand = "\"" + kInstalledProgram + "\"";

class WineServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!agent_.windows()) GTEST_SKIP() << "the Windows service runs under Wine";
    fs::remove_all(installedFolder_);
  }
  void TearDown() override {
    if (!agent_.windows()) return;
    agent_.run({"uninstall"});
    fs::remove_all(installedFolder_);
  }

  void enroll() { machine_ = agent_.enroll(server_); }

  std::string addJob(const std::string& name, const std::string& schedule) {
    fs::create_directories(data_);
    std::ofstream(data_ + "/a.txt") << "a";
    return server_.admin({"add-job", "--machine", machine_, "--name", name, "--path", agent_.path(data_),
                          "--schedule", schedule});
  }

  std::string installedText(const std::string& logPath) const {
    return "Ombrix Backup is installed as a Windows service and running.\nLog: " + logPath + "\nProgram: " +
           kInstalledProgram + "\n";
  }

  void install() {
    AgentRun r = agent_.run({"install"});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(r.out, installedText(agent_.path(logPath_)));
  }

  // Stops the service through the service manager and waits for the stop.
  void stop() {
    auto [states, ms] = probe_.stop();
    ASSERT_TRUE(states.ends_with(",1")) << states;
    ASSERT_EQ(probe_.status(), kStopped);
  }

  std::string log() const { return readFile(logPath_).value_or(""); }
  // How often the service started the loop, by its log.
  int starts() const {
    std::string text = log();
    int n = 0;
    for (size_t at = 0; (at = text.find(" running for machine ", at)) != std::string::npos; ++at) ++n;
    return n;
  }
  bool logShows(const std::string& text, seconds limit = seconds(30)) const {
    return eventually([&] { return log().find(text) != std::string::npos; }, limit);
  }
  std::string serviceLine() const {
    std::string out = agent_.run({"status"}).out;
    size_t at = out.find("Service:  ");
    return at == std::string::npos ? out : out.substr(at + 10, out.find('\n', at) - at - 10);
  }

  TempDir dir_;
  DevServer server_{dir_.file("server")};
  Agent agent_{dir_.file("home")};
  ServiceProbe probe_;
  std::string data_ = dir_.file("data");
  std::string logPath_ = dir_.file("home/ombrix-backup.log");
  std::string installedFolder_ = getEnv("WINEPREFIX").value_or("") + "/drive_c/Program Files/Ombrix Backup";
  std::string machine_;
};

TEST_F(WineServiceTest, InstallNeedsAnEnrolledMachine) {
  AgentRun r = agent_.run({"install"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "error: this machine is not set up yet: run `ombrix-backup enroll --code <code>` with the setup code from "
            "the Backups page\n");
  EXPECT_EQ(probe_.status(), kNotInstalled);
}

TEST_F(WineServiceTest, InstalledServiceHasItsSettingsAndBacksUpOnItsOwn) {
  enroll();
  addJob("Hourly", "interval:60");
  install();
  auto config = probe_.config();
  EXPECT_EQ(config["type"], "16");   // own process
  EXPECT_EQ(config["start"], "2");   // automatic
  EXPECT_EQ(config["error"], "0");   // ignore
  EXPECT_EQ(config["binary"], kInstalledCommand) << "run from Program Files, not from where `install` was started";
  EXPECT_EQ(readFile(installedFolder_ + "/ombrix-backup.exe").value_or(""), readFile(agent_.program()).value_or("-"));
  EXPECT_EQ(config["group"], "");
  EXPECT_EQ(config["dependencies"], "");
  EXPECT_EQ(config["account"], "LocalSystem");
  EXPECT_EQ(config["display"], "Ombrix Backup");
  EXPECT_EQ(config["description"], "Backs up this machine to Ombrix on the schedule set on the Backups page.");
  EXPECT_EQ(config["environment"], "OMBRIX_BACKUP_HOME=" + agent_.path(dir_.file("home")));
  EXPECT_EQ(config["preshutdown"], "30000") << "the time Windows holds its shut-down for the service";
  EXPECT_EQ(probe_.status(), kRunning);

  EXPECT_TRUE(logShows(" backup \"Hourly\" finished: ")) << log();
  EXPECT_GE(server_.requests("GET", "/api/v1/backup/agent/config"), 1);
  EXPECT_TRUE(log().starts_with("20")) << "every line begins with the date";
  EXPECT_EQ(log().find('\r'), std::string::npos);
  EXPECT_EQ(serviceLine(), "running");

  EXPECT_EQ(probe_.control(4), "ok " + kRunning) << "an interrogation is answered with the current state";
  EXPECT_EQ(probe_.control(2), "error 1052") << "pause is not accepted";
  EXPECT_EQ(probe_.status(), kRunning);
}

TEST_F(WineServiceTest, InstallingAgainPointsTheServiceAtTheQuotedProgramAndRestartsIt) {
  enroll();
  install();
  ASSERT_TRUE(eventually([&] { return starts() == 1; })) << log();
  install();
  EXPECT_EQ(probe_.config()["binary"], kInstalledCommand);
  EXPECT_TRUE(eventually([&] { return starts() == 2; })) << log();
  EXPECT_EQ(probe_.status(), kRunning);
}

TEST_F(WineServiceTest, UninstallRemovesTheServiceAndKeepsTheHomeFolder) {
  enroll();
  install();
  EXPECT_EQ(probe_.eventSource(), "file=" + kInstalledProgram + " types=7")
      << "Event Viewer finds the texts in the program that the service runs";
  AgentRun r = agent_.run({"uninstall"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "The Ombrix Backup service was removed. Your backups stay in your Ombrix account.\n");
  EXPECT_EQ(probe_.status(), kNotInstalled);
  EXPECT_EQ(serviceLine(), "not installed (run `ombrix-backup install`)");
  EXPECT_TRUE(fs::exists(dir_.file("home/config.json")));
  EXPECT_EQ(probe_.eventSource(), "none");

  r = agent_.run({"uninstall"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "The service is not installed.\n");
}

TEST_F(WineServiceTest, StopDuringALongBackupEndsItWellInsideTwentySeconds) {
  enroll();
  std::string job = addJob("Big", "interval:60");
  std::string big(64u << 20, '\0');
  for (size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>(i >> 12);
  std::ofstream(data_ + "/big.bin", std::ios::binary) << big;
  server_.admin({"fault", "--method", "PUT", "--path", ".*/chunks/.*", "--delay-ms", "1500", "--times", "100"});
  install();
  ASSERT_TRUE(logShows("started (snapshot")) << log();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  auto [states, ms] = probe_.stop();
  // The answer to the request itself may still say running.
  EXPECT_TRUE(states == "4,3,1" || states == "3,1") << states << ": stop pending while the backup ends, then stopped";
  EXPECT_GE(ms, 0);
  EXPECT_LT(ms, 10000);
  EXPECT_EQ(probe_.status(), kStopped);
  EXPECT_NE(log().find(" backup \"Big\" failed: the backup was interrupted\n"), std::string::npos) << log();
  auto snapshots = server_.store().allSnapshots(job);
  ASSERT_EQ(snapshots->size(), 1u);
  EXPECT_EQ((*snapshots)[0]["state"], "failed");
  EXPECT_FALSE(fs::exists(dir_.file("home/state/" + safeID(job) + ".lock")));
}

// Wine's event log keeps nothing: it traces each ReportEventW call, with
// its text, in its "eventlog" debug channel. The background loop, run here
// in the foreground, writes a failed backup there.
TEST_F(WineServiceTest, AFailedBackupGoesToTheEventLog) {
  enroll();
  server_.admin({"add-job", "--machine", machine_, "--name", "Gone", "--path", agent_.path(dir_.file("missing")),
                 "--schedule", "interval:60"});
  ScopedEnv trace("WINEDEBUG", "+eventlog");
  RunningAgent loop = agent_.start({"run"});
  bool told = loop.waitForErr("Backup \\\"Gone\\\" failed: ");
  loop.signal(SIGKILL);
  AgentRun r = loop.finish();
  ASSERT_TRUE(told) << r.err;
  EXPECT_NE(r.err.find("err:eventlog:ReportEventW L\"Backup \\\"Gone\\\" failed: "), std::string::npos) << r.err;
}

TEST_F(WineServiceTest, WithoutConfigurationTheServiceStopsWithItsOwnCodeOne) {
  enroll();
  install();
  stop();
  fs::remove(dir_.file("home/config.json"));
  EXPECT_EQ(probe_.start(), "ok");
  EXPECT_TRUE(eventually([&] { return probe_.status() == "state=1 accepted=0 win32=1066 specific=1"; }))
      << probe_.status();
  EXPECT_NE(log().find(" cannot start: this machine is not set up yet: run `ombrix-backup enroll --code <code>` "
                       "with the setup code from the Backups page\n"),
            std::string::npos)
      << log();
}

TEST_F(WineServiceTest, LogIsMovedAsideAtStartOnlyWhenLargerThanTenMebibytes) {
  enroll();
  install();
  ASSERT_TRUE(eventually([&] { return starts() == 1; })) << log();
  stop();
  ASSERT_TRUE(writeFile(logPath_, std::string(kTenMebibytes, 'x'), 0600));
  ASSERT_TRUE(writeFile(logPath_ + ".old", "older", 0600));
  ASSERT_EQ(probe_.start(), "ok");
  ASSERT_TRUE(eventually([&] { return starts() == 1; }));
  EXPECT_EQ(readFile(logPath_ + ".old").value_or(""), "older");
  EXPECT_EQ(log().substr(0, kTenMebibytes), std::string(kTenMebibytes, 'x'));

  stop();
  ASSERT_TRUE(writeFile(logPath_, std::string(kTenMebibytes + 1, 'y'), 0600));
  ASSERT_EQ(probe_.start(), "ok");
  ASSERT_TRUE(eventually([&] { return starts() == 1 && log().size() < 1000; })) << log().size();
  EXPECT_EQ(readFile(logPath_ + ".old").value_or(""), std::string(kTenMebibytes + 1, 'y'));
}

TEST_F(WineServiceTest, RestartServiceBringsTheServiceBack) {
  enroll();
  install();
  ASSERT_TRUE(eventually([&] { return starts() == 1; })) << log();
  stop();
  EXPECT_EQ(serviceLine(), "stopped");
  AgentRun r = agent_.run({"restart-service"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(probe_.status(), kRunning);
  EXPECT_TRUE(eventually([&] { return starts() == 2; })) << log();

  // One that runs is stopped first.
  r = agent_.run({"restart-service"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(eventually([&] { return starts() == 3; })) << log();
  EXPECT_EQ(probe_.status(), kRunning);
}

// Without OMBRIX_BACKUP_HOME the service finds the folder that `enroll`
// used, although Wine gives services another ProgramData variable; and a
// home folder given to an earlier installation does not stay with it.
TEST_F(WineServiceTest, DefaultHomeIsTheFolderThatEnrollUsed) {
  enroll();
  install();
  std::string programData = getEnv("WINEPREFIX").value_or("") + "/drive_c/ProgramData/Ombrix Backup";
  fs::remove_all(programData);
  struct RemoveAtEnd {
    std::string folder;
    ~RemoveAtEnd() { fs::remove_all(folder); }
  } cleanUp{programData};

  Agent plain{std::string()};
  plain.enroll(server_);
  ASSERT_TRUE(fs::exists(programData + "/config.json"));
  AgentRun r = plain.run({"install"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, installedText("C:\\ProgramData\\Ombrix Backup\\ombrix-backup.log"));
  EXPECT_EQ(probe_.config()["environment"], "(none)");
  std::string name = server_.store().machines()->back()["name"].get<std::string>();
  EXPECT_TRUE(eventually([&] {
    return readFile(programData + "/ombrix-backup.log").value_or("").find(" running for machine \"" + name + "\"") !=
           std::string::npos;
  }));
}

// The program file's header, which Windows reads before it runs a byte of
// it: an x86-64 program for Windows 8 / Server 2012 (6.2) or later, so
// that an older system refuses it with its own message.
TEST(WindowsProgramTest, HeaderNamesWindows8ForX64) {
  TempDir dir;
  Agent agent(dir.file("home"));
  if (!agent.windows()) GTEST_SKIP() << "the Windows program";
  std::string image = readFile(agent.program()).value_or("");
  auto number = [&](size_t at, size_t size) {
    uint32_t n = 0;
    for (size_t i = 0; i < size && at + i < image.size(); ++i) n |= uint32_t(uint8_t(image[at + i])) << (8 * i);
    return n;
  };
  size_t pe = number(0x3c, 4);
  ASSERT_EQ(image.substr(pe, 4), std::string("PE\0\0", 4));
  EXPECT_EQ(number(pe + 4, 2), 0x8664u) << "x86-64";
  size_t optional = pe + 24;
  ASSERT_EQ(number(optional, 2), 0x20bu) << "a 64-bit optional header";
  EXPECT_EQ(number(optional + 40, 2), 6u) << "operating system version";
  EXPECT_EQ(number(optional + 42, 2), 2u);
  EXPECT_EQ(number(optional + 48, 2), 6u) << "subsystem version";
  EXPECT_EQ(number(optional + 50, 2), 2u);
}

TEST(LinuxServiceTest, InstallByAnOrdinaryUserStopsAtTheAdministratorCheck) {
  Agent agent{std::string()};  // without OMBRIX_BACKUP_HOME, which turns the check off
  if (agent.windows() || geteuid() != 0) GTEST_SKIP() << "Linux, and a user to switch to";
  AgentRun r = agent.runAs(65534, {"install"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: run this command with sudo and try again\n");
}

TEST(LinuxServiceTest, ServiceCommandsSayThatTheyNeedSystemd) {
  TempDir dir;
  Agent agent(dir.file("home"));
  if (agent.windows()) GTEST_SKIP() << "Linux only";
  if (fs::exists("/run/systemd/system")) GTEST_SKIP() << "systemd runs here";
  DevServer server(dir.file("server"));
  agent.enroll(server);
  for (const char* command : {"install", "uninstall", "restart-service"}) {
    AgentRun r = agent.run({command});
    EXPECT_EQ(r.status, 1) << command;
    EXPECT_EQ(r.out, "") << command;
    EXPECT_EQ(r.err,
              "error: systemd is not running on this machine, so there is no service to manage (run `ombrix-backup "
              "run` under the supervisor this machine has)\n")
        << command;
  }
  EXPECT_FALSE(fs::exists("/etc/systemd/system/ombrix-backup.service"));
}

}  // namespace
}  // namespace ombrix
