/*
 * Takes a release offer through download, trial run and swap, then judges the new program over its
 * first starts. maybeUpdate saves a pending record just before the swap, and its true return asks
 * the caller to end for a restart. From then on the running version is compared with that record:
 * a match means the program is on trial, to be confirmed by updateReachedServer or rolled back by
 * updateOnStart or updateCannotReachServer; a mismatch at the start means that the swap did not
 * last. The entry points share their state through update.json alone.
 */
#include "update.h"

#include "config.h"
#include "log.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "platform/power.h"
#include "platform/process.h"
#include "util/release.h"

namespace ombrix {
namespace {

constexpr int64_t kFirstWaitSec = 30 * 60;
constexpr int64_t kLongestWaitSec = 24 * 3600;
constexpr size_t kMaxErrorBytes = 500;

Time plusSeconds(Time t, int64_t sec) { return Time{t.sec + sec, t.nsec}; }

void readTime(JsonFields& f, const char* key, Time& out) {
  std::string text;
  f.get(key, text);
  // A text that does not parse leaves `out` alone, so a fresh state keeps its default Time.
  if (auto t = parseRFC3339(text)) out = *t;
}

}  // namespace

// The namespace must be spelled out: inside the class the bare name would find the member of that
// name. The same holds for tryRun below.
Result<std::string> UpdateSystem::defaultCurrentExe() { return ombrix::currentExe(); }

Status UpdateSystem::defaultTryRun(const std::string& path, const std::string& version) {
  return ombrix::tryRun(path, version);
}

void pendingUpdate::readFrom(JsonFields& f, pendingUpdate& p) {
  f.get("from", p.From);
  f.get("to", p.To);
  f.get("exe", p.Exe);
  readTime(f, "at", p.At);
  f.get("starts", p.Starts);
}

void updateState::readFrom(JsonFields& f, updateState& s) {
  f.getRecord("pending", s.Pending);
  f.get("failed_version", s.FailedVersion);
  f.get("failures", s.Failures);
  readTime(f, "next_try", s.NextTry);
  f.get("last_error", s.LastError);
}

// A negative count, which only a hand-edited file can hold, counts as none.
void updateState::failed(const std::string& version, Time now, const Error& error) {
  if (FailedVersion != version) {
    FailedVersion = version;
    Failures = 0;
  }
  int64_t prior = std::max<int64_t>(Failures, 0);
  Failures = prior + 1;
  // `prior` is the count before this failure: 0 gives 1800 seconds, 1 gives 3600, 5 gives 57600,
  // and 6 would give 115200 but is cut to 86400. Holding the shift at 6 keeps a huge count from
  // overflowing.
  NextTry = plusSeconds(now, std::min(kFirstWaitSec << std::min<int64_t>(prior, 6), kLongestWaitSec));
  LastError = std::string(error.message().substr(0, kMaxErrorBytes));
}

std::string updateStatePath() { return joinPath(homeDir(), "update.json"); }

updateState loadUpdateState() {
  updateState state;
  if (auto data = readFile(updateStatePath())) (void)decodeRecord(*data, state);
  return state;
}

std::string encodeUpdateState(const updateState& s) {
  OrderedJson j = OrderedJson::object();
  // The keys must match those in the two readFrom methods. An absent pending record, an empty text
  // or a zero count is left out, as a fresh state has the same value; next_try is written every
  // time.
  if (s.Pending) {
    OrderedJson p;
    p["from"] = s.Pending->From;
    p["to"] = s.Pending->To;
    p["exe"] = s.Pending->Exe;
    p["at"] = formatRFC3339(s.Pending->At);
    p["starts"] = s.Pending->Starts;
    j["pending"] = p;
  }
  if (!s.FailedVersion.empty()) j["failed_version"] = s.FailedVersion;
  if (s.Failures != 0) j["failures"] = s.Failures;
  j["next_try"] = formatRFC3339(s.NextTry);
  if (!s.LastError.empty()) j["last_error"] = s.LastError;
  return writeJson(j, {.indent = 2});
}

void saveUpdateState(const updateState& state) {
  std::string path = updateStatePath();
  if (auto s = writeFileAtomic(path, encodeUpdateState(state), 0600); !s) {
    logLine("update: cannot save " + path + ": " + s.error().message());
  }
}

namespace {

// Puts the previous program back; true when that worked and the program
// must be started again.
bool rollBackNow(updateState& state, Time now, const std::string& reason, const UpdateSystem& system) {
  // Copied because Pending is reset below, whatever the outcome, while the messages still need its
  // fields.
  pendingUpdate pending = *state.Pending;
  std::string path = pending.Exe;
  if (path.empty()) path = system.currentExe().value_or("");
  Status back = rollBack(path, system.files);
  state.Pending.reset();
  if (!back) {
    std::string text = pending.To + " " + reason + ", and going back to " + pending.From +
                       " failed: " + back.error().message();
    logLine("update: " + text);
    logEvent(EventKind::error, EventId::updateRolledBack, "Ombrix Backup " + text);
    state.failed(pending.To, now, Error(reason + "; rollback failed: " + back.error().message()));
    saveUpdateState(state);
    return false;
  }
  std::string text = "Ombrix Backup " + pending.To + " " + reason + "; went back to " + pending.From;
  logLine("update: " + text + " and restarting");
  logEvent(EventKind::warning, EventId::updateRolledBack, text);
  // Counted against the version just undone; otherwise the restored program could take the same
  // offer again at once.
  state.failed(pending.To, now, Error(reason));
  saveUpdateState(state);
  return true;
}

// Verifies, downloads, checks, tries, records and swaps in the offer.
Status applyUpdate(const Client& client, const AgentUpdate& offer, const std::string& exe, updateState& state,
                   Time now, const UpdateSystem& system) {
  if (auto s = verifyRelease(offer, system.asset, system.releaseKeys); !s) return s;
  std::string newPath = sidePath(exe, "new");
  auto digest = download(client, offer.URL, newPath, system.downloadClock);
  if (!digest) return failWrap("download", digest.error());
  // Nothing downloaded runs before its digest is the signed one.
  if (*digest != offer.SHA256) {
    (void)removeFile(newPath);
    return fail("the download is damaged or was changed (SHA-256 " + *digest + ", expected " + offer.SHA256 + ")");
  }
  if (auto s = system.tryRun(newPath, offer.Version); !s) {
    (void)removeFile(newPath);
    return s;
  }
  state.Pending = pendingUpdate{system.version, offer.Version, exe, now, 0};
  // Saved before the swap, so that the new program finds its record when it starts. If the process
  // ends between this save and the swap, the old program starts next, finds a record for another
  // version, and updateOnStart counts a failed attempt.
  saveUpdateState(state);
  if (auto s = swapIn(exe, newPath, system.files); !s) {
    (void)removeFile(newPath);
    return failWrap("cannot replace " + exe, s.error());
  }
  return {};
}

// Whether the running program is the one on trial.
bool onTrial(const updateState& state, const UpdateSystem& system) {
  return state.Pending && state.Pending->To == system.version;
}

}  // namespace

bool updateOnStart(Time now, const UpdateSystem& system) {
  updateState state = loadUpdateState();
  if (!state.Pending) return false;
  if (onTrial(state, system)) {
    int64_t starts = ++state.Pending->Starts;
    // With the limit at 3, starts 1 to 3 are saved and allowed, and the fourth rolls back,
    // reporting 3 starts. The count is saved before the program goes on, so a start that crashes
    // later still counts.
    if (starts > kMaxStartsOnTrial) {
      return rollBackNow(state, now, "started " + std::to_string(starts - 1) + " times without reaching the server",
                         system);
    }
    saveUpdateState(state);
    return false;
  }
  // The record names another version than the one running. That counts as a failed attempt, so the
  // same offer has to wait before it is taken again.
  std::string to = state.Pending->To;
  std::string text = "Ombrix Backup " + to + " did not take over; staying on " + system.version;
  logLine("update: " + text);
  logEvent(EventKind::warning, EventId::updateRolledBack, text);
  state.Pending.reset();
  state.failed(to, now, Error("the new version was rolled back"));
  saveUpdateState(state);
  return false;
}

void updateReachedServer(const UpdateSystem& system) {
  updateState state = loadUpdateState();
  if (!onTrial(state, system)) return;
  std::string text = "Ombrix Backup updated from " + state.Pending->From + " to " + state.Pending->To;
  logLine("update: " + text);
  logEvent(EventKind::information, EventId::updateApplied, text);
  // The empty state drops the pending record and the earlier failures with it.
  saveUpdateState(updateState{});
}

bool updateCannotReachServer(Time now, const UpdateSystem& system) {
  updateState state = loadUpdateState();
  if (!onTrial(state, system)) return false;
  // Exactly 15 minutes after the swap is still in time; anything later rolls back. The span runs
  // from the saved At, so a restart does not renew it.
  if (now <= plusSeconds(state.Pending->At, std::chrono::seconds(kConfirmWithin).count())) return false;
  return rollBackNow(state, now, "could not reach the server after the update", system);
}

bool maybeUpdate(const Client& client, const std::optional<AgentUpdate>& offer, Time now,
                 const UpdateSystem& system) {
  if (!offer || !newerVersion(offer->Version, system.version)) return false;
  updateState state = loadUpdateState();
  if (state.Pending) return false;
  // The wait and the limit of 5 failures bind only the version they were counted for; another
  // newer release is tried at once.
  if (state.FailedVersion == offer->Version && (state.Failures >= kMaxFailures || now < state.NextTry)) return false;
  auto exe = system.currentExe();
  // A failure to find the running program takes the same way as one of applyUpdate, so both are
  // counted and logged below.
  Status applied = exe ? Status{} : Status(fail(exe.error()));
  if (exe) {
    KeepAwake awake;
    logLine("update: Ombrix Backup " + offer->Version + " is available (this is " + system.version + "); updating");
    applied = applyUpdate(client, *offer, *exe, state, now, system);
  }
  if (applied) {
    logLine("update: installed Ombrix Backup " + offer->Version + " in place of " + system.version + " (kept as " +
            sidePath(*exe, "old") + "); restarting");
    return true;
  }
  // A stop ends a download early; it is no failure of the release.
  if (applied.error().find<Stopped>()) return false;
  // applyUpdate has already saved the record when it is the swap that fails; left there, the next
  // start would report an update that did not take over.
  state.Pending.reset();
  state.failed(offer->Version, now, applied.error());
  saveUpdateState(state);
  std::string text = "update to " + offer->Version + " failed: " + applied.error().message() + " (next try after " +
                     formatLocalMinutes(state.NextTry) + ")";
  logLine(text);
  logEvent(EventKind::warning, EventId::updateRefused, "Ombrix Backup's " + text);
  return false;
}

}  // namespace ombrix
