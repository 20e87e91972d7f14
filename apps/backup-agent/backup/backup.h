// One complete backup of one job: the job lock, the attempt in the job
// state, the snapshot on the server, the walk with its uploads, the
// manifest in 4 MiB pieces, the completion (with one more full walk when
// the server reports chunks it lost), the index saved as a checkpoint
// during the run, the failure report, and the log.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "api.h"
#include "platform/clock.h"
#include "platform/snapshot.h"
#include "progress.h"
#include "state.h"
#include "walk.h"

namespace ombrix {

// "the backup was interrupted", with the stop's Stopped detail: the one
// text of a backup ended by the stop, wherever it is found.
Error backupInterrupted();

// `startedAt` is the attempt's time as the job state records it (the
// daemon passes its own clock's time). `progress`, when given, counts the
// files and bytes done and uploaded. The files are read from one snapshot
// set of `volumes`, made once the server has started the snapshot and
// released at the end of the run, or live when none can be made.
Result<Snapshot> runJob(const Client& client, const Job& job, Time startedAt = timeNow(), Progress* progress = nullptr,
                        SnapshotProvider& volumes = systemSnapshots());

struct FinishedRun {
  Snapshot snapshot;
  int64_t uploaded = 0;
  std::vector<std::string> alwaysChanging;  // the first few files that changed every time they were read
  int64_t alwaysChangingCount = 0;
};

// How often a run saves the file index while it goes on.
inline constexpr std::chrono::minutes kCheckpointInterval{5};
using CheckpointClock = std::function<std::chrono::steady_clock::time_point()>;

// The walk of `roots` (the job's, from jobRoots) read through `paths`.
// The old index is taken apart by the walk; the new one is committed
// only after the server completed the snapshot. Meanwhile, every
// kCheckpointInterval by `clock` and when the run is stopped, the index
// is saved with the files whose chunks the server has confirmed (and the
// old index's records), so that an attempt cut short leaves the next one
// only the rest to read.
Result<FinishedRun> finishRun(const Client& client, const Job& job, const JobRoots& roots, const Snapshot& started,
                              std::optional<FileIndex> oldIndex, const ReadPaths& paths = ReadPaths(),
                              Progress* progress = nullptr,
                              const CheckpointClock& clock = std::chrono::steady_clock::now);

}  // namespace ombrix
