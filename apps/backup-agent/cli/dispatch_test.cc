// The words after a command, in this process: which ones get its help,
// which are refused, and which reach the command, over a service manager
// that only counts the connections asked of it.
#include "dispatch.h"

#include <gtest/gtest.h>

#include "config.h"
#include "platform/fs.h"
#include "testing/temp_dir.h"
#include "version.h"

namespace ombrix {
namespace {

// The fake manager's one failure text. Seeing it after "error: " on stderr shows that a command
// got as far as asking for a connection.
const std::string kNoManager = "no service manager in this test";

// The two streams are kept apart because the tests check which one a text went to: help asked for
// on stdout with status 0, a refusal on stderr with status 2. The help of a flag set breaks that
// pattern and goes to stderr with status 0.
struct Ran {
  int status;
  std::string out, err;
};

class DispatchTest : public ::testing::Test {
 protected:
  // Runs one command line in this process with both streams captured. Each capture has to be ended
  // by its GetCaptured call before the next dispatch, since googletest allows one capturer per
  // stream at a time. A stream read here is therefore also reset for the next case.
  Ran dispatch(const Args& words) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    int status = runCommand(words, services_);
    std::string out = testing::internal::GetCapturedStdout();
    return {status, out, testing::internal::GetCapturedStderr()};
  }

  static std::string line(const std::string& synopsis, const std::string& description) {
    return "ombrix-backup " + synopsis + ": " + description + "\n";
  }

  // Declaration order matters from here on: home_ is built from dir_, and homeEnv_ points the
  // program at home_ before a test body runs. Destruction goes the other way, so the variable is
  // put back before the folder goes. The home folder itself is not made here, which lets a test
  // check that it is still absent.
  TempDir dir_;
  std::string home_ = dir_.file("home");
  ScopedEnv homeEnv_{"OMBRIX_BACKUP_HOME", home_};
  int connects_ = 0;
  // The lambda captures the fixture and not a copy of the count, so a test may set connects_ back
  // to 0 between cases. The second function takes a wait and returns at once, so waiting through
  // it costs the tests no time.
  ServiceSystem services_{[this]() -> Result<std::unique_ptr<ServiceManager>> {
                            ++connects_;
                            return fail(kNoManager);
                          },
                          [](std::chrono::milliseconds) {}};
};

// A help word anywhere gets the command's help and nothing else; any other
// word after a command that takes none is refused with that help. Nothing
// is done either way: no service manager, not even the home folder.
TEST_F(DispatchTest, HelpWordsAndWordsACommandDoesNotTakeEndTheProgramBeforeTheCommand) {
  // The help texts are spelled out instead of being taken from usageText(), so a changed word in a
  // command's help shows up as a failure here.
  const std::string install = line("install", "run in the background as a system service");
  const std::string uninstall = line("uninstall", "remove the service (backups stay in your account)");
  const std::string run = line("run", "the background service itself (foreground)");
  const std::string restart = line("restart-service", "restarts the service (the service runs it after an update)");
  const std::string version = line("version", "this program's version and platform");
  const std::string status = line("status", "this machine, its jobs and their last runs");
  const std::string webRestore = line("web-restore on|off", "allow restores started on the website (default on)");
  const std::string setup = line("setup", "Windows: the setup window (as when double-clicked)");
  // A refusal is the offending word in quotes, then the same help that a help word would give. An
  // empty word is refused too and shows as "".
  auto refused = [](const std::string& word, const std::string& help) {
    return "unexpected argument \"" + word + "\"\n" + help;
  };
  // Some rows pin down less obvious rules. A help word wins even after a word that would be
  // refused, as in install now /?. A bare "help" after a command is no help word, so install help
  // ends with 2. web-restore ON reaches the command, which takes on and off in lower case and
  // fails with 1. After a leading "help", an unknown name gives the general usage with status 0.
  struct Case {
    Args words;
    int status;
    std::string out, err;
  } cases[] = {
      {{"install", "/?"}, 0, install, ""},
      {{"install", "-h"}, 0, install, ""},
      {{"install", "now", "/?"}, 0, install, ""},
      {{"install", "--hlep"}, 2, "", refused("--hlep", install)},
      {{"install", "help"}, 2, "", refused("help", install)},
      {{"install", ""}, 2, "", refused("", install)},
      {{"uninstall", "/?"}, 0, uninstall, ""},
      {{"uninstall", "--force"}, 2, "", refused("--force", uninstall)},
      {{"run", "/?"}, 0, run, ""},
      {{"run", "once"}, 2, "", refused("once", run)},
      {{"restart-service", "/?"}, 0, restart, ""},
      {{"restart-service", "now"}, 2, "", refused("now", restart)},
      {{"version", "/?"}, 0, version, ""},
      {{"-v", "-help"}, 0, version, ""},
      {{"--version", "extra"}, 2, "", refused("extra", version)},
      {{"status", "/?"}, 0, status, ""},
      {{"status", "extra"}, 2, "", refused("extra", "Usage of status:\n  -json\n    \tprint one JSON document\n")},
      {{"status", "--json", "/?"}, 0, status, ""},
      {{"web-restore", "/?"}, 0, webRestore, ""},
      {{"web-restore", "ON"}, 1, "", "error: usage: ombrix-backup web-restore on|off\n"},
      {{"setup", "/?"}, 0, setup, ""},
      {{"setup", "--server", "https://a.example", "/?"}, 0, setup, ""},
      {{"setup", "help"}, 2, "", refused("help", setup)},
      {{"setup", "--server", "https://a.example", "now"}, 2, "", refused("now", setup)},
      {{"backup-now", "/?"}, 0, "",
       "Usage of backup-now:\n  -dry-run\n    \tshow what a backup would read and leave out, and do nothing\n"
       "  -job string\n    \tjob name or id\n  -json\n    \tprint the backup made as one JSON document\n"},
      {{"limit", "--upload", "5MB", "/?"}, 0, "",
       "Usage of limit:\n  -upload string\n    \tbytes per second of all uploads together (5MB, 800KiB, off)\n"},
      {{"help", "/?"}, 0, usageText(), ""},
      {{"help", "install"}, 0, install, ""},
      {{"help", "status", "extra"}, 0, status, ""},
      {{"help", "limit"}, 0, "",
       "Usage of limit:\n  -upload string\n    \tbytes per second of all uploads together (5MB, 800KiB, off)\n"},
      {{"help", "-v"}, 0, version, ""},
      {{"help", "--help"}, 0, usageText(), ""},
      {{"help", "nothing"}, 0, usageText(), ""},
      {{"--help", "--hlep"}, 0, usageText(), ""},
  };
  for (const Case& c : cases) {
    Ran r = dispatch(c.words);
    // Names the failing row in the message, as all rows share the same three checks.
    std::string words = ::testing::PrintToString(c.words);
    EXPECT_EQ(r.status, c.status) << words << r.err;
    EXPECT_EQ(r.out, c.out) << words;
    EXPECT_EQ(r.err, c.err) << words;
  }
  // The count is not reset inside the loop, so this one check covers all rows together, and so
  // does the one for the home folder.
  EXPECT_EQ(connects_, 0);
  EXPECT_FALSE(pathExists(home_));
}

// The words each command takes still reach it: here each ends at the first
// thing it needs, the configuration or the service manager.
TEST_F(DispatchTest, TheWordsACommandTakesReachIt) {
  // Taken from a real loadConfig() call under this test's home, so the expected text follows the
  // program's own wording. It relies on no configuration having been saved there, as error() is
  // read without a check.
  const std::string notSetUp = "error: " + loadConfig().error().message() + "\n";
  const std::string noManager = "error: " + kNoManager + "\n";
  // The connection count tells where a command stopped. Without a configuration, install ends
  // before it asks for the manager (0), while uninstall and restart-service ask for it without
  // needing one (1).
  struct Case {
    Args words;
    std::string err;
    int connects;
  } cases[] = {
      {{"install"}, notSetUp, 0},
      {{"uninstall"}, noManager, 1},
      {{"restart-service"}, noManager, 1},
      {{"run"}, notSetUp, 0},
      {{"status"}, notSetUp, 0},
      {{"status", "--json"}, notSetUp, 0},
      {{"web-restore", "off"}, notSetUp, 0},
  };
  for (const Case& c : cases) {
    // The expected counts are per command, so the count from the case before must go.
    connects_ = 0;
    Ran r = dispatch(c.words);
    std::string words = ::testing::PrintToString(c.words);
    EXPECT_EQ(r.status, 1) << words;
    EXPECT_EQ(r.out, "") << words;
    EXPECT_EQ(r.err, c.err) << words;
    EXPECT_EQ(connects_, c.connects) << words;
  }
  // Needs neither configuration nor manager and so succeeds here. The check stops after the
  // version and a space, because what follows depends on the platform.
  Ran version = dispatch({"version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_TRUE(version.out.starts_with(std::string("ombrix-backup ") + kVersion + " ")) << version.out;
}

// On an enrolled machine `install` goes to the service manager at once, so
// only the help and the refusal before it keep the service as it is.
TEST_F(DispatchTest, InstallAsksTheServiceManagerOnlyWhenGivenNoWords) {
  // Without a saved configuration install would stop before the manager in any case, and the zero
  // count below would prove nothing. Hence ASSERT, which ends the test when saving fails.
  ASSERT_TRUE(saveConfig({"https://a.example", "device", "machine", "token", false}));
  for (const Args& words : {Args{"install", "/?"}, Args{"install", "--hlep"}, Args{"install", "help"}}) {
    Ran r = dispatch(words);
    // Status 1 would mean that the command itself ran and failed. The help word gives 0 and the
    // two refused words give 2.
    EXPECT_NE(r.status, 1) << ::testing::PrintToString(words) << r.err;
  }
  EXPECT_EQ(connects_, 0);
  // The counterpart of the loop above: with the same configuration, a bare install does connect,
  // so it was the extra words that kept the count at 0.
  Ran r = dispatch({"install"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: " + kNoManager + "\n");
  EXPECT_EQ(connects_, 1);
}

}  // namespace
}  // namespace ombrix
