#include "backup.h"

#include <algorithm>

#include "log.h"
#include "patterns.h"
#include "platform/power.h"
#include "readview.h"
#include "uploader.h"
#include "util/stop.h"
#include "util/text.h"
#include "walk.h"

namespace ombrix {

Error backupInterrupted() { return Error("the backup was interrupted", std::make_shared<Stopped>()); }

namespace {

// The pause before a file that changed while it was read is read again.
constexpr std::chrono::seconds kRereadPause{1};

// Tells the progress which file is in hand and when it is done; the bytes
// read are counted by the uploader, those of unchanged files here.
class ProgressObserver : public WalkObserver {
 public:
  explicit ProgressObserver(Progress& progress) : progress_(progress) {}
  void reading(const std::string& path) override { progress_.start(path); }
  void file(const std::string&, int64_t size, bool read) override {
    if (!read) progress_.advance(size);
    progress_.finish();
  }

 private:
  Progress& progress_;
};

// The files of the last run are the best guess of this one's.
void expectAsLastRun(Progress& progress, const FileIndex& index) {
  int64_t bytes = 0;
  index.forEach([&](std::string_view, const cached& record) { bytes += record.Size; });
  progress.expect(static_cast<int64_t>(index.size()), bytes, true);
}

// How the files were read comes first among the problems, so that the
// texts kept never lose it.
void addReadProblems(runResult& result, const std::vector<std::string>& problems) {
  result.Errors.insert(result.Errors.begin(), problems.begin(), problems.end());
  if (result.Errors.size() > kMaxProblemTexts) result.Errors.resize(kMaxProblemTexts);
  result.ErrCount += static_cast<int64_t>(problems.size());
}

// The file index of a run cut short: the files whose chunks the server
// has confirmed, whether read in this run or taken from the old index, so
// that the next attempt reads only what was not yet sent. Only the records
// of files read are held (those taken unchanged are still in the old
// index). A file whose old record is written though it was read again has
// changed since that record, and is read again next time. The completion
// still checks every chunk named: a server that lost some gets the one
// full read.
class Checkpoint {
 public:
  Checkpoint(const std::string& jobID, const Uploader& uploader, const FileIndex* oldIndex, CheckpointClock clock)
      : jobID_(jobID), uploader_(uploader), old_(oldIndex), clock_(std::move(clock)), last_(clock_()) {}

  // A record given to the new index; saves the checkpoint when it is due.
  void added(std::string_view path, const cached& record) {
    if (!old_ || old_->findEverHeld(path) != record) read_.insert(path, record);
    if (clock_() - last_ < kCheckpointInterval) return;
    save();
    last_ = clock_();
  }

  void save() const {
    IndexWriter writer(jobID_, ".checkpoint.tmp");
    read_.forEach([&](std::string_view path, const cached& record) {
      if (confirmed(record)) writer.add(path, record);
    });
    if (old_) {
      old_->forEachEverHeld([&](std::string_view path, const cached& record) {
        auto read = read_.find(path);
        if (!read || !confirmed(*read)) writer.add(path, record);
      });
    }
    writer.commit();
  }

 private:
  bool confirmed(const cached& record) const {
    if (!record.Chunks) return true;
    return std::none_of(record.Chunks->begin(), record.Chunks->end(),
                        [&](const std::string& name) { return uploader_.pending(name); });
  }

  std::string jobID_;
  const Uploader& uploader_;
  const FileIndex* old_;
  CheckpointClock clock_;
  std::chrono::steady_clock::time_point last_;
  FileIndex read_;
};

}  // namespace

Result<FinishedRun> finishRun(const Client& client, const Job& job, const JobRoots& roots, const Snapshot& started,
                              std::optional<FileIndex> oldIndex, const ReadPaths& paths,
                              Progress* progress, const CheckpointClock& clock) {
  Uploader uploader(client, progress);
  IndexWriter newIndex(job.ID);
  std::optional<ProgressObserver> observer;
  if (progress) {
    observer.emplace(*progress);
    if (oldIndex) expectAsLastRun(*progress, *oldIndex);
  }
  RereadPolicy reread{.pause = [&client] { return client.pause(kRereadPause); }};
  Checkpoint checkpoint(job.ID, uploader, oldIndex ? &*oldIndex : nullptr, clock);
  newIndex.onAdd = [&](std::string_view path, const cached& record) { checkpoint.added(path, record); };
  auto result = build(job, roots, uploader, oldIndex ? &*oldIndex : nullptr, newIndex, paths,
                      observer ? &*observer : nullptr, reread);
  Status sent = result ? uploader.flush() : Status(fail(result.error()));
  if (!sent && sent.error().find<Stopped>()) {
    (void)uploader.settle();  // what is under way ends, confirmed or not
    checkpoint.save();
  }
  if (!sent) return fail(sent.error());
  addReadProblems(*result, paths.problems());
  oldIndex.reset();
  auto completed = client.completeSnapshot(started.ID, result->ManifestPieces, result->Errors, result->ErrCount,
                                           uploader.uploaded());
  if (!completed) return fail(completed.error());
  newIndex.commit();
  return FinishedRun{std::move(*completed), uploader.uploaded(), std::move(result->AlwaysChanging),
                     result->AlwaysChangingCount};
}

namespace {

// The walks of one started snapshot: with the index, and once more without
// it when the server reports chunks it no longer has. Both walk the roots
// that the one snapshot set of the job's volumes was made for, and read
// through that set, released when they are done.
Result<FinishedRun> walkAndComplete(const Client& client, const Job& job, const Snapshot& started, Progress* progress,
                                    SnapshotProvider& volumes) {
  JobRoots roots = jobRoots(job);
  std::vector<std::string> resolved;
  for (const auto& root : roots) {
    if (root) resolved.push_back(*root);
  }
  ReadView view(volumes, resolved, client.stop());
  auto run = finishRun(client, job, roots, started, loadIndex(job.ID), view.paths(), progress);
  if (run) return run;
  auto* api = run.error().find<APIError>();
  if (!api || api->Missing.empty()) return run;
  logLine("backup " + quote(job.Name) + ": " + std::to_string(api->Missing.size()) +
          " chunk(s) are no longer on the server; reading all files again");
  return finishRun(client, job, roots, started, std::nullopt, view.paths(), progress);
}

}  // namespace

Result<Snapshot> runJob(const Client& client, const Job& job, Time startedAt, Progress* progress,
                        SnapshotProvider& volumes) {
  KeepAwake awake;
  auto release = lockJob(job.ID);
  if (!release) return fail(release.error());
  struct Unlock {
    std::function<void()> release;
    ~Unlock() { release(); }
  } unlock{*release};

  jobState state = loadState(job.ID);
  state.LastAttempt = startedAt;
  if (!job.RunRequestedAt.empty()) state.LastRequest = job.RunRequestedAt;
  saveState(job.ID, state);

  auto startedRun = client.startSnapshot(job.ID);
  if (!startedRun) {
    const Error& cause = startedRun.error();
    // Recorded like any failed run, so that the next try waits its turn
    // instead of asking again at every poll.
    Error error = cause.find<Stopped>() ? backupInterrupted() : Error::wrap("could not start the backup", cause);
    state.LastFailed = true;
    state.LastError = error.message();
    saveState(job.ID, state);
    return fail(error);
  }
  const Snapshot& started = *startedRun;
  logLine("backup " + quote(job.Name) + " started (snapshot " + started.ID + ")");
  for (const std::string& pattern : job.Excludes) {
    std::string mistake = exclusionMistake(pattern);
    if (!mistake.empty()) logLine("backup " + quote(job.Name) + ": exclusion " + quote(pattern) + " " + mistake);
  }

  auto run = walkAndComplete(client, job, started, progress, volumes);
  if (!run) {
    Error error = run.error().find<Stopped>() ? backupInterrupted() : run.error();
    const std::string& text = error.message();
    (void)client.forLastReport().failSnapshot(started.ID, text);
    state.LastFailed = true;
    state.LastError = text;
    saveState(job.ID, state);
    return fail(error);
  }
  state.LastRun = state.LastAttempt;
  state.LastFailed = false;
  state.LastError.clear();
  const Snapshot& snap = run->snapshot;
  keepProblems(state, snap.ErrorCount, snap.Errors);
  state.AlwaysChanging = run->alwaysChanging;
  state.AlwaysChangingCount = run->alwaysChangingCount;
  saveState(job.ID, state);
  logLine("backup " + quote(job.Name) + " finished: " + snap.State + ", " + std::to_string(snap.FileCount) +
          " files, " + humanBytes(snap.TotalBytes) + ", " + humanBytes(run->uploaded) + " uploaded, " +
          std::to_string(snap.ErrorCount) + " problem(s)");
  return snap;
}

}  // namespace ombrix
