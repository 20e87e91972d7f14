// The program's entry: decides between the service, the setup window and a
// command, owns the usage text and the version line, and turns a command's
// error into a message and an exit status.
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "commands.h"
#include "daemon.h"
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

std::string usageText() {
  struct Line {
    const char* synopsis;
    const char* description;
  };
  static const Line kLines[] = {
      {"enroll --code CODE [--server URL]", "connect this machine (code from the Backups page)"},
      {"install", "run in the background as a system service"},
      {"uninstall", "remove the service (backups stay in your account)"},
      {"status", "this machine, its jobs and their last runs"},
      {"backup-now [--job NAME|ID]", "run a backup job now, in the foreground"},
      {"snapshots [--job NAME|ID]", "list the backups of a job"},
      {"restore --to DIR [--job NAME|ID] [--snapshot ID|latest] [--path PATH] [--overwrite]", nullptr},
      {"web-restore on|off", "allow restores started on the website (default on)"},
      {"limit --upload RATE", "cap uploads per second (5MB, 800KiB, off)"},
      {"run", "the background service itself (foreground)"},
      {"setup", "Windows: the setup window (as when double-clicked)"},
      {"version", nullptr},
  };
  std::string text = std::string("Ombrix Backup ") + kVersion + "\n\nUsage:\n";
  for (const Line& line : kLines) {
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
    Status s = command.run(Args(args.begin() + 2, args.end()));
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
