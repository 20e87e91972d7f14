// The JSON documents of `status --json`, `snapshots --json` and
// `backup-now --json`. Their
// field names are part of the program's interface (README.md lists them):
// fields may be added, never renamed.
#include "inspect.h"
#include "limit.h"
#include "platform/clock.h"
#include "schedule.h"
#include "util/json.h"
#include "version.h"

namespace ombrix {

namespace {

// A zero time stands for "none yet" and becomes null, so readers never see the year 1 as a date.
OrderedJson timeOrNull(Time t) { return t.isZero() ? OrderedJson() : OrderedJson(formatRFC3339Seconds(t)); }

// Builds one job's entry from its settings and its saved state. The last good run is worked out
// once and used both for the schedule and for last_good_backup, so the two agree.
OrderedJson jobJson(const Job& job, Time now) {
  jobState state = loadState(job.ID);
  Time lastGood = lastGoodRun(job, state, now);
  OrderedJson next;  // none for a paused job
  bool due = false;
  if (job.Enabled) {
    Time at = nextScheduledRun(job, state, lastGood, now, localOffsetSeconds);
    // A run whose time has come is reported as due now, not at its past time: scheduled for 10:00
    // and asked at 10:20, it gives next_backup 10:20 and due true. A paused job skips this and
    // keeps null and false.
    due = at <= now;
    next = formatRFC3339Seconds(due ? now : at);
  }
  return OrderedJson{{"id", job.ID},
                     {"name", job.Name},
                     {"enabled", job.Enabled},
                     {"paths", job.Paths},
                     {"excludes", job.Excludes},
                     {"last_good_backup", timeOrNull(lastGood)},
                     {"last_attempt", timeOrNull(state.LastAttempt)},
                     {"last_failed", state.LastFailed},
                     {"last_error", state.LastError},
                     {"next_backup", next},
                     {"due", due}};
}

// Bytes per second; null when uploads are not limited, also when the
// stored setting is ignored (status names why).
OrderedJson uploadLimitJson() {
  auto rate = loadUploadLimit();
  // A failed load and a stored rate of 0 both end as null here, so a number in this field is
  // always above zero.
  return rate && *rate > 0 ? OrderedJson(*rate) : OrderedJson();
}

}  // namespace

// web_restore is the reverse of the stored NoWebRestore. The jobs field starts as an explicit
// array, so a machine without jobs gives an empty list and not null.
std::string statusJson(const Config& config, const std::string& service, const std::vector<Job>& jobs, Time now) {
  OrderedJson doc{{"machine", config.Name},
                  {"server", config.Server},
                  {"version", kVersion},
                  {"service", service},
                  {"upload_limit", uploadLimitJson()},
                  {"web_restore", !config.NoWebRestore},
                  {"jobs", OrderedJson::array()}};
  for (const Job& job : jobs) doc["jobs"].push_back(jobJson(job, now));
  return writeJson(doc, {.indent = 2}) + "\n";
}

namespace {

// Shared by backupJson and snapshotsJson, so a field added here appears in both documents. The two
// times are passed on as the snapshot holds them, without timeOrNull.
OrderedJson snapshotJson(const Snapshot& snap) {
  return OrderedJson{{"id", snap.ID},
                     {"state", snap.State},
                     {"started_at", snap.StartedAt},
                     {"finished_at", snap.FinishedAt},
                     {"files", snap.FileCount},
                     {"bytes", snap.TotalBytes},
                     {"problems", snap.ErrorCount}};
}

}  // namespace

// Adds its two fields beside the snapshot's own at the top level, where snapshotsJson nests its
// snapshots in a list. "problems" stays the count and "problem_texts" carries the messages.
std::string backupJson(const Job& job, const Snapshot& snap) {
  OrderedJson doc = snapshotJson(snap);
  doc["problem_texts"] = snap.Errors;
  doc["job"] = OrderedJson{{"id", job.ID}, {"name", job.Name}};
  return writeJson(doc, {.indent = 2}) + "\n";
}

std::string snapshotsJson(const JobListing& job, const std::vector<Snapshot>& snapshots) {
  // Made an array up front so that a job without snapshots gives an empty list and not null.
  OrderedJson list = OrderedJson::array();
  for (const Snapshot& snap : snapshots) list.push_back(snapshotJson(snap));
  OrderedJson doc{{"job", OrderedJson{{"id", job.ID}, {"name", job.Name}, {"device", job.Device}}},
                  {"snapshots", std::move(list)}};
  return writeJson(doc, {.indent = 2}) + "\n";
}

}  // namespace ombrix
