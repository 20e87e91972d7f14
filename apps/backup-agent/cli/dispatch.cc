// The command table and what the entry prints; see dispatch.h.
#include "dispatch.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "commands.h"
#include "daemon.h"
#include "flags.h"
#include "inspect.h"
#include "limit.h"
#include "platform/console.h"
#include "platform/env.h"
#include "release.h"
#include "setup.h"
#include "util/text.h"
#include "version.h"
#include "webrestore.h"

namespace ombrix {
namespace {

// The version line, then, for a build that cannot update itself, a note
// that says so. A trial run of a new release reads the line's second word.
std::string versionText() {
  std::string note = releaseKeyNote();
  return std::string("ombrix-backup ") + kVersion + " " + kOSName + "/" + kArchName + "\n" +
         (note.empty() ? "" : note + "\n");
}

struct UsageLine {
  const char* synopsis;
  const char* description;
};

const std::vector<UsageLine>& usageLines() {
  static const std::vector<UsageLine> kLines = {
      {"enroll --code CODE [--server URL]", "connect this machine (code from the Backups page)"},
      {"install", "run in the background as a system service"},
      {"uninstall", "remove the service (backups stay in your account)"},
      {"status", "this machine, its jobs and their last runs"},
      {"status --json", "the same as one JSON document"},
      {"backup-now [--job NAME|ID]", "run a backup job now, in the foreground"},
      {"backup-now --dry-run [--job NAME|ID]", nullptr},
      {"snapshots [--job NAME|ID]", "list the backups of a job"},
      {"snapshots --json [--job NAME|ID]", "the same as one JSON document"},
      {"restore --to DIR [--job NAME|ID] [--snapshot ID|latest] [--path PATH] [--overwrite]", nullptr},
      {"restore --in-place [--job NAME|ID] [--snapshot ID|latest] [--path PATH] [--overwrite]", nullptr},
      {"files [--job NAME|ID] [--snapshot ID|latest] [--path PATH] [--long] [--json]", nullptr},
      {"verify [--job NAME|ID] [--snapshot ID|latest] [--path PATH]", nullptr},
      {"web-restore on|off", "allow restores started on the website (default on)"},
      {"limit --upload RATE", "cap uploads per second (5MB, 800KiB, off)"},
      {"run", "the background service itself (foreground)"},
      {"setup", "Windows: the setup window (as when double-clicked)"},
      {"version", nullptr},
  };
  return kLines;
}

}  // namespace

std::string usageText() {
  std::string text = std::string("Ombrix Backup ") + kVersion + "\n\nUsage:\n";
  for (const UsageLine& line : usageLines()) {
    std::string synopsis = std::string("  ombrix-backup ") + line.synopsis;
    if (line.description) {
      synopsis.resize(std::max<size_t>(synopsis.size(), 52), ' ');
      synopsis += line.description;
    }
    text += synopsis + "\n";
  }
  text += "\nRun as administrator (Windows) or with sudo (Linux, macOS) so every file can be read.\n";
  return text;
}

namespace {

// The one-line help of the commands that the usage text leaves out or shows
// without a description.
const std::vector<UsageLine>& otherHelpLines() {
  static const std::vector<UsageLine> kLines = {
      {"restart-service", "restarts the service (the service runs it after an update)"},
      {"version", "this program's version and platform"},
  };
  return kLines;
}

// The line that a help word after a command gets, from the usage text or
// the lines above. None where the command's flag set answers with its flag
// list (a synopsis with flags), and for help, which answers everything with
// the usage text.
std::optional<std::string> commandHelp(std::string_view name) {
  for (const auto* lines : {&usageLines(), &otherHelpLines()}) {
    for (const UsageLine& line : *lines) {
      std::string_view synopsis = line.synopsis;
      if (synopsis.substr(0, synopsis.find(' ')) != name || !line.description) continue;
      if (synopsis.find("--") != std::string_view::npos) return std::nullopt;
      return "ombrix-backup " + std::string(synopsis) + ": " + line.description + "\n";
    }
  }
  return std::nullopt;
}

// The first word after a command that the command does not take.
using StrayWord = std::optional<std::string> (*)(const Args& words);

// For the commands that take no words at all.
std::optional<std::string> anyWord(const Args& words) {
  if (words.empty()) return std::nullopt;
  return words.front();
}

struct Command {
  std::vector<std::string_view> names;  // the first one names its help
  std::function<Status(const Args&)> run;
  // None for the commands that read their words themselves (a flag set,
  // web-restore's on|off) and for help, which takes any.
  StrayWord strayWord = nullptr;
};

// Only the first argument selects a command, matched exactly.
std::vector<Command> commands(const ServiceSystem& services) {
  auto printVersion = [](const Args&) { return printOut(versionText()), Status{}; };
  auto printUsage = [](const Args&) { return printOut(usageText()), Status{}; };
  return {
      {{"enroll"}, cmdEnroll},
      {{"install"}, [&services](const Args&) { return cmdInstall(services); }, anyWord},
      {{"uninstall"}, [&services](const Args&) { return uninstallService(services); }, anyWord},
      {{"status"}, cmdStatus},
      {{"backup-now"}, cmdBackupNow},
      {{"snapshots"}, cmdSnapshots},
      {{"restore"}, cmdRestore},
      {{"files"}, cmdFiles},
      {{"verify"}, cmdVerify},
      {{"web-restore"}, cmdWebRestore},
      {{"limit"}, cmdLimit},
      {{"run"}, cmdRun, anyWord},
      {{"setup"}, cmdSetup, setupStrayWord},
      {{"restart-service"}, [&services](const Args&) { return restartService(services); }, anyWord},
      {{"version", "-v", "--version"}, printVersion, anyWord},
      {{"help", "-h", "--help"}, printUsage},
  };
}

// The exit status when the words after the command end the program before
// it runs: a help word gets the command's help on standard output (0), a
// word it does not take is refused with it on standard error (2).
std::optional<int> answerWords(const Command& command, const Args& words) {
  std::optional<std::string> help = commandHelp(command.names.front());
  if (help && std::ranges::any_of(words, isHelpWord)) {
    printOut(*help);
    return 0;
  }
  std::optional<std::string> stray = command.strayWord ? command.strayWord(words) : std::nullopt;
  if (!stray) return std::nullopt;
  printErr("unexpected argument " + quote(*stray) + "\n" + help.value_or(""));
  return 2;
}

}  // namespace

int runCommand(const Args& words, const ServiceSystem& services) {
  if (words.empty()) {
    printOut(usageText());
    return 2;
  }
  for (const Command& command : commands(services)) {
    if (std::ranges::find(command.names, words.front()) == command.names.end()) continue;
    Args rest(words.begin() + 1, words.end());
    if (auto status = answerWords(command, rest)) return *status;
    Status s = command.run(rest);
    interruptCarriedOut();  // a closed console window waited for this
    if (s) return 0;
    if (auto* exit = s.error().find<ExitRequest>()) return exit->status;
    printErr("error: " + s.error().message() + "\n");
    return 1;
  }
  printErr("unknown command " + quote(words.front()) + "\n\n");
  printOut(usageText());
  return 2;
}

}  // namespace ombrix
