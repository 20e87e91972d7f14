#include "setup.h"

#include <gtest/gtest.h>

#include <deque>

#include "platform/env.h"
#include "platform/fs.h"
#include "testing/temp_dir.h"

namespace ombrix {
namespace {

TEST(ServerFromURLTest, AcceptsOnlyDownloadPagesOverHTTPSOrOfThisMachine) {
  struct Case {
    const char* text;
    const char* server;
  } cases[] = {
      {"https://backup.ombrix.com/backup/download/windows", "https://backup.ombrix.com"},
      {"https://eu.example:8443/backup/download/x?y=1#z", "https://eu.example:8443"},
      {"HTTPS://Host.Example/backup/download/", "https://Host.Example"},
      {"https://user@host.example/backup/download/a", "https://host.example"},
      {"http://127.0.0.1:8080/backup/download/ombrix-backup.exe", "http://127.0.0.1:8080"},
      {"http://localhost/backup/download/a", "http://localhost"},
      {"http://localhost:9/backup/download/a", "http://localhost:9"},
      {"http://example.com/backup/download/a", ""},      // plain http elsewhere
      {"http://127.0.0.2/backup/download/a", ""},        // only these two names are this machine
      {"http://LOCALHOST/backup/download/a", ""},
      {"http://localhost.evil.example/backup/download/a", ""},
      {"ftp://host.example/backup/download/a", ""},
      {"https://host.example/backup/downloads/a", ""},   // wrong path
      {"https://host.example/backup/download", ""},
      {"https://host.example/", ""},
      {"https://host.example", ""},
      {"https://host.example?/backup/download/a", ""},
      {"https:///backup/download/a", ""},                // no host
      {"https://:443/backup/download/a", ""},
      {"/backup/download/a", ""},
      {"https://host.example:port/backup/download/a", ""},
      {"https://host example/backup/download/a", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(serverFromURL(c.text), c.server) << c.text;
}

// A HostUrl line that yields no server does not end the search. In the third case a.example has
// the wrong path, b.example is returned and c.example is not reached. Lines are trimmed before the
// prefix is compared, which takes off the "\r" and outer blanks, and the last line needs no
// newline.
TEST(ServerFromZoneTextTest, TakesTheFirstUsableHostUrlLine) {
  struct Case {
    const char* text;
    const char* server;
  } cases[] = {
      {"[ZoneTransfer]\r\nZoneId=3\r\nReferrerUrl=https://a.example/backup\r\n"
       "HostUrl=https://a.example/backup/download/ombrix-backup.exe\r\n",
       "https://a.example"},
      {"[ZoneTransfer]\nZoneId=3\nHostUrl=http://127.0.0.1:4000/backup/download/x", "http://127.0.0.1:4000"},
      {"HostUrl=https://a.example/elsewhere\nHostUrl=https://b.example/backup/download/x\n"
       "HostUrl=https://c.example/backup/download/x",
       "https://b.example"},
      {"  HostUrl=https://a.example/backup/download/x  \r\n", "https://a.example"},
      {"hosturl=https://a.example/backup/download/x", ""},  // the name is written in one way only
      {"ReferrerUrl=https://a.example/backup/download/x", ""},
      {"HostUrl=about:internet", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(serverFromZoneText(c.text), c.server) << c.text;
}

// Each step that can come up empty is tried in turn: a record without a usable address, a record
// that cannot be read, and a program path that is unknown. None of them is reported as an error.
TEST(ServerFromDownloadTest, FallsBackToTheDefaultServer) {
  SetupSystem system;
  system.currentExe = [] { return Result<std::string>("C:\\Downloads\\ombrix-backup.exe"); };
  std::string asked;
  system.readDownloadOrigin = [&](const std::string& file) {
    asked = file;
    return Result<std::string>("HostUrl=https://a.example/backup/download/x");
  };
  EXPECT_EQ(serverFromDownload(system), "https://a.example");
  // The record has to be read from the running program's own path, not from some fixed name.
  EXPECT_EQ(asked, "C:\\Downloads\\ombrix-backup.exe");

  system.readDownloadOrigin = [](const std::string&) { return Result<std::string>("HostUrl=https://a.example/"); };
  EXPECT_EQ(serverFromDownload(system), OMBRIX_DEFAULT_SERVER);
  system.readDownloadOrigin = [](const std::string&) -> Result<std::string> { return fail("no stream"); };
  EXPECT_EQ(serverFromDownload(system), OMBRIX_DEFAULT_SERVER);
  system.currentExe = []() -> Result<std::string> { return fail("no path"); };
  EXPECT_EQ(serverFromDownload(system), OMBRIX_DEFAULT_SERVER);
}

// Everything the flow does, recorded in order; answers scripted by the test.
class SetupFlowTest : public ::testing::Test {
 protected:
  SetupFlowTest() {
    system_.hideConsole = [this] { record("hide console"); };
    system_.consoleProcessCount = [this] { return consoleProcesses_; };
    system_.updatesItself = [this] { return updatesItself_; };
    system_.msgBox = [this](const std::string& text, unsigned flags) {
      boxes_.push_back(text);
      record("box " + std::to_string(flags));
      // Without a scripted answer a box returns 1, which the flow does not take for Yes: a Done
      // box answered this way opens no page.
      int answer = answers_.empty() ? 1 : answers_.front();
      if (!answers_.empty()) answers_.pop_front();
      return answer;
    };
    // Plays the dialog's side of the contract: a message from check keeps it open for the next
    // code, and no message closes it with true. That true also covers a failure that ends the
    // setup, since check then stores the error and returns nothing. An empty script counts as
    // closing the dialog, so the loop ends.
    system_.askCode = [this](const CodeDialog& dialog) {
      record("dialog");
      instructions_ = dialog.instructions + " | " + dialog.busyMessage;
      for (;;) {
        if (typed_.empty()) return false;
        std::string code = typed_.front();
        typed_.pop_front();
        if (code == "<close>") return false;
        // The stop is requested before check runs, so enroll sees it already set. The result of
        // check is dropped and false returned, as for any close; an accepted code can reach the
        // flow only through what check stored. Another entry must follow this one in the script,
        // because front() on an empty deque is undefined.
        if (code == "<close while checking>") {
          dialog.interrupt();
          dialog.check(typed_.front());
          return false;
        }
        auto message = dialog.check(code);
        if (!message) return true;
        messages_.push_back(*message);
      }
    };
    system_.elevated = [this] { return elevated_; };
    system_.startElevated = [this](const std::string& program, const std::string& parameters) {
      record("runas " + program + " " + parameters);
      return elevation_;
    };
    system_.openPage = [this](const std::string& url) { record("open " + url); };
    system_.currentExe = [] { return Result<std::string>("C:\\Downloads\\ombrix-backup.exe"); };
    system_.readDownloadOrigin = [](const std::string&) {
      return Result<std::string>("HostUrl=https://z.example/backup/download/x");
    };
    system_.installedExe = [] { return std::string("C:\\Program Files\\Ombrix Backup\\ombrix-backup.exe"); };
    system_.secureHome = [this] {
      // Set even when the scripted outcome is a failure: it records that the call was made.
      // Enrolling or placing before it would add "(home folder open)" to the step and break the
      // expected list.
      homeSecured_ = true;
      return secured_;
    };
    system_.enroll = [this](const std::string& server, const std::string& code, const StopSignal& stop) {
      record("enroll " + server + " " + code + (stop.requested() ? " (stopped)" : "") +
             (homeSecured_ ? "" : " (home folder open)"));
      return enrollAnswer_(code);
    };
    system_.placeProgram = [this](const std::string& source, const std::string& target) {
      record("place " + source + " -> " + target + (homeSecured_ ? "" : " (home folder open)"));
      return placed_;
    };
    system_.installService = [this](const std::string& exe) {
      record("install " + exe);
      return installed_;
    };
    // A 404 is below 500, so its detail text goes back into the dialog as the message and another
    // code can be typed. The comparison is exact, so " GOOD-CODE\t" passes only because the flow
    // trims it first.
    enrollAnswer_ = [](const std::string& code) -> Result<EnrollResult> {
      if (code != "GOOD-CODE") return fail(apiError(404, R"({"detail":"unknown setup code"})"));
      return EnrollResult{"dev-1", "Ann's PC", "tok-1"};
    };
  }

  void record(const std::string& step) { steps_.push_back(step); }
  // Writes a config as an earlier setup would have left it, replacing one that is there. A failed
  // ASSERT leaves this helper only, not the test that called it.
  void enrolled() { ASSERT_TRUE(saveConfig({"https://old.example", "dev-0", "Old PC", "tok-0", false})); }

  // The order of these two matters: home_ is built from the path of dir_, and members are
  // destroyed in reverse, so the folder outlives the variable that points to it.
  TempDir dir_;
  ScopedEnv home_{"OMBRIX_BACKUP_HOME", dir_.path()};
  SetupSystem system_;
  std::vector<std::string> steps_, boxes_, messages_;
  // Each box takes one answer, even one that only informs. A run with a question and then a notice
  // is therefore scripted as {kAnswerYes, 1}.
  std::deque<int> answers_;
  std::deque<std::string> typed_;
  std::string instructions_;
  int consoleProcesses_ = 1;
  bool updatesItself_ = true;
  bool elevated_ = true;
  Result<ElevatedStart> elevation_ = ElevatedStart::started;
  std::function<Result<EnrollResult>(const std::string&)> enrollAnswer_;
  // A default Status is success, so a test sets only the step that is meant to fail.
  Status placed_, installed_, secured_;
  bool homeSecured_ = false;

  // These repeat the paths that currentExe and installedExe return above; change them together.
  const std::string kPlace = "place C:\\Downloads\\ombrix-backup.exe -> C:\\Program Files\\Ombrix Backup\\ombrix-backup.exe";
  const std::string kInstall = "install C:\\Program Files\\Ombrix Backup\\ombrix-backup.exe";
  // Holds the name from enrollAnswer_ and the self-update wording, so it fits only while
  // updatesItself_ is true.
  const std::string kDone =
      "Done. This computer is connected to Ombrix as \"Ann's PC\", and Ombrix Backup runs in the background and "
      "keeps itself up to date.\n\nOpen the Backups page now to choose what to back up?";
};

TEST_F(SetupFlowTest, WrongCodeShowsTheServersMessageThenTheRightOneConnectsAndInstalls) {
  // The empty entry is answered by the dialog itself and leaves no enroll step. " wrong " is
  // trimmed, sent and refused, and the third entry is accepted.
  typed_ = {"", " wrong ", " GOOD-CODE\t"};
  answers_ = {kAnswerYes};
  runSetup({"setup", "--server", "http://127.0.0.1:5000/"}, system_);
  // The number after "box" is the flags value: 68 is kBoxInformationYesNo, the Done box. The
  // server reaches enroll with its final slash, while the saved config and the opened page have it
  // cut off.
  EXPECT_EQ(steps_, (std::vector<std::string>{"hide console", "dialog", "enroll http://127.0.0.1:5000/ wrong",
                                              "enroll http://127.0.0.1:5000/ GOOD-CODE", kPlace, kInstall, "box 68",
                                              "open http://127.0.0.1:5000/backups"}));
  EXPECT_EQ(messages_, (std::vector<std::string>{"Enter the setup code.", "unknown setup code"}));
  EXPECT_EQ(instructions_,
            "Connect this computer to 127.0.0.1:5000. Enter the setup code (XXXX-XXXX-XXXX) from the Backups page "
            "(Add a machine): | "
            "Connecting to 127.0.0.1:5000...");
  EXPECT_EQ(boxes_, std::vector<std::string>{kDone});
  auto config = loadConfig();
  ASSERT_TRUE(config) << config.error().message();
  EXPECT_EQ(config->Server, "http://127.0.0.1:5000");
  EXPECT_EQ(config->DeviceID, "dev-1");
  EXPECT_EQ(config->Name, "Ann's PC");
  EXPECT_EQ(config->Token, "tok-1");
}

// The home folder is made private before a code is asked for or the
// program placed; when that fails the setup ends there, with no token
// written and nothing installed.
TEST_F(SetupFlowTest, HomeFolderIsMadePrivateFirstAndAFailureEndsTheSetup) {
  const std::string error = "cannot make C:\\ProgramData\\Ombrix Backup private: access denied";
  // The unconnected turn has to come first, because the config written for the second one stays in
  // the folder.
  for (bool connected : {false, true}) {
    SCOPED_TRACE(connected ? "already connected" : "new");
    steps_.clear();
    boxes_.clear();
    if (connected) enrolled();
    secured_ = fail(error);
    typed_ = {"GOOD-CODE"};
    answers_ = {kAnswerYes};
    runSetup({"setup"}, system_);
    EXPECT_EQ(steps_, (std::vector<std::string>{"hide console", "box " + std::to_string(kBoxError)}));
    EXPECT_EQ(boxes_, std::vector<std::string>{"Setup did not finish: " + error});
    // A config that cannot be loaded counts as an empty token, which is what the first turn
    // expects.
    auto config = loadConfig();
    EXPECT_EQ(config ? config->Token : "", connected ? "tok-0" : "") << "no new token written";
  }
}

TEST_F(SetupFlowTest, DialogNamesTheServersHostOrTheWholeAddress) {
  // A port is dropped only when it belongs to the scheme: ":443" goes for https but stays for
  // http. "a.example" has no "://", so it does not parse as a URL and is shown unchanged.
  for (auto [server, shown] : {std::pair{"https://a.example:8443/x", "a.example:8443"},
                               std::pair{"https://a.example", "a.example"}, std::pair{"a.example", "a.example"},
                               std::pair{"https://Backup.Example:443/", "backup.example"},
                               std::pair{"http://localhost:80", "localhost"},
                               std::pair{"http://localhost:443", "localhost:443"}}) {
    typed_ = {"<close>"};
    // Closing the dialog is a success, not an error, so no failure box would follow.
    ASSERT_TRUE(setup(server, system_));
    EXPECT_EQ(instructions_, std::string("Connect this computer to ") + shown +
                                 ". Enter the setup code (XXXX-XXXX-XXXX) from the Backups page (Add a machine): | "
                                 "Connecting to " + shown + "...");
  }
}

// Typed into a console that other programs share (a shell), the setup
// leaves the window where it is; a console made for it alone goes.
TEST_F(SetupFlowTest, HidesOnlyAConsoleOfItsOwn) {
  // Only a count of exactly 1 hides the console; 0 is treated like a shared one. The dialog step
  // is recorded in every turn, so front() has an element to read.
  for (int processes : {0, 1, 2, 4}) {
    steps_.clear();
    consoleProcesses_ = processes;
    typed_ = {"<close>"};
    runSetup({"--server", "https://a.example"}, system_);
    EXPECT_EQ(steps_.front() == "hide console", processes == 1) << processes;
  }
}

// Only a build with release keys promises to keep itself up to date.
TEST_F(SetupFlowTest, ABuildThatCannotUpdateItselfPromisesNothing) {
  updatesItself_ = false;
  typed_ = {"GOOD-CODE"};
  answers_ = {kAnswerNo};
  ASSERT_TRUE(setup("https://a.example", system_));
  // The first run saved "Ann's PC"; this puts the old machine back, so the second run asks about
  // "Old PC".
  enrolled();
  answers_ = {kAnswerYes, 1};
  ASSERT_TRUE(setup("https://a.example", system_));
  // The version is written out here and in the already-connected test, so both texts must follow a
  // change of kVersion.
  EXPECT_EQ(boxes_, (std::vector<std::string>{
                        "Done. This computer is connected to Ombrix as \"Ann's PC\", and Ombrix Backup runs in the "
                        "background.\n\nOpen the Backups page now to choose what to back up?",
                        "This computer is already connected to Ombrix as \"Old PC\" (https://old.example).\n\n"
                        "Yes: keep that and install Ombrix Backup 1.2.1.\n"
                        "No: connect it again with a new setup code.",
                        "Ombrix Backup 1.2.1 is installed and running."}));
}

TEST_F(SetupFlowTest, DoneBoxAnsweredNoOpensNothing) {
  typed_ = {"GOOD-CODE"};
  answers_ = {kAnswerNo};
  ASSERT_TRUE(setup("https://a.example", system_));
  // An opened page would be recorded after the box, so the box being last shows that none was.
  EXPECT_EQ(steps_.back(), "box 68");
}

// A "--server" at the end has no value and leaves the earlier one standing: with three words the
// loop stops after the second. An empty value counts as no server, and the download record's
// z.example is used.
TEST_F(SetupFlowTest, ServerComesFromTheLastServerArgumentOrTheDownload) {
  struct Case {
    Args args;
    std::string server;
  } cases[] = {
      {{"--server", "https://a.example", "--server", "https://b.example"}, "https://b.example"},
      {{"--server", "https://a.example", "--server"}, "https://a.example"},
      {{"--server"}, "https://z.example"},
      {{"--server", ""}, "https://z.example"},
      {{}, "https://z.example"},
  };
  for (const Case& c : cases) {
    steps_.clear();
    typed_ = {"<close>"};
    // Without administrator rights the flow stops at the elevated start, whose parameters show the
    // server that was chosen.
    elevated_ = false;
    runSetup(c.args, system_);
    EXPECT_EQ(steps_, (std::vector<std::string>{"hide console",
                                                "runas C:\\Downloads\\ombrix-backup.exe setup --server " + c.server}));
  }
}

// The forms above, and no other word, are what `setup` takes.
TEST(SetupStrayWordTest, OnlyServerAndTheAddressAfterIt) {
  struct Case {
    Args words;
    std::optional<std::string> stray;
  } cases[] = {
      {{}, std::nullopt},
      {{"--server", "https://a.example"}, std::nullopt},
      {{"--server", "https://a.example", "--server", "https://b.example"}, std::nullopt},
      {{"--server", "https://a.example", "--server"}, std::nullopt},
      {{"--server"}, std::nullopt},
      {{"--server", ""}, std::nullopt},
      {{"now"}, "now"},
      {{"--server", "https://a.example", "now"}, "now"},
      {{"-server", "https://a.example"}, "-server"},
  };
  for (const Case& c : cases) EXPECT_EQ(setupStrayWord(c.words), c.stray) << ::testing::PrintToString(c.words);
}

// A declined request is a value of ElevatedStart, not an error, which is why no box appears.
TEST_F(SetupFlowTest, ElevationDeclinedShowsNothingAndAFailureOneBox) {
  elevated_ = false;
  elevation_ = ElevatedStart::declined;
  runSetup({}, system_);
  EXPECT_TRUE(boxes_.empty());

  elevation_ = fail("no shell");
  runSetup({}, system_);
  EXPECT_EQ(boxes_, std::vector<std::string>{"Ombrix Backup could not ask for administrator rights: no shell"});

  boxes_.clear();
  // startElevated is still set to fail with "no shell", so "no path" in the box shows that it was
  // not called and the path's own error was used.
  system_.currentExe = []() -> Result<std::string> { return fail("no path"); };
  runSetup({}, system_);
  EXPECT_EQ(boxes_, std::vector<std::string>{"Ombrix Backup could not ask for administrator rights: no path"});
}

TEST_F(SetupFlowTest, AlreadyConnectedYesInstallsWithoutTheServer) {
  enrolled();
  answers_ = {kAnswerYes, 1};
  runSetup({"--server", "https://a.example"}, system_);
  // 35 is kBoxQuestion3 and 64 is kBoxInformation. There is no dialog or enroll step: Yes keeps
  // the stored connection, and the address given on the command line is not used.
  EXPECT_EQ(steps_, (std::vector<std::string>{"hide console", "box 35", kPlace, kInstall, "box 64"}));
  EXPECT_EQ(boxes_, (std::vector<std::string>{
                        "This computer is already connected to Ombrix as \"Old PC\" (https://old.example).\n\n"
                        "Yes: keep that and install Ombrix Backup 1.2.1.\n"
                        "No: connect it again with a new setup code.",
                        "Ombrix Backup 1.2.1 is installed and running. From now on it keeps itself up to date."}));
  EXPECT_EQ(loadConfig()->Token, "tok-0");
}

TEST_F(SetupFlowTest, AlreadyConnectedNoAsksForANewCode) {
  enrolled();
  // The first No asks to connect again, the second declines to open the page.
  answers_ = {kAnswerNo, kAnswerNo};
  typed_ = {"GOOD-CODE"};
  ASSERT_TRUE(setup("https://a.example", system_));
  EXPECT_EQ(steps_, (std::vector<std::string>{"box 35", "dialog", "enroll https://a.example GOOD-CODE", kPlace,
                                              kInstall, "box 68"}));
  EXPECT_EQ(loadConfig()->Token, "tok-1");
}

// Cancel, the box closed, the dialog closed: nothing written, placed or installed.
TEST_F(SetupFlowTest, CancellingAtAnyPointChangesNothing) {
  enrolled();
  std::string before = readFile(configPath()).value_or("");
  // Any answer but Yes or No ends the setup quietly, so 0 works like Cancel.
  for (int answer : {kAnswerCancel, 0}) {
    answers_ = {answer};
    ASSERT_TRUE(setup("https://a.example", system_));
  }
  answers_ = {kAnswerNo};
  typed_ = {"wrong", "<close>"};
  ASSERT_TRUE(setup("https://a.example", system_));
  // The steps of all three runs add up, hence three questions. The last run did reach the server,
  // but the config is written only after an accepted code.
  EXPECT_EQ(steps_, (std::vector<std::string>{"box 35", "box 35", "box 35", "dialog", "enroll https://a.example wrong"}));
  EXPECT_EQ(readFile(configPath()).value_or(""), before);
}

TEST_F(SetupFlowTest, CloseDuringTheExchangeStopsItAndKeepsACodeTheServerAccepted) {
  // The refusal's message has no open dialog to go to. With neither a result nor a failure stored,
  // the setup ends as a success with nothing saved.
  typed_ = {"<close while checking>", "wrong"};
  ASSERT_TRUE(setup("https://a.example", system_));
  EXPECT_EQ(steps_, (std::vector<std::string>{"dialog", "enroll https://a.example wrong (stopped)"}));
  EXPECT_FALSE(loadConfig());

  // The answer came before the stop could end the exchange: the machine is
  // connected, and the flow goes on.
  steps_.clear();
  typed_ = {"<close while checking>", "GOOD-CODE"};
  ASSERT_TRUE(setup("https://a.example", system_));
  EXPECT_EQ(steps_, (std::vector<std::string>{"dialog", "enroll https://a.example GOOD-CODE (stopped)", kPlace,
                                              kInstall, "box 68"}));
  EXPECT_EQ(loadConfig()->Token, "tok-1");
}

// The error holds no APIError, so it is not offered as a message for another try; the dialog
// closes and the setup fails. The box text is the chain of wrapped errors, outermost first, with
// the server as it was typed, final slash included.
TEST_F(SetupFlowTest, UnreachableServerEndsWithOneSetupFailedBox) {
  enrollAnswer_ = [](const std::string&) -> Result<EnrollResult> {
    return fail(Error::wrap("POST http://127.0.0.1:9/api/v1/backup/enroll", Error("connection refused")));
  };
  typed_ = {"GOOD-CODE"};
  runSetup({"--server", "http://127.0.0.1:9/"}, system_);
  EXPECT_EQ(boxes_, std::vector<std::string>{"Setup did not finish: cannot reach http://127.0.0.1:9/: POST "
                                             "http://127.0.0.1:9/api/v1/backup/enroll: connection refused"});
  EXPECT_FALSE(loadConfig());
}

TEST_F(SetupFlowTest, ServerErrorsEndTheSetupAndRefusalsAskAgain) {
  struct Case {
    int status;
    bool asksAgain;
  } cases[] = {{400, true}, {404, true}, {410, true}, {429, true}, {499, true}, {500, false}, {503, false}};
  // 499 and 500 stand on either side of the limit. Below it the server's text goes back to the
  // dialog, "<close>" then ends the run, and setup() succeeds. From 500 on the first code ends the
  // run with an error and "<close>" is left over, so the script is set anew each turn.
  for (const Case& c : cases) {
    enrollAnswer_ = [&](const std::string&) -> Result<EnrollResult> {
      return fail(apiError(c.status, R"({"detail":"said no"})"));
    };
    messages_.clear();
    typed_ = {"X", "<close>"};
    Status s = setup("https://a.example", system_);
    EXPECT_EQ(bool(s), c.asksAgain) << c.status;
    EXPECT_EQ(messages_, c.asksAgain ? std::vector<std::string>{"said no"} : std::vector<std::string>{}) << c.status;
    if (!s) {
      EXPECT_EQ(s.error().message(),
                "cannot reach https://a.example: server said " + std::to_string(c.status) + ": said no");
    }
  }
}

TEST_F(SetupFlowTest, FailuresAfterTheEnrollmentLeaveAConnectedMachine) {
  typed_ = {"GOOD-CODE"};
  placed_ = fail("cannot replace X: in use");
  runSetup({"--server", "https://a.example"}, system_);
  EXPECT_EQ(boxes_, std::vector<std::string>{"Setup did not finish: cannot replace X: in use"});
  // The config is saved before the program is placed. A setup code already used is therefore not
  // lost when a later step fails.
  EXPECT_EQ(loadConfig()->Token, "tok-1");

  // Run again: the already-connected box, and Yes finishes the work.
  boxes_.clear();
  placed_ = {};
  installed_ = fail("the service was installed but did not start: no");
  answers_ = {kAnswerYes};
  runSetup({"--server", "https://a.example"}, system_);
  // The question and the failure. No code is scripted for this run, and none is needed.
  EXPECT_EQ(boxes_.size(), 2u);
  EXPECT_EQ(boxes_.back(), "Setup did not finish: the service was installed but did not start: no");
}

TEST_F(SetupFlowTest, CmdSetupSaysWhereTheWindowIs) {
  // Where there is a window, cmdSetup would run the real flow with the default SetupSystem;
  // elsewhere it returns before reaching it.
  if (kHasSetupWindow) GTEST_SKIP() << "Windows shows the window";
  Status s = cmdSetup({});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(),
            "the setup window is part of the Windows program; here run `ombrix-backup enroll --code CODE` and "
            "`ombrix-backup install`");
}

}  // namespace
}  // namespace ombrix
