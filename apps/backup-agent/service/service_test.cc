// The service's control over a scripted service manager, and its handler
// over a scripted host and loop: the orders of calls, the waits (recorded,
// never slept) and the texts. What the real service manager makes of them
// is tested under Wine (service_integration_test.cc).
#include "service.h"

#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <thread>

#include "log.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "swap.h"
#include "testing/events.h"
#include "testing/temp_dir.h"
#include "version.h"

namespace ombrix {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Calls = std::vector<std::string>;

// The service manager's answers, and a record of what was asked.
struct ManagerScript {
  // An unset error means that call succeeds; a text makes it fail with exactly that message.
  // recoveryError serves three calls at once: the recovery actions, the shutdown time and the
  // registration of the event source.
  std::optional<std::string> connectError, createError, updateError, recoveryError, stopError, stateError,
      removeError;
  // Only the test changes this flag. Neither create() nor remove() touches it, so a later open()
  // answers as the script says and not as the earlier calls would suggest.
  bool installed = false;
  int runningStates = 0;      // state queries that answer running before one answers stopped
  std::deque<std::string> startErrors;  // one per start, in order, until they run out
  // The manager, the service and the event source hooks all append to this one list, so comparing
  // it whole checks the order across the three.
  Calls calls;
  std::vector<milliseconds> sleeps;
  std::optional<ServiceDefinition> definition;
  std::optional<RecoveryActions> recovery;
  std::optional<milliseconds> shutdownTime;
};

// Turns a scripted error into the answer of a call: no text gives success, a text gives a failure
// carrying it.
Status answer(const std::optional<std::string>& error) {
  if (error) return fail(*error);
  return {};
}

// Records each call before it answers, so a call that is scripted to fail still shows up in the
// script, along with the settings it was given.
class ScriptedService : public InstalledService {
 public:
  explicit ScriptedService(ManagerScript& script) : s_(script) {}
  Status update(const ServiceDefinition& definition) override {
    s_.calls.push_back("update");
    s_.definition = definition;
    return answer(s_.updateError);
  }
  Status setRecoveryActions(const RecoveryActions& actions) override {
    s_.calls.push_back("recovery");
    s_.recovery = actions;
    return answer(s_.recoveryError);
  }
  Status setShutdownTime(milliseconds time) override {
    s_.calls.push_back("shutdown time");
    s_.shutdownTime = time;
    // Answers with recoveryError, as setRecoveryActions does, so one scripted text makes both
    // optional settings fail in the same run.
    return answer(s_.recoveryError);
  }
  Status start() override {
    s_.calls.push_back("start");
    // An empty queue means success. With {"busy", "busy"} the first two starts fail and the third
    // succeeds.
    if (s_.startErrors.empty()) return {};
    std::string error = s_.startErrors.front();
    s_.startErrors.pop_front();
    return fail(error);
  }
  Result<ServiceState> sendStop() override {
    s_.calls.push_back("stop");
    if (s_.stopError) return fail(*s_.stopError);
    // The answer is neither running nor stopped, so code under test has to query state() before it
    // can know that the service has stopped.
    return ServiceState{ServiceState::kOther, "3"};
  }
  Result<ServiceState> state() override {
    s_.calls.push_back("state");
    if (s_.stateError) return fail(*s_.stateError);
    if (s_.runningStates != 0) {
      // Counts down from a positive number only. A value of 2 answers running, running, stopped;
      // -1 is left as it is and so answers running for good, which is how a service that does not
      // stop is scripted.
      if (s_.runningStates > 0) --s_.runningStates;
      return ServiceState{ServiceState::kRunning, ""};
    }
    return ServiceState{ServiceState::kStopped, ""};
  }
  Status remove() override {
    s_.calls.push_back("remove");
    return answer(s_.removeError);
  }

 private:
  // A reference, so `script_ = {}` in a test resets what an existing double sees without building
  // a new one.
  ManagerScript& s_;
};

class ScriptedManager : public ServiceManager {
 public:
  explicit ScriptedManager(ManagerScript& script) : s_(script) {}
  Result<std::unique_ptr<InstalledService>> open() override {
    s_.calls.push_back("open");
    // This failure is the normal first step of a fresh installation: installService goes on to
    // create(), while uninstallService reports that nothing is installed and restartService passes
    // the text on.
    if (!s_.installed) return fail("OpenServiceW: the service does not exist");
    return std::unique_ptr<InstalledService>(new ScriptedService(s_));
  }
  Result<std::unique_ptr<InstalledService>> create(const ServiceDefinition& definition) override {
    s_.calls.push_back("create");
    // Kept before the error is checked, so the definition can be read after a failed create too.
    s_.definition = definition;
    if (s_.createError) return fail(*s_.createError);
    return std::unique_ptr<InstalledService>(new ScriptedService(s_));
  }

 private:
  ManagerScript& s_;
};

// Runs the install, stop, uninstall and restart functions against one script. A test fills in
// script_, passes system() to the function and then compares the recorded calls, waits and printed
// text.
class ServiceControlTest : public ::testing::Test {
 protected:
  ServiceSystem system() {
    // The first two members are given by position: how to connect to the manager, and how to wait.
    // The wait only records its span, so a minute of polling costs no time. The lambdas hold
    // `this`, so the result must not outlive the fixture.
    ServiceSystem services{[this]() -> Result<std::unique_ptr<ServiceManager>> {
                             if (script_.connectError) return fail(*script_.connectError);
                             return std::unique_ptr<ServiceManager>(new ScriptedManager(script_));
                           },
                           [this](milliseconds span) { script_.sleeps.push_back(span); }};
    services.registerEvents = [this](const std::string& program) {
      script_.calls.push_back("event source " + program);
      // Shares recoveryError with the two service settings, which lets one case in InstallFailures
      // show that a failure of any of the three leaves the installation standing.
      return answer(script_.recoveryError);
    };
    services.removeEvents = [this] {
      script_.calls.push_back("remove event source");
      return Status{};
    };
    return services;
  }

  // Runs a command and returns its result and what it printed.
  std::pair<Status, std::string> printed(const std::function<Status()>& command) {
    // GoogleTest allows one capture of stdout at a time, so a command passed here must not capture
    // its own output.
    testing::internal::CaptureStdout();
    Status s = command();
    return {s, testing::internal::GetCapturedStdout()};
  }

  std::string installedText(const std::string& program) const {
    return std::string("Ombrix Backup is installed as ") + kServiceKind + " and running.\nLog: " +
           serviceLogPlace(joinPath(dir_.path(), "ombrix-backup.log")) + "\nProgram: " + program + "\n";
  }
  std::string installedText() const { return installedText(exe_); }

  static std::vector<milliseconds> repeated(int n, milliseconds span) { return std::vector<milliseconds>(n, span); }

  TempDir dir_;
  // Declared after dir_ because its initialiser reads that folder's path; members are initialised
  // in the order of declaration.
  ScopedEnv home_{"OMBRIX_BACKUP_HOME", dir_.path()};
  ManagerScript script_;
  const std::string exe_ = "C:\\Program Files\\Ombrix\\ombrix-backup.exe";
};

TEST_F(ServiceControlTest, InstallCreatesTheServiceWithItsSettingsAndStartsIt) {
  auto [s, out] = printed([&] { return installService(exe_, system()); });
  ASSERT_TRUE(s) << s.error().message();
  // The open fails because nothing is installed, and that leads to create. Every setting comes
  // before start, so the service already has them on its first run.
  EXPECT_EQ(script_.calls, (Calls{"open", "create", "recovery", "shutdown time", "event source " + exe_, "start"}));
  EXPECT_EQ(script_.definition->displayName, "Ombrix Backup");
  EXPECT_EQ(script_.definition->description,
            "Backs up this machine to Ombrix on the schedule set on the Backups page.");
  EXPECT_EQ(script_.definition->program, exe_);
  EXPECT_EQ(script_.definition->home, dir_.path()) << "the service must use the installer's home folder";
  // The delays are one, five and fifteen minutes, and the reset period of 86400 seconds is one
  // day.
  EXPECT_EQ(script_.recovery->restartDelays, (std::vector<seconds>{seconds(60), seconds(300), seconds(900)}));
  EXPECT_EQ(script_.recovery->resetAfter, seconds(86400));
  EXPECT_EQ(script_.shutdownTime, seconds(30)) << "the grace for the loop and a moment to report the end";
  EXPECT_EQ(out, installedText());

  ScopedEnv noHome("OMBRIX_BACKUP_HOME", "");
  // Clears the first run's definition, so the home checked below can only come from the second
  // installation.
  script_ = {};
  ASSERT_TRUE(installService(exe_, system()));
  EXPECT_EQ(script_.definition->home, std::nullopt) << "the service finds the default home by itself";
}

// `install` runs the service from where its program belongs, copied there
// from wherever it was started, and says where that is.
TEST_F(ServiceControlTest, InstallRunsTheServiceFromTheProgramsPlace) {
  // cmdInstall refuses a machine that is not enrolled, so it needs a saved configuration; the
  // tests that call installService directly do without one.
  ASSERT_TRUE(saveConfig({"https://s.example", "d1", "office-pc", "tok", false}));
  std::string downloads = dir_.file("Downloads/ombrix-backup.exe");
  std::string place = dir_.file("Program Files/Ombrix Backup/ombrix-backup.exe");
  ASSERT_TRUE(makeDirs(dir_.file("Downloads"), 0700));
  ASSERT_TRUE(writeFile(downloads, "program", 0755));
  struct Case {
    const char* name;
    std::string runsFrom;
    std::optional<std::string> place;
    std::string serviceProgram;
  } cases[] = {
      {"started from Downloads", downloads, place, place},
      {"started from its place", place, place, place},
      {"a system without a place (systemd)", downloads, std::nullopt, downloads},
  };
  // The order of the cases matters. The first copies the program to its place, and the second then
  // starts from that copy; run on its own, the second would find no program there.
  for (const Case& c : cases) {
    script_ = {};
    ServiceSystem services = system();
    // The lambdas refer to the case and are used only by the cmdInstall call in this same pass of
    // the loop.
    services.currentExe = [&]() -> Result<std::string> { return c.runsFrom; };
    services.programPlace = [&] { return c.place; };
    auto [s, out] = printed([&] { return cmdInstall(services); });
    ASSERT_TRUE(s) << c.name << ": " << s.error().message();
    EXPECT_EQ(script_.definition->program, c.serviceProgram) << c.name;
    EXPECT_EQ(out, installedText(c.serviceProgram)) << c.name;
    EXPECT_EQ(readFile(c.serviceProgram).value_or(""), "program") << c.name;
  }

  // Nothing is copied or installed for a service manager that cannot be
  // reached, nor into a home folder that cannot be made private.
  struct Failure {
    const char* error;
    std::function<void(ManagerScript&, ServiceSystem&)> setUp;
  } failures[] = {
      {"cannot reach the Windows service manager",
       [](ManagerScript& m, ServiceSystem&) { m.connectError = "cannot reach the Windows service manager"; }},
      {"cannot make the home folder private",
       [](ManagerScript&, ServiceSystem& s) {
         s.secureHome = [] { return Status(fail("cannot make the home folder private")); };
       }},
  };
  // A target that none of the cases above has created. With `place`, which exists by now, the
  // check that nothing was copied could not tell a failure from a success.
  std::string elsewhere = dir_.file("Elsewhere/ombrix-backup.exe");
  for (const Failure& f : failures) {
    script_ = {};
    ServiceSystem services = system();
    services.currentExe = [&]() -> Result<std::string> { return downloads; };
    services.programPlace = [&] { return std::optional(elsewhere); };
    f.setUp(script_, services);
    auto [s, out] = printed([&] { return cmdInstall(services); });
    ASSERT_FALSE(s) << f.error;
    EXPECT_EQ(s.error().message(), f.error);
    // Not even an open is recorded, so the command gives up before it asks the manager about the
    // service. Connecting leaves no entry of its own in the list.
    EXPECT_EQ(script_.calls, Calls{}) << f.error;
    EXPECT_FALSE(pathExists(elsewhere)) << f.error << ": copied for a service that is not made";
  }
}

TEST_F(ServiceControlTest, InstallOverTheServicePointsItAtTheProgramAndStartsItAgain) {
  script_.installed = true;
  // Two running answers and then a stopped one make three state queries, the three seen in the
  // calls below.
  script_.runningStates = 2;
  auto [s, out] = printed([&] { return installService(exe_, system()); });
  ASSERT_TRUE(s) << s.error().message();
  // The new definition is stored before the old process is asked to stop, and the start comes only
  // after a query has answered stopped, so the process that starts is the one from the new program
  // path.
  EXPECT_EQ(script_.calls,
            (Calls{"open", "update", "stop", "state", "state", "state", "recovery", "shutdown time",
                   "event source " + exe_, "start"}));
  // One wait goes before each of the three state queries, so even the first query comes half a
  // second after the stop request.
  EXPECT_EQ(script_.sleeps, repeated(3, milliseconds(500)));
  EXPECT_EQ(script_.definition->program, exe_);
  EXPECT_EQ(script_.definition->home, dir_.path());
  EXPECT_EQ(out, installedText());
}

// Separates the failures that end an installation (connecting, creating, updating, starting) from
// those it passes over (the optional settings and a refused stop). A refused stop must not end it,
// since the service may simply not have been running.
TEST_F(ServiceControlTest, InstallFailures) {
  struct Case {
    const char* name;
    std::function<void(ManagerScript&)> setUp;
    const char* error;  // none: installed all the same
  } cases[] = {
      {"no manager", [](ManagerScript& s) { s.connectError = "cannot reach it"; }, "cannot reach it"},
      {"create", [](ManagerScript& s) { s.createError = "denied"; }, "could not create the service: denied"},
      {"update",
       [](ManagerScript& s) {
         s.installed = true;
         s.updateError = "ChangeServiceConfigW: denied";
       },
       "ChangeServiceConfigW: denied"},
      {"start", [](ManagerScript& s) { s.startErrors = {"disabled"}; },
       "the service was installed but did not start: disabled"},
      {"recovery, shutdown time and event source", [](ManagerScript& s) { s.recoveryError = "not supported"; },
       nullptr},
      {"stop refused",
       [](ManagerScript& s) {
         s.installed = true;
         s.stopError = "the service has not been started";
       },
       nullptr},
  };
  // The "start" case queues a single error, and that is enough to fail. Installation therefore
  // tries the start once, where restartService tries up to six times.
  for (const Case& c : cases) {
    script_ = {};
    c.setUp(script_);
    auto [s, out] = printed([&] { return installService(exe_, system()); });
    if (c.error) {
      ASSERT_FALSE(s) << c.name;
      EXPECT_EQ(s.error().message(), c.error) << c.name;
      // The text that says the service is installed and running must not appear for an
      // installation that failed, even when the service was created and only its start went wrong.
      EXPECT_EQ(out, "") << c.name;
    } else {
      EXPECT_TRUE(s) << c.name << ": " << s.error().message();
      EXPECT_EQ(out, installedText()) << c.name;
    }
  }
}

TEST_F(ServiceControlTest, StopWaitsHalfASecondAtATimeForThirtySecondsAtMost) {
  script_.installed = true;
  script_.runningStates = -1;
  ScriptedService service(script_);
  EXPECT_TRUE(stopService(service, system())) << "a service still running after 30 seconds is no error";
  // Sixty waits of 500 ms make the 30 seconds.
  EXPECT_EQ(script_.sleeps, repeated(60, milliseconds(500)));
  // One stop request and sixty state queries, one after each wait.
  EXPECT_EQ(script_.calls.size(), 61u);

  // `service` refers to script_ itself, so after this reset it follows the new script. The same
  // holds for the next reset.
  script_ = {};
  script_.stopError = "the service has not been started";
  auto refused = stopService(service, system());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "the service has not been started");
  // A refused stop returns at once, with no wait and no state query. The callers decide what it
  // means: installing and uninstalling go on regardless.
  EXPECT_EQ(script_.calls, (Calls{"stop"}));

  script_ = {};
  script_.stateError = "QueryServiceStatus: invalid handle";
  auto unread = stopService(service, system());
  ASSERT_FALSE(unread);
  EXPECT_EQ(unread.error().message(), "QueryServiceStatus: invalid handle");
  // The single wait comes before the query that fails; an unreadable state ends the polling and is
  // not tried again.
  EXPECT_EQ(script_.sleeps, repeated(1, milliseconds(500)));
}

TEST_F(ServiceControlTest, UninstallStopsAndRemovesTheService) {
  script_.installed = true;
  script_.runningStates = 1;
  auto [s, out] = printed([&] { return uninstallService(system()); });
  ASSERT_TRUE(s) << s.error().message();
  // The service is removed only after a query has answered stopped, and the event source goes
  // last, once the removal has succeeded.
  EXPECT_EQ(script_.calls, (Calls{"open", "stop", "state", "state", "remove", "remove event source"}));
  EXPECT_EQ(out, "The Ombrix Backup service was removed. Your backups stay in your Ombrix account.\n");

  // With `installed` back to false the open fails. Uninstalling then counts as done, so it can be
  // repeated without an error.
  script_ = {};
  std::tie(s, out) = printed([&] { return uninstallService(system()); });
  EXPECT_TRUE(s);
  EXPECT_EQ(out, "The service is not installed.\n");
  EXPECT_EQ(script_.calls, (Calls{"open"}));

  script_ = {};
  script_.installed = true;
  // The refused stop is passed over and the removal is still tried. The result carries the
  // removal's error, not the stop's, and nothing is printed.
  script_.stopError = "not running";
  script_.removeError = "DeleteService: marked for deletion";
  std::tie(s, out) = printed([&] { return uninstallService(system()); });
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "DeleteService: marked for deletion");
  EXPECT_EQ(out, "");
}

// Unlike stopService, the restart queries first and waits only after a running answer: a stopped
// service costs no wait, and three running answers cost three. Each failed start but the last is
// followed by two seconds of waiting.
TEST_F(ServiceControlTest, RestartWaitsForTheStopThenStartsWithSixTries) {
  struct Case {
    const char* name;
    int runningStates;
    std::deque<std::string> startErrors;
    std::vector<milliseconds> sleeps;
    size_t starts;
    const char* error;
  } cases[] = {
      {"stopped", 0, {}, {}, 1, nullptr},
      {"stops after three polls", 3, {}, repeated(3, milliseconds(500)), 1, nullptr},
      {"starts on the third try", 0, {"busy", "busy"}, repeated(2, seconds(2)), 3, nullptr},
      {"never stops", -1, {"1", "2", "3", "4", "5", "already running"}, {}, 6, "already running"},
  };
  // A service that keeps running is polled 120 times at 500 ms, which is 60 seconds, and is then
  // started anyway. Six failed starts have five waits between them, and the last error, "already
  // running", is the one returned.
  cases[3].sleeps = repeated(120, milliseconds(500));
  for (int i = 0; i < 5; ++i) cases[3].sleeps.push_back(seconds(2));
  for (const Case& c : cases) {
    script_ = {};
    script_.installed = true;
    script_.runningStates = c.runningStates;
    script_.startErrors = c.startErrors;
    Status s = restartService(system());
    EXPECT_EQ(s ? "" : s.error().message(), c.error ? c.error : "") << c.name;
    EXPECT_EQ(script_.sleeps, c.sleeps) << c.name;
    EXPECT_EQ(std::count(script_.calls.begin(), script_.calls.end(), "start"), c.starts) << c.name;
    // The first call is the open. The stop is sent in every case, also to a service that has
    // already stopped.
    EXPECT_EQ(script_.calls[1], "stop") << c.name;
  }

  script_ = {};
  Status notInstalled = restartService(system());
  ASSERT_FALSE(notInstalled);
  EXPECT_EQ(notInstalled.error().message(), "OpenServiceW: the service does not exist");
}

// --- The service handler ---

// The manager's side of a running service: the states reported, and
// control requests sent from the test.
class ScriptedHost : public ServiceHost {
 public:
  void report(ServiceRunState state, ServiceProgress progress) override {
    // The hook and the count are taken under the lock and used after it is released. mu_ is not
    // recursive, so a hook that called reports() or stopProgress() with the lock held would
    // deadlock.
    std::function<void(size_t)> hook;
    size_t stopReports = 0;
    {
      std::lock_guard lock(mu_);
      reports_.push_back(state);
      if (state == ServiceRunState::stopPending) stopProgress_.push_back(progress);
      // Counts the report being made, so the hook gets 1 for the first stop pending report.
      stopReports = stopProgress_.size();
      hook = onStopReport;
      reported_.notify_all();
    }
    if (hook && state == ServiceRunState::stopPending) hook(stopReports);
  }
  void onControl(std::function<void(ServiceControl)> handler) override {
    std::lock_guard lock(mu_);
    handler_ = std::move(handler);
  }
  void send(ServiceControl control) {
    std::function<void(ServiceControl)> handler;
    {
      std::lock_guard lock(mu_);
      // Copied out so that the handler runs without the lock: should it report a state from this
      // same thread, report() would otherwise lock mu_ a second time.
      handler = handler_;
    }
    // A fatal assertion in a helper returns from the helper only. The calling test goes on, so one
    // that sends too early fails here and may then wait for a stop that was not delivered.
    ASSERT_TRUE(handler) << "no control handler";
    handler(control);
  }
  // Waits (10 seconds at most) until the service reports running.
  bool waitRunning() {
    std::unique_lock lock(mu_);
    // Searches everything reported so far, so the answer is true even if the service reported
    // running before this call or has since gone on to stop pending.
    return reported_.wait_for(lock, seconds(10), [&] {
      return std::find(reports_.begin(), reports_.end(), ServiceRunState::running) != reports_.end();
    });
  }
  std::vector<ServiceRunState> reports() {
    std::lock_guard lock(mu_);
    return reports_;
  }
  // What each stop pending report promised, in order.
  std::vector<ServiceProgress> stopProgress() {
    std::lock_guard lock(mu_);
    return stopProgress_;
  }

  // Called with the number of stop pending reports so far, after each; set
  // before the handler runs.
  std::function<void(size_t)> onStopReport;

 private:
  // Guards the reports, the progress and the handler, which the service's threads and the test's
  // thread both use. The accessors return copies for the same reason.
  std::mutex mu_;
  std::condition_variable reported_;
  std::vector<ServiceRunState> reports_;
  std::vector<ServiceProgress> stopProgress_;
  std::function<void(ServiceControl)> handler_;
};

// A loop that ends at once, on the stop, or only when the test releases it,
// with the answer it is given. It outlives the handler, so it is shared.
struct ScriptedLoop {
  enum Mode { endsAtOnce, endsOnStop, endsOnRelease } mode = endsOnStop;
  // What the loop returns: true asks for the program to be started again.
  bool restart = false;
  // Flags raised once and waited for across threads: `started` and `finished` are raised by the
  // loop, `release` by the test.
  StopSignal started, release, finished;
  std::string machine;  // the configuration it was given
  const StopSignal* stop = nullptr;  // the one it was given, set before `started`
  // Whether the stop had been requested at the moment the loop left its wait.
  bool stoppedWhenReleased = false;
};

// Runs executeService on its own thread against a ScriptedHost and a ScriptedLoop. Every test
// begins with a saved configuration in a temporary home folder; those about a machine that is not
// set up remove it first.
class ServiceHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(saveConfig({"https://s.example", "d1", "office-pc", "tok", false}));
    oldSink_ = setLogSink([this](std::string_view line) {
      // Log lines can come from the handler's thread while the test reads them through log(), so
      // both sides take this lock.
      std::lock_guard lock(logMu_);
      log_ += line;
    });
  }
  // The sink set in SetUp holds `this`, so it has to be replaced before the fixture is destroyed.
  void TearDown() override { setLogSink(oldSink_); }

  // Stop pending is reported once an hour unless a test asks for more.
  ServiceWork work(std::shared_ptr<ScriptedLoop> loop, milliseconds grace = kStopGrace,
                   milliseconds reportEvery = std::chrono::hours(1)) {
    auto loopFn = [loop](const Config& config, const StopSignal& stop) {
      loop->machine = config.Name;
      loop->stop = &stop;
      // Raised after the configuration and the stop pointer are stored, so a test that has waited
      // for `started` can read both.
      loop->started.request();
      // The hour is only an upper bound; the stop request ends the wait.
      if (loop->mode == ScriptedLoop::endsOnStop) stop.waitFor(std::chrono::hours(1));
      if (loop->mode == ScriptedLoop::endsOnRelease) loop->release.waitFor(std::chrono::hours(1));
      // Stored before `finished` is raised, so a test that has seen `finished` reads the final
      // value.
      loop->stoppedWhenReleased = stop.requested();
      loop->finished.request();
      return loop->restart;
    };
    return {loopFn, [this] { ++restarts_; }, grace, reportEvery};
  }

  // Runs the handler on a thread of its own, as the dispatcher does.
  std::thread execute(ScriptedHost& host, const ServiceWork& w) {
    // The work is copied because callers pass a temporary, but the host is held by reference and
    // must live until the join. exit_ is written on this thread, so a test may read it only after
    // joining.
    return std::thread([this, &host, w] { exit_ = executeService(host, w); });
  }

  std::string log() {
    std::lock_guard lock(logMu_);
    return log_;
  }

  TempDir dir_;
  ScopedEnv home_{"OMBRIX_BACKUP_HOME", dir_.path()};
  // A value that no test expects (they want code 1 or code 0), so a handler that did not return
  // its result would be noticed.
  ServiceExit exit_{true, 99};
  int restarts_ = 0;
  std::mutex logMu_;
  std::string log_;
  RecordedEvents events_;
  LogSink oldSink_;
};

using enum ServiceRunState;

TEST_F(ServiceHandlerTest, WithoutConfigurationStopsWithTheServiceSpecificCodeOne) {
  ASSERT_TRUE(removeFile(configPath()));
  auto loop = std::make_shared<ScriptedLoop>();
  ScriptedHost host;
  // Joins without waiting for running, which is not reported in this case.
  execute(host, work(loop)).join();
  EXPECT_TRUE(exit_.serviceSpecific);
  EXPECT_EQ(exit_.code, 1u);
  // No stopped state appears here: the end is told by the returned ServiceExit, not through
  // report().
  EXPECT_EQ(host.reports(), (std::vector<ServiceRunState>{startPending}));
  EXPECT_NE(log().find(" cannot start: this machine is not set up yet: run `ombrix-backup enroll --code <code>` "
                       "with the setup code from the Backups page\n"),
            std::string::npos)
      << log();
  EXPECT_EQ(loop->machine, "") << "the loop must not start";
}

TEST_F(ServiceHandlerTest, StopShutdownAndPreshutdownEndTheLoopWithoutRestart) {
  for (ServiceControl control : {ServiceControl::stop, ServiceControl::shutdown, ServiceControl::preshutdown}) {
    for (bool loopAsksForRestart : {false, true}) {
      auto loop = std::make_shared<ScriptedLoop>();
      // With true the loop asks for a restart even though it was stopped. The request must be
      // dropped, or the service would start again right after being told to stop.
      loop->restart = loopAsksForRestart;
      ScriptedHost host;
      std::thread handler = execute(host, work(loop));
      // send() needs a registered control handler. The tests rely on the service registering it
      // before it reports running.
      ASSERT_TRUE(host.waitRunning());
      host.send(control);
      handler.join();
      EXPECT_TRUE(loop->finished.requested());
      EXPECT_EQ(loop->machine, "office-pc");
      EXPECT_FALSE(exit_.serviceSpecific);
      EXPECT_EQ(exit_.code, 0u);
      EXPECT_EQ(restarts_, 0) << "the stop came first";
    }
  }
}

TEST_F(ServiceHandlerTest, ReportsStartRunningAndStopPending) {
  auto loop = std::make_shared<ScriptedLoop>();
  ScriptedHost host;
  std::thread handler = execute(host, work(loop));
  ASSERT_TRUE(host.waitRunning());
  EXPECT_EQ(host.reports(), (std::vector<ServiceRunState>{startPending, running}));
  host.send(ServiceControl::stop);
  handler.join();
  // Exactly one stop pending report: it is made when the stop arrives, and the next would be due
  // an hour later under the default interval of work().
  EXPECT_EQ(host.reports(), (std::vector<ServiceRunState>{startPending, running, stopPending}));
}

// The loop hears of the stop as the request comes, and the manager hears
// every moment, with a rising check point and a wait hint longer than the
// moment, that the stop goes on until the loop has ended.
TEST_F(ServiceHandlerTest, StopReachesTheLoopAtOnceAndStopPendingRisesUntilTheLoopEnds) {
  for (ServiceControl control : {ServiceControl::stop, ServiceControl::preshutdown}) {
    auto loop = std::make_shared<ScriptedLoop>();
    // The loop does not end on the stop itself, so the handler has to keep reporting while it
    // waits.
    loop->mode = ScriptedLoop::endsOnRelease;
    ScriptedHost host;
    host.onStopReport = [loop](size_t reports) {
      // Ends the loop at the third report. The test thus waits for a number of reports and not for
      // a length of time.
      if (reports == 3) loop->release.request();
    };
    // The 20 second grace is far longer than three reports 5 ms apart need, so it is the loop's
    // end and not the grace that lets the handler return.
    std::thread handler = execute(host, work(loop, seconds(20), milliseconds(5)));
    ASSERT_TRUE(host.waitRunning());
    ASSERT_TRUE(loop->started.waitFor(seconds(10)));
    host.send(control);
    EXPECT_TRUE(loop->stop->requested()) << "the stop must not wait for the handler's thread";
    handler.join();
    EXPECT_TRUE(loop->finished.requested()) << "reported stopped before the loop ended";
    EXPECT_TRUE(loop->stoppedWhenReleased);
    std::vector<ServiceProgress> progress = host.stopProgress();
    // At least three, since further reports may go out between the release and the end of the
    // loop.
    ASSERT_GE(progress.size(), 3u);
    for (size_t i = 0; i < progress.size(); ++i) {
      // Check points start at 1 and rise by one without a gap.
      EXPECT_EQ(progress[i].checkPoint, i + 1) << i;
      EXPECT_EQ(progress[i].waitHint, milliseconds(5000)) << i;
    }
  }
}

// The event log hears of each start and stop of the service, and why it
// could not start.
TEST_F(ServiceHandlerTest, TellsTheEventLogOfItsStartAndStop) {
  const std::string started =
      std::string("information 1 Ombrix Backup ") + kVersion + " started for machine \"office-pc\" (https://s.example)";
  struct Case {
    const char* name;
    ScriptedLoop::Mode mode;
    bool restart;
    std::vector<std::string> events;
  } cases[] = {
      {"stopped", ScriptedLoop::endsOnStop, false, {started, "information 2 Ombrix Backup stopped"}},
      {"ended for an update", ScriptedLoop::endsAtOnce, true,
       {started, "information 2 Ombrix Backup stopped to start again after an update"}},
  };
  for (const Case& c : cases) {
    // The recorder belongs to the fixture, so the events of the previous case must be dropped
    // before the lists are compared.
    events_.clear();
    auto loop = std::make_shared<ScriptedLoop>();
    loop->mode = c.mode;
    loop->restart = c.restart;
    ScriptedHost host;
    std::thread handler = execute(host, work(loop));
    ASSERT_TRUE(host.waitRunning());
    // A loop that ends at once gets no stop; one arriving first would turn the end for an update
    // into an ordinary stop.
    if (c.mode == ScriptedLoop::endsOnStop) host.send(ServiceControl::stop);
    handler.join();
    EXPECT_EQ(events_.all(), c.events) << c.name;
  }

  events_.clear();
  ASSERT_TRUE(removeFile(configPath()));
  ScriptedHost host;
  execute(host, work(std::make_shared<ScriptedLoop>())).join();
  // The whole list is compared, so this also shows that no start or stop is told for a service
  // that could not start.
  EXPECT_EQ(events_.all(), std::vector<std::string>{"error 2 Ombrix Backup cannot start: this machine is not set up yet: run "
                                              "`ombrix-backup enroll --code <code>` with the setup code from the "
                                              "Backups page"});
}

TEST_F(ServiceHandlerTest, LoopEndingByItselfRestartsTheProgramWhenItAsks) {
  for (bool loopAsksForRestart : {false, true}) {
    auto loop = std::make_shared<ScriptedLoop>();
    loop->mode = ScriptedLoop::endsAtOnce;
    loop->restart = loopAsksForRestart;
    // The counter belongs to the fixture and would otherwise carry over from one pass to the next.
    restarts_ = 0;
    ScriptedHost host;
    execute(host, work(loop)).join();
    EXPECT_EQ(restarts_, loopAsksForRestart ? 1 : 0);
    EXPECT_FALSE(exit_.serviceSpecific);
    EXPECT_EQ(exit_.code, 0u);
    // No stop pending, because nobody asked for a stop; the handler simply returns when the loop
    // does.
    EXPECT_EQ(host.reports(), (std::vector<ServiceRunState>{startPending, running}));
  }
}

TEST_F(ServiceHandlerTest, OtherControlsAreIgnored) {
  auto loop = std::make_shared<ScriptedLoop>();
  loop->mode = ScriptedLoop::endsOnRelease;
  // Makes the restart a witness: it happens only when no stop came first, so a count of one shows
  // that the two other controls were not taken for a stop.
  loop->restart = true;
  ScriptedHost host;
  std::thread handler = execute(host, work(loop));
  ASSERT_TRUE(host.waitRunning());
  host.send(ServiceControl::other);
  host.send(ServiceControl::other);
  loop->release.request();
  handler.join();
  EXPECT_EQ(host.reports(), (std::vector<ServiceRunState>{startPending, running})) << "still running until the end";
  EXPECT_EQ(restarts_, 1);
}

TEST_F(ServiceHandlerTest, LoopStillBusyAfterTheGraceIsLeftBehind) {
  auto loop = std::make_shared<ScriptedLoop>();
  loop->mode = ScriptedLoop::endsOnRelease;
  loop->restart = true;
  ScriptedHost host;
  // The loop waits for its release, which comes only after the join below, so the handler can
  // return only because the 50 ms grace has run out.
  std::thread handler = execute(host, work(loop, milliseconds(50)));
  ASSERT_TRUE(host.waitRunning());
  host.send(ServiceControl::stop);
  handler.join();
  EXPECT_FALSE(loop->finished.requested()) << "reported stopped while the loop still runs";
  // Leaving a busy loop behind still counts as an ordinary stop, not as a failure of the service.
  EXPECT_EQ(exit_.code, 0u);
  loop->release.request();
  // Lets the loop that was left behind run to its end before the test finishes, then checks that
  // its wish for a restart went unheeded.
  EXPECT_TRUE(loop->finished.waitFor(seconds(10)));
  EXPECT_EQ(restarts_, 0);
}

TEST(ServiceLogTest, RotatedAtStartOnlyWhenLargerThanTenMebibytes) {
  TempDir dir;
  std::string log = dir.file("ombrix-backup.log");
  struct Case {
    int64_t size;
    bool rotated;
  } cases[] = {{0, false}, {kLogRotateSize, false}, {kLogRotateSize + 1, true}};
  for (const Case& c : cases) {
    // Both files are written afresh for each size, as a rotation moves the log away and replaces
    // the old file.
    ASSERT_TRUE(writeFile(log + ".old", "older", 0600));
    // The limit itself is still allowed: a log of exactly kLogRotateSize bytes stays, and one more
    // byte moves it.
    ASSERT_TRUE(writeFile(log, std::string(static_cast<size_t>(c.size), 'x'), 0600));
    rotateLog(log);
    EXPECT_EQ(pathExists(log), !c.rotated) << c.size;
    // Five bytes is the length of "older", so that size means the earlier file was left alone;
    // after a rotation it has the size of the moved log.
    EXPECT_EQ(readFile(log + ".old")->size(), c.rotated ? static_cast<size_t>(c.size) : 5u) << c.size;
  }
  // The last case moved the log away, so removing the old file leaves neither of the two for the
  // call below.
  ASSERT_TRUE(removeFile(log + ".old"));
  rotateLog(log);  // no log at all
  EXPECT_FALSE(pathExists(log + ".old"));
}

// A process the service manager did not start (its parent only had the id
// that services.exe has now) goes on as a command: no service log is
// opened and the service's settings are not taken.
TEST(WindowsServiceTest, AProcessTheServiceManagerDidNotStartIsNoService) {
  // Wine's StartServiceCtrlDispatcherW waits for a service manager that
  // never calls (10 s, or for good while another process waits too), where
  // Windows fails at once with ERROR_FAILED_SERVICE_CONTROLLER_CONNECT.
  if (std::string(kOSName) == "windows") GTEST_SKIP() << "Wine's dispatcher does not fail at once";
  TempDir home;
  ScopedEnv homeSetting("OMBRIX_BACKUP_HOME", home.path());
  std::vector<std::string> logged;
  LogSink before = setLogSink([&](std::string_view line) { logged.emplace_back(line); });
  // False tells the caller that this process is not a service and should carry on as a command.
  EXPECT_FALSE(runWindowsService());
  // The sink refers to the local `logged`, so the former one is put back before that goes out of
  // scope.
  setLogSink(before);
  EXPECT_TRUE(logged.empty());
  EXPECT_FALSE(pathExists(serviceLogPath()));
}

class PlaceProgramTest : public ::testing::Test {
 protected:
  TempDir dir_;
  std::string source_ = dir_.file("download/ombrix-backup.exe");
  std::string target_ = dir_.file("Program Files/Ombrix Backup/ombrix-backup.exe");
  // Connecting always fails here, yet the copies in these tests succeed: placeProgram must not
  // depend on a manager that can be reached.
  ServiceSystem noManager_{[]() -> Result<std::unique_ptr<ServiceManager>> { return fail("no manager"); }};

  void SetUp() override {
    ASSERT_TRUE(makeDirs(dir_.file("download"), 0700));
    ASSERT_TRUE(writeFile(source_, "new program", 0755));
  }
};

TEST_F(PlaceProgramTest, CopiesIntoANewFolderAndReplacesAnOlderCopy) {
  ASSERT_TRUE(placeProgram(source_, target_, noManager_));
  EXPECT_EQ(readFile(target_).value_or(""), "new program");
  ASSERT_TRUE(writeFile(source_, "newer program", 0755));
  ASSERT_TRUE(placeProgram(source_, target_, noManager_));
  EXPECT_EQ(readFile(target_).value_or(""), "newer program");
  // An older copy that can be removed is simply replaced; the side file is for a target that
  // cannot be.
  EXPECT_FALSE(pathExists(sidePath(target_, "old")));
}

TEST_F(PlaceProgramTest, RunningFromTheInstalledPlaceCopiesNothing) {
  // This is the source file itself, spelled by way of `.` and a folder x that does not exist. The
  // two paths must be recognised as one, since copying a file onto itself could destroy it.
  ASSERT_TRUE(placeProgram(source_, dir_.file("download/./x/../ombrix-backup.exe"), noManager_));
  EXPECT_EQ(readFile(source_).value_or(""), "new program");
  EXPECT_FALSE(pathExists(dir_.file("Program Files")));
}

// A target that cannot be removed (here a folder in its place; on Windows
// a program file in use) is moved aside to the "old" side file.
TEST_F(PlaceProgramTest, TargetThatCannotBeRemovedIsMovedAside) {
  ASSERT_TRUE(makeDirs(target_, 0755));
  // A folder with something in it cannot be removed by a plain remove, which forces the move
  // aside. The same file is looked for afterwards to show that the folder was moved whole.
  ASSERT_TRUE(writeFile(joinPath(target_, "inside"), "x", 0600));
  ASSERT_TRUE(placeProgram(source_, target_, noManager_));
  EXPECT_EQ(readFile(target_).value_or(""), "new program");
  EXPECT_TRUE(pathExists(joinPath(sidePath(target_, "old"), "inside")));
}

TEST_F(PlaceProgramTest, MissingSourceIsAnError) {
  Status s = placeProgram(dir_.file("nothing.exe"), target_, noManager_);
  ASSERT_FALSE(s);
  // The error keeps its system kind on the way through placeProgram, so a caller can tell a
  // missing source from other failures without reading the text.
  EXPECT_TRUE(isSysKind(s.error(), SysError::Kind::notFound)) << s.error().message();
}

}  // namespace
}  // namespace ombrix
