// The user-facing commands and the pieces they share: the client made from
// config.json and the choice of a job from --job. Commands print for the
// user; their errors go back to the entry, which prints them.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api.h"
#include "config.h"
#include "output.h"

namespace ombrix {


struct ConfiguredClient {
  Client client;
  Config config;
};
// The machine's client from config.json, under `stop` when given.
Result<ConfiguredClient> clientFromConfig(const StopSignal* stop = nullptr);

// A failure of a call to the server as the user reads it: a refused token
// says so and how to connect the machine again; anything else is wrapped
// in `context` when one is given.
Error serverFailure(const Error& error, std::string_view context = "");
// The line a foreground command prints while it waits to try the server
// again.
std::string retryNotice(const std::string& server, const Error& cause, std::chrono::seconds wait, int attempt,
                        int attempts);

Result<Job> pickJob(const std::vector<Job>& jobs, const std::string& wanted);

// The account's job chosen by --job, or this machine's only job.
Result<JobListing> restoreJob(const Client& client, const std::string& wanted);

// The id of the one snapshot of `snapshots` whose id begins with `prefix`;
// none is "no snapshot", several an error that lists them.
Result<std::string> snapshotWithPrefix(const std::vector<Snapshot>& snapshots, const std::string& jobName,
                                       const std::string& prefix);

// What restore, files and verify start from: the client made from
// config.json (with `stop`, when given), the job chosen by --job and its
// snapshot chosen by --snapshot (an id, a unique beginning of one of at
// least 8 characters, or latest).
struct ChosenSnapshot {
  Client client;
  JobListing job;
  Snapshot snapshot;
};
Result<ChosenSnapshot> openSnapshot(const std::string& wanted, const std::string& snapshotID, const StopSignal* stop);

Status cmdEnroll(const Args& args);
Status cmdStatus(const Args& args);
Status cmdBackupNow(const Args& args);
Status cmdSnapshots(const Args& args);
Status cmdRestore(const Args& args);

}  // namespace ombrix
