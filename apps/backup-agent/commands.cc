#include "commands.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>

#include "access.h"
#include "backup.h"
#include "flags.h"
#include "limit.h"
#include "platform/allocator.h"
#include "platform/console.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/clock.h"
#include "restore.h"
#include "schedule.h"
#include "service.h"
#include "state.h"
#include "util/text.h"
#include "version.h"

namespace ombrix {

void printOut(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void printErr(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

const StopSignal& stopOnInterrupt(SecondInterrupt second) {
  // Never destroyed: the interrupt thread may still give the stop while
  // the program's statics are torn down at exit.
  static StopSignal* const stop = new StopSignal;
  static std::once_flag installed;
  std::call_once(installed, [second] {
    onInterrupt([second] {
      static std::atomic<int> interrupts{0};
      if (interrupts++ > 0 && second == SecondInterrupt::endsAtOnce) {
        printErr("error: interrupted\n");
        std::_Exit(1);
      }
      stop->request();
    });
  });
  return *stop;
}

Result<ConfiguredClient> clientFromConfig() {
  auto config = loadConfig();
  if (!config) return fail(config.error());
  return ConfiguredClient{Client(config->Server, config->Token), *config};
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

}  // namespace

Result<Job> pickJob(const std::vector<Job>& jobs, const std::string& wanted) {
  if (!wanted.empty()) {
    if (const Job* job = findJob(jobs, wanted)) return *job;
    return fail("no job " + quote(wanted) + " on this machine");
  }
  if (jobs.size() == 1) return jobs[0];
  if (jobs.empty()) return fail("no backup jobs for this machine yet: add one on the Backups page");
  std::vector<std::string> names;
  for (const Job& job : jobs) names.push_back(quote(job.Name));
  return fail("choose a job with --job (" + join(names, ", ") + ")");
}

Status cmdEnroll(const Args& args) {
  std::string code, server;
  bool force = false;
  FlagSet flags("enroll");
  flags.stringFlag("code", &code, "", "setup code from the Backups page");
  flags.stringFlag("server", &server, OMBRIX_DEFAULT_SERVER, "Ombrix address");
  flags.boolFlag("force", &force, false, "replace an existing setup of this machine");
  if (auto s = flags.parse(args, std::cerr); !s) return s;

  if (code.empty()) return fail("give the setup code: ombrix-backup enroll --code XXXX-XXXX-XXXX");
  if (auto s = needAdmin(); !s) return s;
  if (auto existing = loadConfig(); existing && !force) {
    return fail("this machine is already connected as " + quote(existing->Name) + "; add --force to replace that");
  }
  server = trimRight(server, '/');
  Client client(server, "");
  auto result = client.enroll(code, hostName(), kOSName);
  if (!result) return fail(result.error());
  Config config{server, result->DeviceID, result->Name, result->Token, false};
  if (auto s = saveConfig(config); !s) return s;
  if (auto s = secureHome(); !s) {
    printErr("warning: could not restrict access to " + homeDir() + ": " + s.error().message() + "\n");
  }
  printOut("This machine is now connected to Ombrix as " + quote(result->Name) + ".\n");
  printOut("Next: `ombrix-backup install` to run backups in the background, then choose what to back\n");
  printOut("up and when on the Backups page.\n");
  return {};
}

namespace {

void printJob(const Job& job, Time now) {
  jobState state = loadState(job.ID);
  printOut("\nJob " + quote(job.Name) + " (" + job.ID + ")" + (job.Enabled ? "" : "  [paused]") + "\n");
  printOut("  Backs up: " + join(job.Paths, ", ") + "\n");
  if (!job.Excludes.empty()) printOut("  Skips:    " + join(job.Excludes, ", ") + "\n");
  Time lastGood = lastGoodRun(job, state, now);
  printOut("  Last good backup: " + (lastGood.isZero() ? std::string("never") : formatLocalMinutes(lastGood)) + "\n");
  if (state.LastFailed) {
    printOut("  Last attempt FAILED at " + formatLocalMinutes(state.LastAttempt) + ": " + state.LastError + "\n");
  }
  if (!job.Enabled) return;
  Time firstSeen = state.FirstSeen.isZero() ? now : state.FirstSeen;
  Time next = nextRun(job.Schedule, lastGood, firstSeen, localOffsetSeconds);
  printOut("  Next backup: " + (next <= now ? std::string("due now") : formatLocalMinutes(next)) + "\n");
}

}  // namespace

// The machine's lines come before any contact with the server, so that they
// show even when it cannot be reached.
Status cmdStatus(const Args&) {
  auto configured = clientFromConfig();
  if (!configured) return fail(configured.error());
  const Config& config = configured->config;
  printOut("Machine:  " + config.Name + "\nServer:   " + config.Server + "\nVersion:  " + kVersion +
           "\nService:  " + serviceStatus() + "\n" + uploadLimitLine());
  auto agentConfig = configured->client.config();
  if (!agentConfig) return failWrap("cannot reach the server", agentConfig.error());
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
  FlagSet flags("backup-now");
  flags.stringFlag("job", &wanted, "", "job name or id");
  if (auto s = flags.parse(args, std::cerr); !s) return s;

  const StopSignal& stop = stopOnInterrupt();
  auto configured = clientFromConfig();
  if (!configured) return fail(configured.error());
  Client& client = configured->client;
  client.stop = &stop;
  auto agentConfig = client.config();
  if (!agentConfig) {
    if (agentConfig.error().find<Stopped>()) return fail("the backup was interrupted");
    return fail(agentConfig.error());
  }
  auto job = pickJob(agentConfig->Jobs, wanted);
  if (!job) return fail(job.error());
  auto snap = runJob(client, *job);
  if (!snap) return fail(snap.error());
  printOut("Done: " + snap->State + ", " + std::to_string(snap->FileCount) + " files, " + humanBytes(snap->TotalBytes) +
           ".\n");
  for (const std::string& problem : snap->Errors) printOut("  problem: " + problem + "\n");
  return {};
}

Result<JobListing> restoreJob(const Client& client, const std::string& wanted) {
  auto jobs = client.allJobs();
  if (!jobs) return fail(jobs.error());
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

std::string startedLocal(const Snapshot& snap) {
  auto t = parseRFC3339(snap.StartedAt);
  return formatLocalMinutes(t ? *t : Time{});
}

}  // namespace

Status cmdSnapshots(const Args& args) {
  std::string wanted;
  FlagSet flags("snapshots");
  flags.stringFlag("job", &wanted, "", "job name or id");
  if (auto s = flags.parse(args, std::cerr); !s) return s;
  auto configured = clientFromConfig();
  if (!configured) return fail(configured.error());
  auto job = restoreJob(configured->client, wanted);
  if (!job) return fail(job.error());
  auto list = configured->client.snapshots(job->ID);
  if (!list) return fail(list.error());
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
  std::string wanted, snapshotID, to, prefix;
  bool overwrite = false;
  FlagSet flags("restore");
  flags.stringFlag("job", &wanted, "", "job name or id");
  flags.stringFlag("snapshot", &snapshotID, "latest", "snapshot id, or latest");
  flags.stringFlag("to", &to, "", "folder to restore into (required)");
  flags.stringFlag("path", &prefix, "", "restore only this file or folder (as it was backed up)");
  flags.boolFlag("overwrite", &overwrite, false, "replace files that already exist");
  if (auto s = flags.parse(args, std::cerr); !s) return s;
  keepLargeBuffers();
  if (to.empty()) {
    return fail(
        "give a folder to restore into with --to (files are never restored over the originals unless you point --to "
        "at them and add --overwrite)");
  }
  const StopSignal& stop = stopOnInterrupt();
  auto configured = clientFromConfig();
  if (!configured) return fail(configured.error());
  Client& client = configured->client;
  client.stop = &stop;
  auto job = restoreJob(client, wanted);
  if (!job) return fail(job.error());
  if (snapshotID == "latest") {
    auto list = client.snapshots(job->ID);
    if (!list) return fail(list.error());
    if (list->empty()) return fail("job " + quote(job->Name) + " has no finished backups");
    snapshotID = (*list)[0].ID;
  }
  auto snap = client.snapshot(snapshotID);
  if (!snap) return fail(snap.error());
  auto target = absolutePath(to);
  if (!target) return fail(target.error());
  printOut("Restoring " + quote(job->Name) + " from " + startedLocal(*snap) + " into " + *target + "\n");
  RestoreOutput out{[](const std::string& line) { printOut(line); }, [](const std::string& line) { printErr(line); }};
  auto stats = restore(client, *snap, *target, prefix, overwrite, out);
  if (!stats) return fail(stats.error());
  printOut("Restored " + std::to_string(stats->Files) + " files (" + humanBytes(stats->Bytes) + "), " +
           std::to_string(stats->Dirs) + " folders, " + std::to_string(stats->Links) + " links; " +
           std::to_string(stats->Skipped) + " skipped, " + std::to_string(stats->Failed) + " failed.\n");
  if (stats->Failed > 0) return fail(std::to_string(stats->Failed) + " item(s) could not be restored");
  return {};
}

}  // namespace ombrix
