#include "commands.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>

#include "access.h"
#include "backup.h"
#include "flags.h"
#include "inspect.h"
#include "limit.h"
#include "log.h"
#include "patterns.h"
#include "platform/allocator.h"
#include "platform/console.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/proxy.h"
#include "platform/clock.h"
#include "restore.h"
#include "schedule.h"
#include "service.h"
#include "state.h"
#include "util/text.h"
#include "version.h"

namespace ombrix {

Result<ConfiguredClient> clientFromConfig(const StopSignal* stop) {
  auto config = loadConfig();
  if (!config) return fail(config.error());
  return ConfiguredClient{Client(config->Server, config->Token).withStop(stop), *config};
}

namespace {

// The first job whose id is `wanted` exactly or whose name is `wanted` in
// any letter case.
template <class T>
const T* findJob(const std::vector<T>& jobs, const std::string& wanted) {
  for (const T& job : jobs) {
    if (job.ID == wanted || equalFold(job.Name, wanted)) return &job;
  }
  return nullptr;
}

// The jobs' names in the server's order, quoted, joined by ", ".
std::string jobNames(const std::vector<Job>& jobs) {
  std::vector<std::string> names;
  for (const Job& job : jobs) names.push_back(quote(job.Name));
  return join(names, ", ");
}

}  // namespace

Error serverFailure(const Error& error, std::string_view context) {
  if (error.find<Stopped>()) return error;  // stopped by the user, not a server that cannot be reached
  if (auto* api = error.find<APIError>(); api && api->Status == 401) {
    return Error::wrap(
        "the server refused this machine's token (it was removed or its token revoked; connect it again with "
        "`ombrix-backup enroll --force --code XXXX-XXXX-XXXX`)",
        error);
  }
  return context.empty() ? error : Error::wrap(context, error);
}

std::string retryNotice(const std::string& server, const Error& cause, std::chrono::seconds wait, int attempt,
                        int attempts) {
  std::string notice = "cannot reach " + server + ": " + cause.message() + "; trying again in " +
                       std::to_string(wait.count()) + " s (attempt " + std::to_string(attempt) + " of " +
                       std::to_string(attempts) + ")\n";
  if (attempt != 2) return notice;
  // Each wait doubles the one before: all that are to come, this one included.
  int64_t waits = wait.count() * ((int64_t{1} << (attempts - attempt + 1)) - 1);
  return notice + "the server is tried for " + std::to_string(waits) + " s more at most; Ctrl+C stops\n";
}

namespace {

// The user waits in the foreground: each wait for the server says why.
void announceRetries(Client& client) {
  client.onRetry = [server = client.base()](const Error& cause, std::chrono::seconds wait, int attempt,
                                            int attempts) { printErr(retryNotice(server, cause, wait, attempt, attempts)); };
}

}  // namespace

Result<Job> pickJob(const std::vector<Job>& jobs, const std::string& wanted) {
  if (!wanted.empty()) {
    if (const Job* job = findJob(jobs, wanted)) return *job;
    std::string known = jobs.empty() ? "it has no backup jobs yet: add one on the Backups page" : "its jobs: " + jobNames(jobs);
    return fail("no job " + quote(wanted) + " on this machine (" + known + ")");
  }
  if (jobs.size() == 1) return jobs[0];
  if (jobs.empty()) return fail("no backup jobs for this machine yet: add one on the Backups page");
  return fail("choose a job with --job (" + jobNames(jobs) + ")");
}

Status cmdEnroll(const Args& args) {
  std::string code, server;
  bool force = false;
  FlagSet flags("enroll");
  flags.stringFlag("code", &code, "", "setup code from the Backups page");
  flags.stringFlag("server", &server, OMBRIX_DEFAULT_SERVER, "Ombrix address");
  flags.boolFlag("force", &force, false, "replace an existing setup of this machine");
  if (auto s = flags.parseAll(args, std::cerr); !s) return s;

  if (code.empty()) return fail("give the setup code: ombrix-backup enroll --code XXXX-XXXX-XXXX");
  if (auto s = needAdmin(); !s) return s;
  if (auto existing = loadConfig(); existing && !force) {
    return fail("this machine is already connected as " + quote(existing->Name) + "; add --force to replace that");
  }
  // Before the code is spent: the token must never be written into a
  // folder that others can read.
  if (auto s = secureHome(); !s) return s;
  server = trimRight(server, '/');
  Client client(server, "");
  auto result = client.enroll(code, hostName(), kOSName);
  if (!result) return fail(result.error());
  Config config{server, result->DeviceID, result->Name, result->Token, false};
  if (auto s = saveConfig(config); !s) return s;
  printOut("This machine is now connected to Ombrix as " + quote(result->Name) + ".\n");
  printOut("Next: `ombrix-backup install` to run backups in the background, then choose what to back\n");
  printOut("up and when on the Backups page.\n");
  return {};
}

namespace {

// Texts from the website, the server and file names, each shown as one line
// that nothing in it can turn into a command to the terminal.
std::string shownList(const std::vector<std::string>& texts, std::string_view separator) {
  std::vector<std::string> shown;
  for (const std::string& text : texts) shown.push_back(terminalText(text));
  return join(shown, separator);
}

void printJob(const Job& job, Time now) {
  jobState state = loadState(job.ID);
  printOut("\nJob " + quote(job.Name) + " (" + terminalText(job.ID) + ")" + (job.Enabled ? "" : "  [paused]") + "\n");
  printOut("  Backs up: " + shownList(job.Paths, ", ") + "\n");
  if (auto running = jobRunning(job.ID)) printOut("  Running now: " + *running + "\n");
  if (!job.Excludes.empty()) printOut("  Skips:    " + shownList(job.Excludes, ", ") + "\n");
  for (const std::string& pattern : job.Excludes) {
    std::string mistake = exclusionMistake(pattern);
    if (!mistake.empty()) printOut("  Exclusion " + quote(pattern) + " " + mistake + "\n");
  }
  Time lastGood = lastGoodRun(job, state, now);
  printOut("  Last good backup: " + (lastGood.isZero() ? std::string("never") : formatLocalMinutes(lastGood)) + "\n");
  if (state.LastProblemCount > 0) {
    bool more = state.LastProblemCount > static_cast<int64_t>(state.LastProblems.size());
    printOut("  That backup had " + std::to_string(state.LastProblemCount) +
             " problem(s): " + shownList(state.LastProblems, "; ") + (more ? "; ..." : "") + "\n");
  }
  if (state.AlwaysChangingCount > 0) {
    bool more = state.AlwaysChangingCount > static_cast<int64_t>(state.AlwaysChanging.size());
    printOut("  Changed every time it was read: " + std::to_string(state.AlwaysChangingCount) +
             " file(s): " + shownList(state.AlwaysChanging, "; ") + (more ? "; ..." : "") + "\n");
  }
  if (state.LastFailed) {
    printOut("  Last attempt FAILED at " + formatLocalMinutes(state.LastAttempt) + ": " +
             terminalText(state.LastError) + "\n");
  }
  if (!job.Enabled) return;
  Time next = nextScheduledRun(job, state, lastGood, now, localOffsetSeconds);
  printOut("  Next backup: " + (next <= now ? std::string("due now") : formatLocalMinutes(next)) + "\n");
}

}  // namespace

namespace {

// A status is asked by someone waiting at the screen: one try, a few
// seconds at most, then what this machine knows by itself.
constexpr std::chrono::seconds kQuickStatusTimeout{5};

Client quickAnswer(Client client) {
  client.attempts = 1;
  client.exchangeTimeout = kQuickStatusTimeout;
  return client;
}

// The jobs as the server last sent them, each with what its saved state
// knows, after a line that says why no fresher word is shown.
void printKnownJobs(const Error& failure) {
  auto known = loadKnownJobs();
  if (!known || known->jobs.empty()) return;
  printOut("\nThe server cannot be reached (" + failure.message() +
           "); the jobs as this machine last heard of them:\n");
  Time now = timeNow();
  for (const Job& job : known->jobs) printJob(job, now);
}

}  // namespace

// The machine's lines come before any contact with the server, so that they
// show even when it cannot be reached.
Status cmdStatus(const Args& args) {
  bool json = false;
  FlagSet flags("status");
  flags.boolFlag("json", &json, false, "print one JSON document");
  if (auto s = flags.parseAll(args, std::cerr); !s) return s;
  auto configured = clientFromConfig();
  if (!configured) return fail(configured.error());
  const Config& config = configured->config;
  if (json) {
    auto agentConfig = quickAnswer(configured->client).config();
    if (!agentConfig) return fail(serverFailure(agentConfig.error(), "cannot reach the server"));
    saveKnownJobs(*agentConfig);
    printOut(statusJson(config, serviceStatus(), agentConfig->Jobs, timeNow()));
    return {};
  }
  printOut("Machine:  " + config.Name + "\nServer:   " + config.Server + "\nVersion:  " + kVersion +
           "\nService:  " + serviceStatus() + "\nProxy:    " + proxyInUse(config.Server) + "\n" + uploadLimitLine());
  auto agentConfig = quickAnswer(configured->client).config();
  if (!agentConfig) {
    Error failure = serverFailure(agentConfig.error(), "cannot reach the server");
    printKnownJobs(failure);
    return fail(failure);
  }
  saveKnownJobs(*agentConfig);
  if (agentConfig->Jobs.empty()) {
    printOut("\nNo backup jobs yet: add one for this machine on the Backups page.\n");
    return {};
  }
  Time now = timeNow();
  for (const Job& job : agentConfig->Jobs) printJob(job, now);
  return {};
}

Status cmdBackupNow(const Args& args) {
  std::string wanted;
  bool dryRun = false, json = false;
  FlagSet flags("backup-now");
  flags.stringFlag("job", &wanted, "", "job name or id");
  flags.boolFlag("dry-run", &dryRun, false, "show what a backup would read and leave out, and do nothing");
  flags.boolFlag("json", &json, false, "print the backup made as one JSON document");
  if (auto s = flags.parseAll(args, std::cerr); !s) return s;
  if (dryRun && json) return fail("give either --dry-run or --json, not both");

  setLockHolder("backup-now");
  const StopSignal& stop = stopOnInterrupt();
  auto configured = clientFromConfig(&stop);
  if (!configured) return fail(configured.error());
  Client& client = configured->client;
  announceRetries(client);
  auto agentConfig = client.config();
  if (!agentConfig) {
    if (agentConfig.error().find<Stopped>()) return fail(backupInterrupted());
    return fail(serverFailure(agentConfig.error()));
  }
  auto job = pickJob(agentConfig->Jobs, wanted);
  if (!job) return fail(job.error());
  if (dryRun) return backupDryRun(*job, &stop);
  Progress progress;
  auto snap = [&] {
    auto limit = loadUploadLimit();
    ProgressLine line(progress, {"files", "uploaded", limit && *limit > 0 ? rateText(*limit) : ""});
    LogSink before = setLogSink([&line](std::string_view text) { line.err(text); });
    // Nothing outlives this process: what it could not save is told below.
    UnsavedNotice notice = setUnsavedNotice(UnsavedNotice::byTheCommand);
    auto ran = runJob(client, *job, timeNow(), &progress);
    setUnsavedNotice(notice);
    setLogSink(before);
    return ran;
  }();
  if (std::string warning = unsavedWarning(unsavedFiles(job->ID)); !warning.empty()) printErr(warning + "\n");
  if (!snap) return fail(serverFailure(snap.error()));
  // A partial backup exits 0 as a complete one does: its state tells them apart.
  if (json) return printOut(backupJson(*job, *snap)), Status{};
  printOut("Done: " + snap->State + ", " + std::to_string(snap->FileCount) + " files, " + humanBytes(snap->TotalBytes) +
           ".\n");
  for (const std::string& problem : snap->Errors) printOut("  problem: " + problem + "\n");
  return {};
}

Result<std::string> snapshotWithPrefix(const std::vector<Snapshot>& snapshots, const std::string& jobName,
                                       const std::string& prefix) {
  std::vector<std::string> matches;
  for (const Snapshot& snap : snapshots) {
    if (snap.ID.starts_with(prefix)) matches.push_back(snap.ID);
  }
  if (matches.empty()) return fail("no snapshot " + quote(prefix) + " of job " + quote(jobName));
  if (matches.size() > 1) {
    return fail("more than one snapshot of job " + quote(jobName) + " begins with " + quote(prefix) +
                " (give more of its id): " + join(matches, ", "));
  }
  return matches[0];
}

Result<JobListing> restoreJob(const Client& client, const std::string& wanted) {
  auto jobs = client.allJobs();
  if (!jobs) return fail(serverFailure(jobs.error()));
  if (jobs->empty()) {
    return fail("there are no backup jobs in this account yet (choose what to back up on the Backups page)");
  }
  if (!wanted.empty()) {
    if (const JobListing* job = findJob(*jobs, wanted)) return *job;
    return fail("no backup job " + quote(wanted) + " in this account");
  }
  const JobListing* mine = nullptr;
  int count = 0;
  for (const JobListing& job : *jobs) {
    if (job.ThisDevice) mine = &job, ++count;
  }
  if (count == 1) return *mine;
  std::vector<std::string> lines;
  for (const JobListing& job : *jobs) lines.push_back("  " + job.ID + "  " + quote(job.Name) + " on " + quote(job.Device));
  std::sort(lines.begin(), lines.end());
  return fail("choose a job with --job:\n" + join(lines, "\n"));
}

namespace {

bool notFound(const Error& error) {
  const APIError* api = error.find<APIError>();
  return api && api->Status == 404;
}

// The job's snapshot `id` (or, from kLeastSnapshotPrefix characters on, the
// one whose id begins so), or with "latest" its newest finished one, with
// the names of its manifest's pieces.
Result<Snapshot> chooseSnapshot(const Client& client, const JobListing& job, const std::string& id) {
  constexpr size_t kLeastSnapshotPrefix = 8;
  if (id != "latest") {
    auto snap = client.snapshot(id);
    if (snap || !notFound(snap.error())) return snap;
    if (id.size() < kLeastSnapshotPrefix) return fail("no snapshot " + quote(id) + " of job " + quote(job.Name));
    auto list = client.snapshots(job.ID);
    if (!list) return fail(list.error());
    auto full = snapshotWithPrefix(*list, job.Name, id);
    if (!full) return fail(full.error());
    return client.snapshot(*full);
  }
  auto list = client.snapshots(job.ID);
  if (!list) return fail(list.error());
  if (list->empty()) return fail("job " + quote(job.Name) + " has no finished backups");
  return client.snapshot((*list)[0].ID);
}

}  // namespace

Result<ChosenSnapshot> openSnapshot(const std::string& wanted, const std::string& snapshotID, const StopSignal* stop) {
  auto configured = clientFromConfig(stop);
  if (!configured) return fail(configured.error());
  Client& client = configured->client;
  announceRetries(client);
  auto job = restoreJob(client, wanted);
  if (!job) return fail(job.error());
  auto snap = chooseSnapshot(client, *job, snapshotID);
  if (!snap) return fail(snap.error());
  if (!snap->JobID.empty() && snap->JobID != job->ID) {
    return fail("snapshot " + quote(snapshotID) + " is not a backup of " + quote(job->Name) +
                " (name the job it belongs to with --job)");
  }
  return ChosenSnapshot{std::move(client), std::move(*job), std::move(*snap)};
}

namespace {

std::string startedLocal(const Snapshot& snap) {
  auto t = parseRFC3339(snap.StartedAt);
  return formatLocalMinutes(t ? *t : Time{});
}

}  // namespace

Status cmdSnapshots(const Args& args) {
  std::string wanted;
  bool json = false;
  FlagSet flags("snapshots");
  flags.stringFlag("job", &wanted, "", "job name or id");
  flags.boolFlag("json", &json, false, "print one JSON document");
  if (auto s = flags.parseAll(args, std::cerr); !s) return s;
  auto configured = clientFromConfig();
  if (!configured) return fail(configured.error());
  auto job = restoreJob(configured->client, wanted);
  if (!job) return fail(job.error());
  auto list = configured->client.snapshots(job->ID);
  if (!list) return fail(list.error());
  if (json) return printOut(snapshotsJson(*job, *list)), Status{};
  printOut("Backups of " + quote(job->Name) + " on " + quote(job->Device) + ":\n");
  for (const Snapshot& snap : *list) {
    char counts[64];
    std::snprintf(counts, sizeof counts, " %7lld files  ", static_cast<long long>(snap.FileCount));
    std::string state = snap.State;
    if (state.size() < 8) state.resize(8, ' ');
    printOut("  " + snap.ID + "  " + startedLocal(snap) + "  " + state + counts + humanBytes(snap.TotalBytes) + "\n");
  }
  if (list->empty()) printOut("  none yet\n");
  return {};
}

Status cmdRestore(const Args& args) {
  std::string wanted, snapshotID, to;
  std::vector<std::string> paths;
  bool overwrite = false, inPlace = false;
  FlagSet flags("restore");
  flags.stringFlag("job", &wanted, "", "job name or id");
  flags.stringFlag("snapshot", &snapshotID, "latest", "snapshot id, or latest");
  flags.stringFlag("to", &to, "", "folder to restore into (required)");
  flags.listFlag("path", &paths, "restore only this file or folder (as it was backed up; --path again for more)");
  flags.boolFlag("overwrite", &overwrite, false, "replace files that already exist");
  flags.boolFlag("in-place", &inPlace, false, "put the files back where they were backed up from, instead of --to");
  if (auto s = flags.parseAll(args, std::cerr, " (to restore only that file or folder, give it with --path)"); !s) {
    return s;
  }
  keepLargeBuffers();
  if (inPlace && !to.empty()) return fail("give either --to or --in-place, not both");
  if (to.empty() && !inPlace) {
    return fail(
        "give a folder to restore into with --to (files are never restored over the originals unless you point --to "
        "at them and add --overwrite)");
  }
  auto chosen = openSnapshot(wanted, snapshotID, &stopOnInterrupt());
  if (!chosen) return fail(chosen.error());
  const Client& client = chosen->client;
  const Snapshot& snap = chosen->snapshot;
  Placement placement{Placement::Kind::original, ""};
  if (!inPlace) {
    auto target = absolutePath(to);
    if (!target) return fail(target.error());
    placement = {Placement::Kind::intoFolder, *target};
  }
  printOut("Restoring " + quote(chosen->job.Name) + " from " + startedLocal(snap) +
           (inPlace ? " to where the files were\n" : " into " + placement.target + "\n"));
  Progress progress;
  std::string landed;
  auto stats = [&] {
    ProgressLine line(progress, {"files", "written"});
    RestoreOutput out{[&line](const std::string& text) { line.out(text); },
                      [&line](const std::string& text) { line.err(text); }, &progress,
                      [&landed](const std::string& folder) { landed = folder; }};
    return restore(client, snap, placement, selectionOf(paths), overwrite, out);
  }();
  if (!stats) return fail(stats.error());
  // Before the counts, which scripts read as the last line.
  if (!landed.empty()) printOut("Everything restored is under " + landed + "\n");
  printOut("Restored " + std::to_string(stats->Files) + " files (" + humanBytes(stats->Bytes) + "), " +
           std::to_string(stats->Dirs) + " folders, " + std::to_string(stats->Links) + " links; " +
           std::to_string(stats->Skipped) + " skipped, " + std::to_string(stats->Failed) + " failed.\n");
  if (stats->InPlace > 0) {
    printOut(std::to_string(stats->InPlace) +
             " file(s) already held the backup's content and were left as they were.\n");
  }
  if (stats->Failed > 0) return fail(std::to_string(stats->Failed) + " item(s) could not be restored");
  return {};
}

}  // namespace ombrix
