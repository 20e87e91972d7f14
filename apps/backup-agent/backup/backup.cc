#include "backup.h"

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

}  // namespace

Result<FinishedRun> finishRun(const Client& client, const Job& job, const Snapshot& started,
                              std::optional<FileIndex> oldIndex, const ReadPaths& paths,
                              Progress* progress) {
  Uploader uploader(client, progress);
  IndexWriter newIndex(job.ID);
  std::optional<ProgressObserver> observer;
  if (progress) {
    observer.emplace(*progress);
    if (oldIndex) expectAsLastRun(*progress, *oldIndex);
  }
  RereadPolicy reread{.pause = [&client] { return client.pause(kRereadPause); }};
  auto result = build(job, uploader, oldIndex ? &*oldIndex : nullptr, newIndex, paths,
                      observer ? &*observer : nullptr, reread);
  if (!result) return fail(result.error());
  addReadProblems(*result, paths.problems());
  oldIndex.reset();  // what the walk did not take out is of no more use
  if (auto s = uploader.flush(); !s) return fail(s.error());
  auto completed = client.completeSnapshot(started.ID, result->ManifestPieces, result->Errors, result->ErrCount,
                                           uploader.uploaded());
  if (!completed) return fail(completed.error());
  newIndex.commit();
  return FinishedRun{std::move(*completed), uploader.uploaded(), std::move(result->AlwaysChanging),
                     result->AlwaysChangingCount};
}

namespace {

// The walks of one started snapshot: with the index, and once more without
// it when the server reports chunks it no longer has. Both read the one
// snapshot set of the job's volumes, released when they are done.
Result<FinishedRun> walkAndComplete(const Client& client, const Job& job, const Snapshot& started, Progress* progress,
                                    SnapshotProvider& volumes) {
  std::vector<std::string> roots;
  for (auto& root : jobRoots(job)) {
    if (root) roots.push_back(std::move(*root));
  }
  ReadView view(volumes, roots, client.stop());
  auto run = finishRun(client, job, started, loadIndex(job.ID), view.paths(), progress);
  if (run) return run;
  auto* api = run.error().find<APIError>();
  if (!api || api->Missing.empty()) return run;
  logLine("backup " + quote(job.Name) + ": " + std::to_string(api->Missing.size()) +
          " chunk(s) are no longer on the server; reading all files again");
  return finishRun(client, job, started, std::nullopt, view.paths(), progress);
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
