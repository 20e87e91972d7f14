// The program's entry: decides between the service, the setup window and a
// command, owns the usage text and the version line, and turns a command's
// error into a message and an exit status.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "commands.h"
#include "daemon.h"
#include "inspect.h"
#include "webrestore.h"
#include "flags.h"
#include "limit.h"
#include "platform/console.h"
#include "platform/env.h"
#include "release.h"
#include "service.h"
#include "setup.h"
#include "util/text.h"
#include "version.h"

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

bool asksForHelp(const Args& args) {
  return std::ranges::any_of(args, [](const std::string& a) { return a == "-h" || a == "-help" || a == "--help"; });
}

// What a command without flags says to -h, -help or --help: one line from
// the usage text. None for the commands whose flag set answers itself, and
// for help and version, which ignore what follows them.
std::optional<std::string> commandHelp(const std::string& name) {
  if (name == "restart-service") {
    return std::string("ombrix-backup restart-service: restarts the service (the service runs it after an update)\n");
  }
  for (const UsageLine& line : usageLines()) {
    std::string_view synopsis = line.synopsis;
    if (synopsis.substr(0, synopsis.find(' ')) != name) continue;
    if (!line.description || synopsis.find("--") != std::string_view::npos) return std::nullopt;
    return "ombrix-backup " + std::string(synopsis) + ": " + line.description + "\n";
  }
  return std::nullopt;
}

struct Command {
  const char* name;
  std::function<Status(const Args&)> run;
};

// Only the first argument selects a command, matched exactly.
const std::vector<Command>& commands() {
  static const std::vector<Command> kCommands = {
      {"enroll", cmdEnroll},
      {"install", cmdInstall},
      {"uninstall", [](const Args&) { return uninstallService(); }},
      {"status", cmdStatus},
      {"backup-now", cmdBackupNow},
      {"snapshots", cmdSnapshots},
      {"restore", cmdRestore},
      {"files", cmdFiles},
      {"verify", cmdVerify},
      {"web-restore", cmdWebRestore},
      {"limit", cmdLimit},
      {"run", cmdRun},
      {"setup", cmdSetup},
      {"restart-service", [](const Args&) { return restartService(); }},
      {"version", [](const Args&) { return printOut(versionText()), Status{}; }},
      {"-v", [](const Args&) { return printOut(versionText()), Status{}; }},
      {"--version", [](const Args&) { return printOut(versionText()), Status{}; }},
      {"help", [](const Args&) { return printOut(usageText()), Status{}; }},
      {"-h", [](const Args&) { return printOut(usageText()), Status{}; }},
      {"--help", [](const Args&) { return printOut(usageText()), Status{}; }},
  };
  return kCommands;
}

int runEntry(const Args& args) {
  if (startedByServiceManager()) {
    runWindowsService();
    // The loop may still be busy after a stop that took too long: end
    // without running the program's destructors under it.
    std::_Exit(0);
  }
  if (args.size() < 2 && consoleProcessCount() == 1) {  // a console of its own: a double-click
    runSetup({});
    return 0;
  }
  if (args.size() < 2) {
    printOut(usageText());
    return 2;
  }
  const std::string& name = args[1];
  for (const Command& command : commands()) {
    if (name != command.name) continue;
    Args rest(args.begin() + 2, args.end());
    if (auto help = commandHelp(name); help && asksForHelp(rest)) {
      printOut(*help);
      return 0;
    }
    Status s = command.run(rest);
    interruptCarriedOut();  // a closed console window waited for this
    if (s) return 0;
    if (auto* exit = s.error().find<ExitRequest>()) return exit->status;
    printErr("error: " + s.error().message() + "\n");
    return 1;
  }
  printErr("unknown command " + quote(name) + "\n\n");
  printOut(usageText());
  return 2;
}

}  // namespace
}  // namespace ombrix

int main(int argc, char** argv) {
  ombrix::setBinaryStdio();
  return ombrix::runEntry(ombrix::programArgs(argc, argv));
}
