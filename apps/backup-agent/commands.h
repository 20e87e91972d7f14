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

namespace ombrix {

using Args = std::vector<std::string>;

// Standard output and standard error, each text written whole. While a
// status line is drawn (`ProgressLine`) both go through it, from any
// thread, so that nothing printed meanwhile lands on the line.
void printOut(std::string_view text);
void printErr(std::string_view text);
// The streams themselves, for what printOut and printErr go through.
void writeOut(std::string_view text);
void writeErr(std::string_view text);

// What printOut and printErr hand their texts to instead of the streams
// while it is set. It is called under a lock that keeps it from being
// replaced meanwhile: it must not call printOut or printErr itself.
class PrintRoute {
 public:
  virtual void out(std::string_view text) = 0;
  virtual void err(std::string_view text) = 0;

 protected:
  ~PrintRoute() = default;
};
// Sets the route (nullptr: the streams) and gives the one set before; once
// it returns, the route before is no longer called.
PrintRoute* routePrints(PrintRoute* route);

struct ConfiguredClient {
  Client client;
  Config config;
};
Result<ConfiguredClient> clientFromConfig();

// What a second interrupt does: end a command at once (the user insists),
// or nothing (the loop of `run`, which stops within seconds anyway and must
// not be cut off by a service manager that repeats its signal).
enum class SecondInterrupt { endsAtOnce, ignored };

// The stop given by the first interrupt (Ctrl+C, SIGTERM, the console's
// close events). The first call installs the handler, before the command
// starts any thread.
const StopSignal& stopOnInterrupt(SecondInterrupt second = SecondInterrupt::endsAtOnce);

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

// The job's snapshot `id`, or with "latest" its newest finished one, with
// the names of its manifest's pieces.
Result<Snapshot> chooseSnapshot(const Client& client, const JobListing& job, const std::string& id);

// What restore, files and verify start from: the client made from
// config.json (with `stop`, when given), the job chosen by --job and its
// snapshot chosen by --snapshot.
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
