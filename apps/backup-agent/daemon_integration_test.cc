// `run` and `status` end to end: the real agent program against the
// development server.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "platform/fs.h"
#include "platform/clock.h"
#include "schedule.h"
#include "state.h"
#include "testing/harness.h"
#include "testing/wine.h"
#include "util/base64.h"
#include "util/text.h"

namespace ombrix {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Each test gets its own temporary folder with a development server, an agent home and a data
// folder, and one machine already enrolled. Tests add jobs and faults through the server's admin
// commands, start the real program, wait for a line on its error output, signal it, and then
// compare its output with what the server stored.
class RunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Enrolling comes first because addJob and the restore requests name the machine by the value
    // kept here.
    machine_ = agent_.enroll(server_);
    fs::create_directories(data_);
    // One byte, which the restore test counts: 1 for this file and 5 for "bravo" make the 6 bytes
    // of its report.
    std::ofstream(data_ + "/a.txt") << "a";
  }

  // Returns what the admin command prints, which the tests use as the job's ID. The path goes
  // through agent_.path so that the job names the folder in the form the agent under test uses.
  std::string addJob(const std::string& name, const std::string& schedule) {
    return server_.admin({"add-job", "--machine", machine_, "--name", name, "--path", agent_.path(data_),
                          "--schedule", schedule});
  }

  // SIGTERM, or Ctrl+C for the Windows build: Wine ends a program on
  // SIGTERM itself, and the console's close event it stands for on Windows
  // cannot be sent under Wine.
  int termination() const { return agent_.windows() ? SIGINT : SIGTERM; }

  // Signals the program and waits for its end; the time it took.
  std::pair<AgentRun, Clock::duration> stopWith(RunningAgent& running, int sig) {
    // Read before the signal goes out, so that the time covers the whole shutdown up to the end of
    // the program.
    auto at = Clock::now();
    running.signal(sig);
    AgentRun r = running.finish();
    return {r, Clock::now() - at};
  }

  // Must stay the first member: the initializers below take their paths from it, and since members
  // are destroyed in reverse order the folder outlives the server and the agent that use it.
  TempDir dir_;
  DevServer server_{dir_.file("server")};
  Agent agent_{dir_.file("home")};
  std::string data_ = dir_.file("data");
  std::string machine_;
};

TEST_F(RunTest, RunsDueAndRequestedJobsThenStopsAtOnceWhileIdle) {
  std::string hourly = addJob("Hourly", "interval:60");
  std::string manual = addJob("Manual", "manual");
  server_.admin({"request-run", "--job", manual});
  // The second start shares the first one's home and server, so it also shows that a run and an
  // answered request are remembered across a restart: the hourly job ran moments ago and the
  // manual request is used up.
  for (bool first : {true, false}) {
    int sig = first ? SIGINT : termination();
    RunningAgent running = agent_.start({"run"});
    // The second start finds nothing due: its pass ends soon after the start.
    ASSERT_TRUE(running.waitForErr(first ? "backup \"Manual\" finished" : "running for machine"))
        << running.errSoFar();
    // The first start has just finished its last job, so a short pause is enough. The line awaited
    // on the second start is logged before the first poll, so that pass still needs time to
    // complete.
    std::this_thread::sleep_for(std::chrono::milliseconds(first ? 300 : 1000));  // into the poll wait
    auto [r, took] = stopWith(running, sig);
    EXPECT_EQ(r.status, 0) << r.err;
    // The loop takes no poll interval below 15 seconds from the server and begins with 60, so an
    // end within 2 seconds means the signal cut the wait short.
    EXPECT_LT(took, std::chrono::seconds(2)) << "signal " << sig;
    EXPECT_NE(r.err.find("Ombrix Backup 1.2.1 running for machine "), std::string::npos) << r.err;
    if (first) {
      EXPECT_NE(r.err.find(" running \"Hourly\" (scheduled)\n"), std::string::npos) << r.err;
      EXPECT_NE(r.err.find(" running \"Manual\" (requested from the website)\n"), std::string::npos) << r.err;
    } else {
      // The quote mark matters: "running for machine" is logged on each start, while a job's line
      // has its quoted name right after "running ".
      EXPECT_EQ(r.err.find("running \""), std::string::npos) << r.err;
    }
  }
  EXPECT_EQ(server_.store().allSnapshots(hourly)->size(), 1u);
  EXPECT_EQ(server_.store().allSnapshots(manual)->size(), 1u);
}

// One background loop per home folder: a second `run` is refused, saying
// who works there; once the first has ended, a new one starts.
TEST_F(RunTest, ASecondLoopOnTheSameHomeIsRefused) {
  RunningAgent first = agent_.start({"run"});
  ASSERT_TRUE(first.waitForErr("running for machine")) << first.errSoFar();
  AgentRun second = agent_.run({"run"});
  EXPECT_EQ(second.status, 1);
  EXPECT_TRUE(second.err.starts_with("error: another background loop already works on this home folder (since 20"))
      << second.err;
  EXPECT_NE(second.err.find(", by `ombrix-backup run`)\n"), std::string::npos) << second.err;
  auto [r, took] = stopWith(first, termination());
  EXPECT_EQ(r.status, 0) << r.err;

  RunningAgent again = agent_.start({"run"});
  ASSERT_TRUE(again.waitForErr("running for machine")) << again.errSoFar();
  EXPECT_EQ(stopWith(again, termination()).first.status, 0);
}

TEST_F(RunTest, StopDuringABackupReportsItInterrupted) {
  std::string big(64u << 20, '\0');
  // Writes the block number into the first byte of each 4096-byte block, so the file is not one
  // run of zeros. At i = 8192 the byte is 2; only the low 8 bits are kept, so the pattern repeats
  // after 256 blocks, or 1 MiB.
  for (size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>(i >> 12);
  std::ofstream(data_ + "/big.bin", std::ios::binary) << big;
  std::string job = addJob("Big", "interval:60");
  // Slows the chunk uploads by 1.5 seconds each, which keeps the backup under way when the signals
  // arrive.
  server_.admin({"fault", "--method", "PUT", "--path", ".*/chunks/.*", "--delay-ms", "1500", "--times", "100"});
  RunningAgent running = agent_.start({"run"});
  // Waiting for the snapshot to exist matters: the checks below need one on the server that can be
  // marked as failed.
  ASSERT_TRUE(running.waitForErr("started (snapshot")) << running.errSoFar();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // A service manager may repeat its signal: the second changes nothing.
  running.signal(termination());
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto [r, took] = stopWith(running, termination());
  // A stop is a normal end even when it interrupts a backup: runDaemon returns false and cmdRun
  // then reports success.
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_LT(took, std::chrono::seconds(10));
  EXPECT_NE(r.err.find(" backup \"Big\" failed: the backup was interrupted\n"), std::string::npos) << r.err;
  auto snapshots = server_.store().allSnapshots(job);
  ASSERT_EQ(snapshots->size(), 1u);
  EXPECT_EQ((*snapshots)[0]["state"], "failed");
  EXPECT_EQ((*snapshots)[0]["failure"], "the backup was interrupted");
  EXPECT_FALSE(fs::exists(dir_.file("home/state/" + safeID(job) + ".lock")));
}

TEST_F(RunTest, StopsWhileTheServerCannotBeReached) {
  // Far more failures than the client has attempts, so the server does not recover during the
  // test.
  server_.admin({"fault", "--path", ".*/agent/config", "--status", "503", "--times", "1000"});
  RunningAgent running = agent_.start({"run"});
  ASSERT_TRUE(running.waitForErr("running for machine")) << running.errSoFar();
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // inside the client's waits between attempts
  auto [r, took] = stopWith(running, SIGINT);
  EXPECT_EQ(r.status, 0) << r.err;
  // The client's waits go through the loop's clock and end with the stop, and runDaemon checks the
  // stop before it would begin a back-off.
  EXPECT_LT(took, std::chrono::seconds(2));
}

TEST_F(RunTest, StatusShowsTheMachineAndEachJob) {
  std::string hourly = addJob("Hourly", "interval:60");
  std::string nightly = addJob("Nightly", "daily:02:30:0,1,2,3,4,5,6");
  std::string paused = addJob("Paused", "interval:5");
  server_.admin({"pause-job", "--job", paused});
  std::string manual = addJob("Manual", "manual");
  server_.admin({"change-job", "--job", manual, "--exclude", "*.tmp", "--exclude", "cache"});

  AgentRun r = agent_.run({"status"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Cuts at the first blank line but keeps one newline, so that the last line of the head can be
  // matched with its line end.
  std::string head = r.out.substr(0, r.out.find("\n\n") + 1);
  EXPECT_TRUE(head.starts_with("Machine:  ")) << head;
  EXPECT_NE(head.find("\nServer:   " + server_.url() + "\nVersion:  1.2.1\nService:  "), std::string::npos) << head;
  // "Service:  " is 10 characters long, so this is where the value starts; the next line takes it
  // up to and including its newline.
  size_t serviceAt = head.find("Service:  ") + 10;
  std::string service = head.substr(serviceAt, head.find('\n', serviceAt) + 1 - serviceAt);
  EXPECT_TRUE(head.ends_with("\nUpload:   no limit\n")) << head;
  // Linux without systemd (containers) cannot say.
  EXPECT_TRUE(service == "not installed (run `ombrix-backup install`)\n" || (!agent_.windows() && service == "unknown (systemd is not running)\n"))
      << service;
  std::string path = agent_.path(data_);
  EXPECT_NE(r.out.find("\nJob \"Hourly\" (" + hourly + ")\n  Backs up: " + path +
                       "\n  Last good backup: never\n  Next backup: due now\n"),
            std::string::npos)
      << r.out;
  // The blank line right after "never" shows that a paused job gets no "Next backup" line.
  EXPECT_NE(r.out.find("\nJob \"Paused\" (" + paused + ")  [paused]\n  Backs up: " + path +
                       "\n  Last good backup: never\n\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\nJob \"Manual\" (" + manual + ")\n  Backs up: " + path +
                       "\n  Skips:    *.tmp, cache\n  Last good backup: never\n  Next backup: " +
                       formatLocalMinutes(farFuture()) + "\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find(":30\n"), std::string::npos) << r.out;  // the nightly job's next time

  // A failed attempt beside an earlier success.
  ASSERT_EQ(agent_.run({"backup-now", "--job", "Hourly"}).status, 0);
  // With its only folder gone the next backup must fail, while the time of the earlier success has
  // to stay in the status.
  fs::remove_all(data_);
  ASSERT_EQ(agent_.run({"backup-now", "--job", "Hourly"}).status, 1);
  r = agent_.run({"status"});
  EXPECT_NE(r.out.find("\nJob \"Hourly\" (" + hourly + ")\n  Backs up: " + path + "\n  Last good backup: 20"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\n  Last attempt FAILED at 20"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(": nothing could be backed up: "), std::string::npos) << r.out;
}

// The job's paths and exclusions come from the website: whatever they hold,
// each is one line of the status, and no control character reaches the
// terminal.
TEST_F(RunTest, StatusShowsTheWebsitesTextsAsTheyAreWithoutCommandsToTheTerminal) {
  std::string id = addJob("Odd", "manual");
  std::string odd = "/x\x1b[2J\nJob \"Fake\"";
  server_.admin({"change-job", "--job", id, "--path", odd, "--exclude", "a\rb"});
  AgentRun r = agent_.run({"status"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\n  Backs up: " + quote(odd) + "\n  Skips:    " + quote("a\rb") + "\n"), std::string::npos)
      << r.out;
  for (char control : {'\x1b', '\r'}) EXPECT_EQ(r.out.find(control), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("\nJob \"Fake\""), std::string::npos) << r.out;
}

// Nothing at the setting's place is followed or waited on, and whatever
// cannot be used is named.
TEST_F(RunTest, StatusNamesADamagedUploadLimit) {
  std::string place = dir_.file("home/limits.json"), shown = agent_.path(place);
  struct Case {
    const char* what;
    std::function<void()> make;
    std::string cause;  // after the file's name; empty: in the system's own words
  } cases[] = {
      {"a folder", [&] { fs::create_directories(place); }, ""},
      {"half an object", [&] { writeTree(place, "{"); }, "[json.exception.parse_error"},
      {"a rate the command refuses", [&] { writeTree(place, "{\"upload_bytes_per_second\": 1}"); },
       "the rate 1 B/s is outside"},
      {"a named pipe", [&] { ASSERT_EQ(mkfifo(place.c_str(), 0600), 0); },
       agent_.windows() ? "" : "open " + shown + ": not a regular file"},
  };
  for (const Case& c : cases) {
    fs::remove_all(place);
    c.make();
    RunningAgent running = agent_.start({"status"});
    bool shows = eventually([&] { return running.outSoFar().find("\nUpload:   ") != std::string::npos; },
                            std::chrono::seconds(20));
    if (!shows) running.signal(SIGKILL);
    AgentRun r = running.finish();
    EXPECT_EQ(r.status, 0) << c.what << ": " << r.err;
    std::string head = "\nUpload:   no limit (ignoring the upload limit in " + shown + ": " + c.cause;
    EXPECT_NE(r.out.find(head), std::string::npos) << c.what << ": " << r.out;
    EXPECT_NE(r.out.find("; set it again with `ombrix-backup limit --upload RATE`)\n\nNo backup jobs yet"),
              std::string::npos)
        << c.what << ": " << r.out;
  }
}

// With the server away, status asks it once and then shows the jobs as the
// server last sent them, each with what its saved state knows.
TEST_F(RunTest, StatusWithoutServerShowsTheJobsItKnows) {
  std::string hourly = addJob("Hourly", "interval:60");
  ASSERT_EQ(agent_.run({"backup-now"}).status, 0);
  ASSERT_EQ(agent_.run({"status"}).status, 0);  // what a poll of the service also keeps

  server_.admin({"fault", "--path", ".*/agent/config", "--status", "503", "--times", "10"});
  int before = server_.requests("GET", "/api/v1/backup/agent/config");
  AgentRun r = agent_.run({"status"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(server_.requests("GET", "/api/v1/backup/agent/config"), before + 1) << "one try";
  EXPECT_NE(r.out.find("\n\nThe server cannot be reached (cannot reach the server: server said 503"), std::string::npos)
      << r.out;
  size_t job = r.out.find("); the jobs as this machine last heard of them:\n\nJob \"Hourly\" (" + hourly +
                          ")\n  Backs up: " + agent_.path(data_) + "\n  Last good backup: 20");
  EXPECT_NE(job, std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\n  Next backup: ", job), std::string::npos) << r.out;
  EXPECT_TRUE(r.err.starts_with("error: cannot reach the server: server said 503")) << r.err;
  EXPECT_EQ(r.err.find("trying again"), std::string::npos) << r.err;

  // A program asking for the JSON document is told as soon, after one try.
  before = server_.requests("GET", "/api/v1/backup/agent/config");
  r = agent_.run({"status", "--json"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(server_.requests("GET", "/api/v1/backup/agent/config"), before + 1) << "one try";
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("error: cannot reach the server: server said 503")) << r.err;
}

// No proxy variable of either platform's set, so that a test names its own.
struct NoProxyVariables {
  std::vector<std::unique_ptr<ScopedEnv>> unset;
  NoProxyVariables() {
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                             "no_proxy", "NO_PROXY"}) {
      unset.push_back(std::make_unique<ScopedEnv>(name, std::nullopt));
    }
  }
};

// The variable's proxy carries the agent's requests, and its credentials
// reach it only as credentials once it asks; `status` names it without them.
TEST_F(RunTest, RequestsGoThroughTheVariablesProxyWithItsCredentials) {
  NoProxyVariables clean;
  ForwardingProxy proxy("Basic " + encodeBase64("ann:s3cret"));
  // Both schemes' variables: Wine's WinHTTP takes only a proxy for all
  // schemes, not the per-scheme list that one of them alone makes.
  std::string named = "http://ann:s3cret@" + proxy.hostPort();
  ScopedEnv http("http_proxy", named), https("https_proxy", named);
  AgentRun r = agent_.run({"status"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Windows' variable names know no letter case: WinHTTP's look finds it
  // as HTTP_PROXY.
  EXPECT_NE(toLower(r.out).find("\nproxy:    " + proxy.hostPort() + " (http_proxy)\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("s3cret"), std::string::npos) << r.out;
  auto seen = proxy.seen();
  ASSERT_FALSE(seen.empty());
  std::string config = server_.url() + "/api/v1/backup/agent/config";
  bool answered = false;
  for (const auto& s : seen) {
    EXPECT_EQ(s.target.find("ann"), std::string::npos) << s.target;
    answered |= s.target == config && s.credentials == "Basic " + encodeBase64("ann:s3cret");
  }
  EXPECT_TRUE(answered) << "the configuration was not asked for through the proxy with its credentials";
}

// Wine's WinHTTP reads the system's proxy where `netsh winhttp set proxy`
// writes it, in the layout Wine takes (the first number 0x18).
class WinHttpSetting {
 public:
  WinHttpSetting(const Agent& agent, const std::string& proxy) : agent_(agent) {
    std::string hex = "18000000" "00000000" "03000000" + littleEndian(proxy.size());
    for (unsigned char c : proxy) hex += hexByte(c);
    hex += "00000000";  // no bypass list
    EXPECT_EQ(reg({"add", kKey, "/v", "WinHttpSettings", "/t", "REG_BINARY", "/d", hex, "/f"}), 0);
  }
  ~WinHttpSetting() { reg({"delete", kKey, "/v", "WinHttpSettings", "/f"}); }

 private:
  static constexpr const char* kKey = "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections";
  static std::string hexByte(unsigned char c) {
    const char* digits = "0123456789abcdef";
    return {digits[c >> 4], digits[c & 15]};
  }
  static std::string littleEndian(size_t n) {
    std::string out;
    for (int i = 0; i < 4; ++i) out += hexByte(static_cast<unsigned char>(n >> (8 * i)));
    return out;
  }
  int reg(std::vector<std::string> args) const {
    args.insert(args.begin(), {agent_.command().front(), "reg"});
    return runProgram(args).status;
  }
  const Agent& agent_;
};

// Without a variable the Windows build takes the system's proxy: the one
// set for the machine carries its requests, and `status` says so.
TEST_F(RunTest, WithoutAVariableTheSystemsProxySettingIsUsed) {
  if (!agent_.windows()) GTEST_SKIP() << "the Linux build takes libcurl's variables only";
  NoProxyVariables clean;
  ForwardingProxy proxy;
  WinHttpSetting setting(agent_, proxy.hostPort());
  AgentRun r = agent_.run({"status"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\nProxy:    " + proxy.hostPort() + " (the system's, netsh winhttp)\n"), std::string::npos)
      << r.out;
  std::string config = server_.url() + "/api/v1/backup/agent/config";
  auto seen = proxy.seen();
  EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [&](const auto& s) { return s.target == config; }))
      << "the configuration was not asked for through the system's proxy";
}

TEST_F(RunTest, StatusWithoutJobsAndWithoutServer) {
  AgentRun r = agent_.run({"status"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.ends_with("\n\nNo backup jobs yet: add one for this machine on the Backups page.\n")) << r.out;

  server_.admin({"fault", "--path", ".*/agent/config", "--status", "404", "--times", "10"});
  r = agent_.run({"status"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.out.starts_with("Machine:  ")) << r.out;
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 6) << r.out;  // Machine to Upload
  EXPECT_TRUE(r.out.ends_with("\nUpload:   no limit\n")) << r.out;
  EXPECT_TRUE(r.err.starts_with("error: cannot reach the server: server said 404")) << r.err;
}

}  // namespace
}  // namespace ombrix

namespace ombrix {
namespace {

TEST_F(RunTest, CarriesOutRestoresRequestedOnTheWebsite) {
  fs::create_directories(data_ + "/sub");
  std::ofstream(data_ + "/sub/b.txt") << "bravo";
  addJob("Docs", "manual");
  ASSERT_EQ(agent_.run({"backup-now"}).status, 0);
  std::string snap = server_.store().allSnapshots("").value()[0]["id"];
  // The originals are removed so that files found there later can only have come from the restore.
  fs::remove_all(data_);
  std::string chosen = dir_.file("chosen");
  std::string back = server_.admin({"request-restore", "--machine", machine_, "--snapshot", snap, "--path",
                                    agent_.path(data_)});
  std::string into = server_.admin({"request-restore", "--machine", machine_, "--snapshot", snap, "--path",
                                    agent_.path(data_ + "/sub"), "--to", agent_.path(chosen)});

  RunningAgent running = agent_.start({"run"});
  // Only the second request restores a single file; the first brings back two. As the loop takes
  // requests in order, this line means that both are done.
  ASSERT_TRUE(running.waitForErr("restore finished: 1 files")) << running.errSoFar();
  auto [r, took] = stopWith(running, SIGINT);
  EXPECT_NE(r.err.find(" restoring 1 item(s) to where the files were\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(" restore finished: 2 files, 0 skipped, 0 failed\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(" restoring 1 item(s) to " + agent_.path(chosen) + "\n"), std::string::npos) << r.err;
  EXPECT_EQ(readFile(data_ + "/a.txt").value_or(""), "a");
  EXPECT_EQ(readFile(data_ + "/sub/b.txt").value_or(""), "bravo");
  // The chosen folder receives "sub" under its own name, not just the files inside it.
  EXPECT_EQ(readFile(chosen + "/sub/b.txt").value_or(""), "bravo");
  Json restores = server_.store().restores().value();
  ASSERT_EQ(restores.size(), 2u);
  EXPECT_EQ(restores[0]["id"], back);
  EXPECT_EQ(restores[0]["report"], Json::parse(R"({"ok":true,"files":2,"bytes":6,"skipped":0,"failed":0,"errors":[]})"));
  EXPECT_EQ(restores[1]["id"], into);
  EXPECT_EQ(restores[1]["report"]["files"], 1);

  // Turned off: the next request is claimed and refused, nothing is written.
  AgentRun off = agent_.run({"web-restore", "off"});
  ASSERT_EQ(off.status, 0) << off.err;
  EXPECT_EQ(off.out, "Restores started on the website are now refused on this machine.\n");
  // Removed again so that anything a refused restore wrote would show up in the last check.
  fs::remove_all(data_);
  server_.admin({"request-restore", "--machine", machine_, "--snapshot", snap, "--path", agent_.path(data_)});
  RunningAgent again = agent_.start({"run"});
  ASSERT_TRUE(again.waitForErr("running for machine")) << again.errSoFar();
  // The awaited log line comes before the first poll, so the request may still be open. This looks
  // at the third request for up to 100 times 50 ms, about 5 seconds; if it runs out, the check of
  // the message below fails.
  for (int i = 0; i < 100 && server_.store().restores().value()[2]["state"] != "finished"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  stopWith(again, SIGINT);
  EXPECT_EQ(server_.store().restores().value()[2]["report"]["message"],
            "Restores from the website are turned off on this machine (ombrix-backup web-restore on turns them back "
            "on).");
  EXPECT_FALSE(fs::exists(data_));
  EXPECT_EQ(agent_.run({"web-restore", "on"}).out, "Restores started on the website are allowed on this machine.\n");
}

}  // namespace
}  // namespace ombrix
