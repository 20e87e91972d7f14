// The command table and what the entry prints; see dispatch.h.
#include "dispatch.h"

#include <algorithm>
#include <cctype>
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

// The first word after a command that the command does not take.
using StrayWord = std::optional<std::string> (*)(const Args& words);

// For the commands that take no words at all.
std::optional<std::string> anyWord(const Args& words) {
  if (words.empty()) return std::nullopt;
  return words.front();
}

struct Command {
  std::vector<std::string_view> names;  // the first one names its help
  std::function<Status(const Args&, const ServiceSystem&)> run;
  // None for the commands that read their words themselves (a flag set,
  // web-restore's on|off) and for help, which takes any.
  StrayWord strayWord = nullptr;
  std::vector<UsageLine> usage;  // its lines of the usage text, in order
  // Its one-line help where the usage text has none for it.
  const char* help = nullptr;
};

Status printVersion(const Args&, const ServiceSystem&) { return printOut(versionText()), Status{}; }
Status printHelp(const Args& words, const ServiceSystem& services);

// A command that needs nothing but its words.
template <Status (*f)(const Args&)>
Status plain(const Args& args, const ServiceSystem&) {
  return f(args);
}

// The commands in the order of the usage text; only the first argument
// selects one, matched exactly.
const std::vector<Command>& commands() {
  static const std::vector<Command> kCommands = {
      {{"enroll"}, plain<cmdEnroll>, nullptr,
       {{"enroll --code CODE [--server URL]", "connect this machine (code from the Backups page)"}}},
      {{"install"}, [](const Args&, const ServiceSystem& services) { return cmdInstall(services); }, anyWord,
       {{"install", "run in the background as a system service"}}},
      {{"uninstall"}, [](const Args&, const ServiceSystem& services) { return uninstallService(services); }, anyWord,
       {{"uninstall", "remove the service (backups stay in your account)"}}},
      {{"status"}, plain<cmdStatus>, nullptr,
       {{"status", "this machine, its jobs and their last runs"}, {"status --json", "the same as one JSON document"}}},
      {{"backup-now"}, plain<cmdBackupNow>, nullptr,
       {{"backup-now [--job NAME|ID]", "run a backup job now, in the foreground"},
        {"backup-now --dry-run [--job NAME|ID]", nullptr}}},
      {{"snapshots"}, plain<cmdSnapshots>, nullptr,
       {{"snapshots [--job NAME|ID]", "list the backups of a job"},
        {"snapshots --json [--job NAME|ID]", "the same as one JSON document"}}},
      {{"restore"}, plain<cmdRestore>, nullptr,
       {{"restore --to DIR [--job NAME|ID] [--snapshot ID|latest] [--path PATH] [--overwrite]", nullptr},
        {"restore --in-place [--job NAME|ID] [--snapshot ID|latest] [--path PATH] [--overwrite]", nullptr}}},
      {{"files"}, plain<cmdFiles>, nullptr,
       {{"files [--job NAME|ID] [--snapshot ID|latest] [--path PATH] [--long] [--json]", nullptr}}},
      {{"verify"}, plain<cmdVerify>, nullptr, {{"verify [--job NAME|ID] [--snapshot ID|latest] [--path PATH]", nullptr}}},
      {{"web-restore"}, plain<cmdWebRestore>, nullptr,
       {{"web-restore on|off", "allow restores started on the website (default on)"}}},
      {{"limit"}, plain<cmdLimit>, nullptr, {{"limit --upload RATE", "cap uploads per second (5MB, 800KiB, off)"}}},
      {{"run"}, plain<cmdRun>, anyWord, {{"run", "the background service itself (foreground)"}}},
      {{"setup"}, plain<cmdSetup>, setupStrayWord, {{"setup", "Windows: the setup window (as when double-clicked)"}}},
      {{"restart-service"}, [](const Args&, const ServiceSystem& services) { return restartService(services); },
       anyWord, {}, "restarts the service (the service runs it after an update)"},
      {{"version", "-v", "--version"}, printVersion, anyWord, {{"version", nullptr}},
       "this program's version and platform"},
      {{"help", "-h", "--help"}, printHelp},
  };
  return kCommands;
}

const Command* commandNamed(std::string_view word) {
  for (const Command& command : commands()) {
    if (std::ranges::find(command.names, word) != command.names.end()) return &command;
  }
  return nullptr;
}

// The edits (a letter added, taken away or changed) from one word to the
// other, letter case aside.
size_t editDistance(std::string_view a, std::string_view b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      bool same = std::tolower(static_cast<unsigned char>(a[i - 1])) == std::tolower(static_cast<unsigned char>(b[j - 1]));
      size_t next = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (same ? 0 : 1)});
      diagonal = row[j];
      row[j] = next;
    }
  }
  return row[b.size()];
}

// The command an unknown word most likely meant: one whose name begins with
// it (backup: backup-now), else the closest within two edits (Status,
// -version, stauts). None when nothing is that close.
std::optional<std::string_view> nearestCommand(std::string_view word) {
  std::optional<std::string_view> nearest;
  size_t best = 3;
  for (const Command& command : commands()) {
    std::string_view name = command.names.front();
    size_t distance = word.size() >= 3 && name.starts_with(word) ? 0 : editDistance(word, name);
    if (distance < best) nearest = name, best = distance;
  }
  return nearest;
}

Status printUsage() { return printOut(usageText()), Status{}; }

// `help COMMAND` answers as COMMAND --help does; help alone, or with a word
// that names no command, prints the usage text.
Status printHelp(const Args& words, const ServiceSystem& services) {
  if (words.empty()) return printUsage();
  const Command* command = commandNamed(words.front());
  if (!command || command->names.front() == "help") return printUsage();
  int status = runCommand({words.front(), "--help"}, services);
  if (status == 0) return {};
  return fail(Error("help of " + words.front(), std::make_shared<ExitRequest>(status)));
}

}  // namespace

std::string usageText() {
  std::string text = std::string("Ombrix Backup ") + kVersion + "\n\nUsage:\n";
  for (const Command& command : commands()) {
    for (const UsageLine& line : command.usage) {
      std::string synopsis = std::string("  ombrix-backup ") + line.synopsis;
      if (line.description) {
        synopsis.resize(std::max<size_t>(synopsis.size(), 52), ' ');
        synopsis += line.description;
      }
      text += synopsis + "\n";
    }
  }
  text += "\nRun as administrator (Windows) or with sudo (Linux, macOS) so every file can be read.\n";
  return text;
}

namespace {

// The line that a help word after a command gets: its first usage line
// with a description, or its own help line. None where the command's flag
// set answers with its flag list (a synopsis with flags), and for help,
// which answers everything with the usage text.
std::optional<std::string> commandHelp(const Command& command) {
  std::string name(command.names.front());
  for (const UsageLine& line : command.usage) {
    if (!line.description) continue;
    if (std::string_view(line.synopsis).find("--") != std::string_view::npos) return std::nullopt;
    return "ombrix-backup " + std::string(line.synopsis) + ": " + line.description + "\n";
  }
  if (command.help) return "ombrix-backup " + name + ": " + command.help + "\n";
  return std::nullopt;
}

// The exit status when the words after the command end the program before
// it runs: a help word gets the command's help on standard output (0), a
// word it does not take is refused with it on standard error (2).
std::optional<int> answerWords(const Command& command, const Args& words) {
  std::optional<std::string> help = commandHelp(command);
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
  if (const Command* command = commandNamed(words.front())) {
    Args rest(words.begin() + 1, words.end());
    if (auto status = answerWords(*command, rest)) return *status;
    Status s = command->run(rest, services);
    interruptCarriedOut();  // a closed console window waited for this
    if (s) return 0;
    if (auto* exit = s.error().find<ExitRequest>()) return exit->status;
    printErr("error: " + s.error().message() + "\n");
    return 1;
  }
  std::optional<std::string_view> nearest = nearestCommand(words.front());
  printErr("unknown command " + quote(words.front()) + "\n" +
           (nearest ? "did you mean " + quote(std::string(*nearest)) + "?\n" : "") + "\n");
  printOut(usageText());
  return 2;
}

}  // namespace ombrix
