// The self-update's decisions: when to take a release offer, carrying it out
// (verify, download, check the digest, try it, record it, swap), and
// watching the new program after the swap: it is confirmed when it reaches
// the server, and the previous program is put back when it does not within
// 15 minutes of the swap or keeps starting without reaching it. Failed
// attempts are counted per version with a growing wait; five make a version
// be skipped. Everything lives in update.json in the home folder, read
// afresh at every call: the daemon loop's thread is the only reader and
// writer.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "api.h"
#include "release.h"
#include "swap.h"
#include "util/json.h"
#include "util/timefmt.h"
#include "version.h"

namespace ombrix {

// What the self-update takes from the program and the system; tests replace
// pieces.
struct UpdateSystem {
  std::string version = kVersion;
  std::string releaseKeys = kReleaseKeys;
  std::string asset = thisReleaseAsset();
  std::function<Result<std::string>()> currentExe = defaultCurrentExe;
  std::function<Status(const std::string& path, const std::string& version)> tryRun = defaultTryRun;
  SteadyClock downloadClock = std::chrono::steady_clock::now;
  SwapFiles files;

  static Result<std::string> defaultCurrentExe();
  static Status defaultTryRun(const std::string& path, const std::string& version);
};

// The update that was swapped in and is not confirmed yet.
struct pendingUpdate {
  std::string From, To;
  std::string Exe;  // the program file that was replaced: the one to roll back
  Time At;          // when the swap was made, by the clock of the program that made it
  int64_t Starts = 0;
  static void readFrom(JsonFields& f, pendingUpdate& p);
};

// The whole of update.json.
struct updateState {
  std::optional<pendingUpdate> Pending;
  std::string FailedVersion;  // the version whose failed attempts are counted
  int64_t Failures = 0;
  Time NextTry;
  std::string LastError;  // at most 500 bytes

  // Records one failed attempt at `version` and the wait before the next:
  // 30 minutes, doubling, at most 24 hours. Does not save.
  void failed(const std::string& version, Time now, const Error& error);
  static void readFrom(JsonFields& f, updateState& s);
};

inline constexpr int kMaxFailures = 5;
inline constexpr int kMaxStartsOnTrial = 3;
inline constexpr std::chrono::minutes kConfirmWithin{15};

std::string updateStatePath();
// The state in update.json; the empty state when the file cannot be read,
// what could be decoded of a damaged one.
updateState loadUpdateState();
// The exact bytes of update.json.
std::string encodeUpdateState(const updateState& state);
// Writes update.json; a failure is logged, not returned.
void saveUpdateState(const updateState& state);

// Once before the loop's first pass; true: end now for a restart.
bool updateOnStart(Time now, const UpdateSystem& system = {});
// After every fetch of the agent configuration that succeeded.
void updateReachedServer(const UpdateSystem& system = {});
// After every failed fetch other than a refused token; true: end now.
bool updateCannotReachServer(Time now, const UpdateSystem& system = {});
// After each pass's jobs, with its release offer; true: end now.
bool maybeUpdate(const Client& client, const std::optional<AgentUpdate>& offer, Time now,
                 const UpdateSystem& system = {});

}  // namespace ombrix
