/*
 * Carries out restores requested on the website and holds the command that allows or refuses them.
 * runWebRestore claims an offer, hands the request that the claim returned to doWebRestore, and
 * sends back the report. doWebRestore goes over the manifest's entries twice: stepFor first
 * decides what becomes of each entry, then a loop carries the steps out in the same order, so that
 * the chunks to fetch are known before the first file is written. One FolderChain serves the
 * planning, the writing and the setting of folder times at the end.
 */
#include "webrestore.h"

#include <unordered_map>

#include "access.h"
#include "config.h"
#include "fetchahead.h"
#include "log.h"
#include "platform/fs.h"
#include "restore.h"
#include "util/stop.h"
#include "util/text.h"

namespace ombrix {

// Walks from slash to slash and keeps what lies between if it is not empty, so leading, doubled
// and trailing slashes leave no piece: "//a/b//c/" gives a, b, c. When no slash is left, the
// search result is capped at p.size(), which puts start one past the end and stops the loop.
std::vector<std::string> manifestPieces(const std::string& p) {
  std::vector<std::string> pieces;
  for (size_t start = 0; start <= p.size();) {
    size_t slash = std::min(p.find('/', start), p.size());
    if (slash > start) pieces.push_back(p.substr(start, slash - start));
    start = slash + 1;
  }
  return pieces;
}

// The first match in list order wins, not the longest. With a chosen folder this decides where the
// entry lands: for /srv/docs/x, a list that begins with /srv gives srv/docs/x below the folder,
// one that begins with /srv/docs gives docs/x.
std::optional<std::string> selectedFor(const std::string& p, const std::vector<std::string>& paths) {
  for (const std::string& selected : paths) {
    if (underPrefix(p, selected)) return selected;
  }
  return std::nullopt;
}

Result<std::string> originalPath(const std::string& p) {
  std::vector<std::string> pieces = manifestPieces(p);
  if (pieces.empty()) return fail("empty path");
  for (const std::string& piece : pieces) {
    // "." and ".." are refused rather than resolved, and the check comes before the path is mapped
    // to this platform. A NUL is refused because a system call that takes a C string would end the
    // name there.
    if (piece == "." || piece == ".." || piece.find('\0') != std::string::npos) {
      return fail("refusing unsafe path " + quote(p));
    }
  }
  auto place = originalPlace(p, pieces);
  if (!place) return place;
  // Below the drive, names the platform would take for something else (an
  // alternate data stream, a device) are refused as localPath refuses them.
  for (size_t i = 1; i < pieces.size(); ++i) {
    if (nameIsReserved(pieces[i])) return fail("cannot create " + quote(p) + " on Windows");
  }
  return place;
}

// Drops all but the last of the selection's pieces from the front of p: with /srv/docs selected (n
// = 2), /srv/docs/tax/a.pdf keeps its pieces from index 1, docs/tax/a.pdf. Only the number of
// pieces is compared here, so the caller must pass a selection that p lies under, as selectedFor
// returns it.
Result<std::string> folderPath(const std::string& target, const std::string& selected, const std::string& p) {
  // The selection is the website's, which may write a Windows path with
  // backslashes; p is the manifest's.
  size_t n = manifestPieces(manifestForm(selected)).size();
  std::vector<std::string> pieces = manifestPieces(p);
  // An empty selection covers everything but has no last piece, and n - 1 would wrap around for
  // it. The second test keeps begin() + (n - 1) inside the vector.
  if (n == 0 || pieces.size() < n) return fail(quote(p) + " is outside the selection");
  return localPath(target, join(std::vector<std::string>(pieces.begin() + (n - 1), pieces.end()), "/"));
}

namespace {

// Where an entry lands, and the folder from which no link may be passed.
struct Place {
  std::string root, local;
};

// `target` is the chosen folder, absolute and cleaned, or nothing for the
// original places.
Result<Place> placeOf(const std::optional<std::string>& target, const std::string& selected, const std::string& p) {
  if (target) {
    auto local = folderPath(*target, selected, p);
    if (!local) return fail(local.error());
    return Place{*target, *local};
  }
  auto local = originalPath(p);
  if (!local) return fail(local.error());
  return Place{rootOf(*local), *local};
}

using Kind = RestoreStep::Kind;

// `places` records which entry took each place: a second one that lands
// there (two selected items of the same name, names that differ only where
// this system cannot tell them apart) fails instead of replacing the first.
RestoreStep stepFor(FolderChain& folders, const Entry& entry, const WebRestore& request,
                    const std::optional<std::string>& target, std::unordered_map<std::string, std::string>& places) {
  auto selected = selectedFor(entry.P, request.Paths);
  if (!selected) return {};
  // The root folder of a whole-drive backup is there already.
  if (!target && entry.T == "d" && manifestPieces(entry.P).empty()) return {};
  auto place = placeOf(target, *selected, entry.P);
  if (!place) return {Kind::fail, "", "", entry.P + ": " + place.error().message()};
  // The place is claimed before the entry's type is looked at, so a link or a file that ends up
  // skipped holds it too. emplace leaves an existing record as it is, so taken->second names the
  // entry that came first.
  auto [taken, isNew] = places.emplace(placeKey(place->local), entry.P);
  if (!isNew) {
    return {Kind::fail, "", "",
            place->local + ": " + quote(entry.P) + " lands on the same place as " + quote(taken->second)};
  }
  if (entry.T == "d") return {Kind::folder, place->root, place->local, ""};
  if (entry.T == "l") return {Kind::skip, "", "", ""};
  // Looked up while planning, so that a file already there is a skip step by the time
  // chunksToFetch sees the steps. Folders never get this far: they have a folder step whether or
  // not they exist.
  if (!request.Overwrite) {
    auto taken = placeTaken(folders, place->root, place->local);
    if (!taken) return {Kind::fail, "", "", place->local + ": " + taken.error().message()};
    if (*taken) return {Kind::skip, "", "", ""};
  }
  return {Kind::file, place->root, place->local, ""};
}

// Marks the report of a restore that the stop ended.
void interrupted(RestoreReport& report) {
  // Must run once Files is final, because the message quotes it, and after OK was worked out,
  // because it replaces it: an interrupted restore is not OK even if files were restored.
  report.Interrupted = true;
  report.OK = false;
  report.Message =
      "The restore was interrupted before it finished; " + std::to_string(report.Files) + " file(s) were restored.";
}

}  // namespace

RestoreReport doWebRestore(const Client& client, const WebRestore& request) {
  RestoreReport report;
  if (request.SnapshotID.empty()) {
    report.Message = "The backup it was from no longer exists.";
    return report;
  }
  auto snapshot = client.snapshot(request.SnapshotID);
  if (!snapshot) {
    // A stop during the request arrives as an error holding Stopped; it is reported as an
    // interruption, not as an unreadable backup.
    if (snapshot.error().find<Stopped>()) {
      interrupted(report);
    } else {
      report.Message = "Could not read the backup: " + snapshot.error().message();
    }
    return report;
  }
  auto entries = manifestEntries(client, *snapshot);
  if (!entries) {
    if (entries.error().find<Stopped>()) {
      interrupted(report);
    } else {
      report.Message = entries.error().message();
    }
    return report;
  }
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
  // Failed counts every problem, while the texts end at kMaxReportErrors: 60 failures give a count
  // of 60 and 50 texts.
  auto failed = [&report](const std::string& problem) {
    ++report.Failed;
    if (report.Errors.size() < kMaxReportErrors) report.Errors.push_back(problem);
  };
  std::vector<RestoreStep> steps;
  std::unordered_map<std::string, std::string> places;
  FolderChain folders;
  // One step is pushed for each entry, also for those outside the selection, because the loop
  // below pairs steps[i] with (*entries)[i].
  for (const Entry& entry : *entries) steps.push_back(stepFor(folders, entry, request, target, places));
  FetchAhead chunks(client, chunksToFetch(*entries, steps));
  std::vector<std::pair<std::string, std::vector<dirTime>>> folderTimes;  // per root, in order
  bool stopped = false, diskFilled = false;
  // Numbers the file steps in order. It advances at each one, including those that then fail or
  // are skipped.
  size_t files = 0;
  for (size_t i = 0; i < steps.size(); ++i) {
    if (client.stopRequested()) {
      stopped = true;
      break;
    }
    const RestoreStep& step = steps[i];
    const Entry& entry = (*entries)[i];
    if (step.kind == Kind::fail) {
      failed(step.problem);
    } else if (step.kind == Kind::skip) {
      ++report.Skipped;
    } else if (step.kind == Kind::folder) {
      if (auto s = restoreFolder(folders, step.root, step.local); !s) {
        failed(step.local + ": " + s.error().message());
        // The problem is counted first; then a full disk ends the loop, and the entries after it
        // are neither tried nor counted. Any other error costs only this item.
        if ((diskFilled = diskFull(s.error()))) break;
        continue;
      }
      if (folderTimes.empty() || folderTimes.back().first != step.root) folderTimes.push_back({step.root, {}});
      folderTimes.back().second.push_back({step.local, entry.M});
    } else if (step.kind == Kind::file) {
      auto restored = restoreFileStep(chunks, files++, folders, step, entry, request.Overwrite);
      if (!restored) {
        if (restored.error().find<Stopped>()) {
          stopped = true;
          break;
        }
        failed(step.local + ": " + restored.error().message());
        if ((diskFilled = diskFull(restored.error()))) break;
        continue;
      }
      if (!*restored) {
        ++report.Skipped;
        continue;
      }
      ++report.Files;
      report.Bytes += entry.S;
    }
  }
  // Creating files in a folder changes its modification time, so the manifest's times are set only
  // now. This also runs after a stop or a full disk, for the folders restored until then.
  for (const auto& [root, times] : folderTimes) applyFolderTimes(folders, root, times);
  // A partial success is OK: 3 files restored with 2 failures is, no file with 1 failure is not. A
  // stop overrides this below.
  report.OK = report.Failed == 0 || report.Files > 0;
  if (stopped) {
    interrupted(report);
  } else if (diskFilled) {
    report.Message = "The disk is full: the restore stopped after " + std::to_string(report.Files) +
                     " file(s); those stay restored and nothing half-written is left.";
  } else if (report.Skipped > 0 && !request.Overwrite) {
    report.Message = std::to_string(report.Skipped) + " item(s) already existed and were left as they were.";
  }
  return report;
}

void runWebRestore(const Client& client, const WebRestore& offer) {
  const std::string claimPath = "/api/v1/backup/agent/restores/" + offer.ID + "/start";
  auto config = loadConfig();
  if (config && config->NoWebRestore) {
    // The request is claimed even to refuse it, and the refusal is sent only if the claim
    // succeeded.
    if (client.postJSON(claimPath, Json::object())) {
      RestoreReport refusal;
      refusal.Message =
          "Restores from the website are turned off on this machine (ombrix-backup web-restore on turns them back "
          "on).";
      (void)client.finishRestore(offer.ID, refusal);
    }
    return;
  }
  WebRestore request;
  // The claim's answer fills in the request; of the offer only the ID is used.
  if (auto s = client.postJSON(claimPath, Json::object(), &request); !s) {
    const APIError* api = s.error().find<APIError>();
    // 409 (Conflict) and 410 (Gone) end this without a log line, other failures with one. No
    // report is sent either way.
    if (api && (api->Status == 409 || api->Status == 410)) return;
    logLine("restore " + offer.ID + ": cannot start: " + s.error().message());
    return;
  }
  logLine("restoring " + std::to_string(request.Paths.size()) + " item(s) to " +
          (request.TargetDir ? *request.TargetDir : std::string("where the files were")));
  RestoreReport report = doWebRestore(client, request);
  logLine((report.Interrupted ? "restore interrupted: " : "restore finished: ") + std::to_string(report.Files) +
          " files, " + std::to_string(report.Skipped) + " skipped, " + std::to_string(report.Failed) + " failed");
  if (auto s = client.forLastReport().finishRestore(request.ID, report); !s) {
    logLine("restore " + request.ID + ": cannot report the result: " + s.error().message());
  }
}

Status cmdWebRestore(const Args& args) {
  if (args.size() != 1 || (args[0] != "on" && args[0] != "off")) return fail("usage: ombrix-backup web-restore on|off");
  if (auto s = needAdmin(); !s) return s;
  auto config = loadConfig();
  if (!config) return fail(config.error());
  // The stored flag is the negative one, so "off" sets it. Changing one field of the loaded config
  // keeps the other settings when it is saved, and runWebRestore calls loadConfig for each offer.
  config->NoWebRestore = args[0] == "off";
  if (auto s = saveConfig(*config); !s) return s;
  printOut(config->NoWebRestore ? "Restores started on the website are now refused on this machine.\n"
                                : "Restores started on the website are allowed on this machine.\n");
  return {};
}

}  // namespace ombrix
