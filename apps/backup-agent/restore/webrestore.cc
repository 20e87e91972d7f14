#include "webrestore.h"

#include "access.h"
#include "config.h"
#include "log.h"
#include "platform/fs.h"
#include "platform/power.h"
#include "restore.h"
#include "util/stop.h"
#include "util/text.h"

namespace ombrix {

namespace {

// Marks the report of a restore that the stop ended.
void interrupted(RestoreReport& report) {
  report.Interrupted = true;
  report.OK = false;
  report.Message =
      "The restore was interrupted before it finished; " + std::to_string(report.Files) + " file(s) were restored.";
}

// The report of a restore that an error ended before any entry was tried.
void endedBefore(RestoreReport& report, const Error& error) {
  if (error.find<Stopped>()) return interrupted(report);
  const auto* nothing = error.find<NothingSelected>();
  report.Message = nothing ? "Nothing in this backup is at " + terminalText(nothing->path) + "." : error.message();
}

// Carries out a claimed request through the restore engine, into its
// chosen folder or back in place, and makes its report.
RestoreReport doWebRestore(const Client& client, const WebRestore& request) {
  RestoreReport report;
  if (request.SnapshotID.empty()) {
    report.Message = "The backup it was from no longer exists.";
    return report;
  }
  auto snapshot = client.snapshot(request.SnapshotID);
  if (!snapshot) {
    if (snapshot.error().find<Stopped>()) {
      interrupted(report);
    } else {
      report.Message = "Could not read the backup: " + snapshot.error().message();
    }
    return report;
  }
  ManifestReader manifest(client, *snapshot);
  // The chosen folder is cleaned, so that every place begins with it
  // exactly; one that depends on the current folder (the service's is the
  // system's) is refused.
  std::optional<std::string> target;
  if (request.TargetDir) {
    auto cleaned = isAbsolutePath(*request.TargetDir) ? absolutePath(*request.TargetDir)
                                                      : Result<std::string>(fail("not a full path"));
    if (!cleaned) {
      report.Message = "Cannot restore into " + quote(*request.TargetDir) + ": " + cleaned.error().message() + ".";
      return report;
    }
    target = *cleaned;
  }
  // A selected path under which the backup holds nothing (a typo, a path
  // written another way) is refused as a whole, as on the command line,
  // rather than reported as a restore of nothing.
  EachEntry entries = eachOf(manifest);
  if (auto checked = checkSelection(entries, request.Paths); !checked) {
    endedBefore(report, checked.error());
    return report;
  }
  RestoreEvents events;
  events.failed = [&report](const Entry& entry, const RestoreStep& step, RestoreStage, const std::string& why) {
    if (report.Errors.size() >= kMaxReportErrors) return;
    report.Errors.push_back((step.local.empty() ? entry.P : step.local) + ": " + why);
  };
  Placement placement =
      target ? Placement{Placement::Kind::chosenFolder, *target} : Placement{Placement::Kind::original, ""};
  // Back in place, the files go where their folders' permissions may keep
  // out even the service, as they kept out their backup.
  if (!target) useRestorePrivilege();
  auto foreign = fromAnotherSystem(manifest);
  if (!foreign) {
    endedBefore(report, foreign.error());
    return report;
  }
  auto run = runRestore(client, entries, {placement, request.Paths, request.Overwrite, false, *foreign}, events);
  if (!run) {
    endedBefore(report, run.error());
    return report;
  }
  report.Files = run->stats.Files;
  report.Bytes = run->stats.Bytes;
  report.Skipped = run->stats.Skipped;
  report.Failed = run->stats.Failed;
  report.OK = report.Failed == 0 || report.Files > 0;
  if (run->ended && run->ended->find<Stopped>()) {
    interrupted(report);
  } else if (run->ended) {
    report.OK = false;
    std::string why = run->ended->find<Unfetched>() ? "A chunk could not be fetched (" + run->ended->message() + ")"
                                                    : "The disk is full";
    report.Message = why + ": the restore stopped after " + std::to_string(report.Files) +
                     " file(s); those stay restored and nothing half-written is left.";
  } else if (report.Skipped > 0 && !request.Overwrite) {
    report.Message = std::to_string(report.Skipped) + " item(s) already existed and were left as they were.";
  }
  return report;
}

std::string countsOf(const RestoreReport& report) {
  return std::to_string(report.Files) + " files, " + std::to_string(report.Skipped) + " skipped, " +
         std::to_string(report.Failed) + " failed";
}

// What the event log hears of a restore that failed: its counts, the
// reason given to the website and the first problems.
void tellRestoreFailed(const WebRestore& request, const RestoreReport& report) {
  std::string text = "The restore " + request.ID + " requested on the website failed: " + countsOf(report);
  if (!report.Message.empty()) text += ". " + report.Message;
  logEvent(EventKind::error, EventId::webRestoreFailed, text + eventProblems(report.Errors));
}

// The log's line of a restore's end: a failed one says why, as its report
// to the server does.
std::string outcomeLine(const RestoreReport& report) {
  std::string counts = countsOf(report);
  if (report.Interrupted) return "restore interrupted: " + counts;
  if (report.OK) return "restore finished: " + counts;
  std::string why = !report.Message.empty() ? report.Message
                    : !report.Errors.empty() ? report.Errors.front()
                                             : "nothing was restored";
  return "restore failed: " + why + " (" + counts + ")";
}

}  // namespace

void runWebRestore(const Client& client, const WebRestore& offer) {
  auto config = loadConfig();
  if (config && config->NoWebRestore) {
    if (client.claimRestore(offer.ID)) {
      RestoreReport refusal;
      refusal.Message =
          "Restores from the website are turned off on this machine (ombrix-backup web-restore on turns them back "
          "on).";
      (void)client.finishRestore(offer.ID, refusal);
    }
    return;
  }
  auto claimed = client.claimRestore(offer.ID);
  if (!claimed) {
    const APIError* api = claimed.error().find<APIError>();
    if (api && (api->Status == 409 || api->Status == 410)) return;
    logLine("restore " + offer.ID + ": cannot start: " + claimed.error().message());
    logEvent(EventKind::error, EventId::webRestoreFailed,
             "The restore " + offer.ID + " requested on the website could not start: " + claimed.error().message());
    return;
  }
  const WebRestore& request = *claimed;
  KeepAwake awake;
  logLine("restoring " + std::to_string(request.Paths.size()) + " item(s) to " +
          (request.TargetDir ? *request.TargetDir : std::string("where the files were")));
  RestoreReport report = doWebRestore(client, request);
  logLine(outcomeLine(report));
  if (!report.OK && !report.Interrupted) tellRestoreFailed(request, report);
  if (auto s = client.forLastReport().finishRestore(request.ID, report); !s) {
    logLine("restore " + request.ID + ": cannot report the result: " + s.error().message());
  }
}

Status cmdWebRestore(const Args& args) {
  if (args.size() != 1 || (args[0] != "on" && args[0] != "off")) return fail("usage: ombrix-backup web-restore on|off");
  if (auto s = needAdmin(); !s) return s;
  auto config = loadConfig();
  if (!config) return fail(config.error());
  config->NoWebRestore = args[0] == "off";
  if (auto s = saveConfig(*config); !s) return s;
  printOut(config->NoWebRestore ? "Restores started on the website are now refused on this machine.\n"
                                : "Restores started on the website are allowed on this machine.\n");
  return {};
}

}  // namespace ombrix
