// Reading a backup from a still image of its volumes instead of the live
// files, so that files held open by their programs (a mail store, a
// database) are read whole and as of one moment.
//
// A SnapshotProvider makes one set of snapshots for the volumes that hold
// some paths; the set lasts as long as its VolumeSnapshots object, whose end
// releases it (on Windows the shadow copies are then deleted). ReadPaths
// maps each original path to the path its bytes are read from; everything
// the program records (the manifest, the index, problem texts) keeps the
// original paths.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "util/error.h"
#include "util/stop.h"

namespace ombrix {

class ReadPaths {
 public:
  struct Volume {
    // The volume's root as this machine names it, ending in a separator:
    // "C:\", a folder it is mounted in ("C:\mnt\data\"), "/".
    std::string mountPoint;
    // Where the snapshot of it is read, ending in a separator
    // ("\\?\GLOBALROOT\Device\HarddiskVolumeShadowCopy3\").
    std::string device;
  };

  // The live files: every path is read where it is.
  ReadPaths() = default;
  explicit ReadPaths(std::vector<Volume> volumes);
  // With what the run must report about how its files are read (a volume
  // read live and why, a writer that failed), whole texts.
  static ReadPaths withProblems(std::vector<Volume> volumes, std::vector<std::string> problems);

  bool live() const { return volumes_.empty(); }
  const std::vector<std::string>& problems() const { return problems_; }
  // Where to read the absolute path `original`: below the snapshot of the
  // innermost volume that holds it (the letter case of the mount point
  // ignored where the file system ignores it), or the path itself when no
  // snapshot covers it. A mount point named without its final separator is
  // the snapshot's root.
  std::string readPath(const std::string& original) const;
  // The text (an error message) with every snapshot path in it named by its
  // original path again.
  std::string originalText(std::string text) const;

 private:
  std::vector<Volume> volumes_;  // the longest mount point first
  std::vector<std::string> problems_;
};

class VolumeSnapshots {
 public:
  // Releases the set.
  virtual ~VolumeSnapshots() = default;
  virtual const ReadPaths& paths() const = 0;
};

class SnapshotProvider {
 public:
  virtual ~SnapshotProvider() = default;
  // One snapshot set of the volumes that hold `paths` (absolute, in this
  // machine's form); paths it cannot cover (a network share) stay live. An
  // error says why the live files must be read; the stop ends the wait with
  // stoppedError().
  virtual Result<std::unique_ptr<VolumeSnapshots>> take(const std::vector<std::string>& paths,
                                                         const StopSignal* stop) = 0;
};

// What a failed snapshot step means. `unavailable`: no snapshots can be
// had here at all (no administrator rights, a system without them), which
// the log says and no run counts as its problem; `passing`: the step may
// work when tried again shortly (another set being made, writes that could
// not be held back in time).
class SnapshotFailure : public ErrorDetail {
 public:
  enum class Kind { unavailable, passing, other };
  explicit SnapshotFailure(Kind kind) : kind(kind) {}
  Kind kind;
};

// The shadow copy requester is written once against the calls it makes of
// the service, so that tests drive it with a table of answers on every
// build; Windows gives the Volume Shadow Copy Service's.
struct VolumeOfPath {
  std::string mountPoint;  // ending in a separator: "C:\", "C:\mnt\data\"
  std::string volume;      // the volume's own name: "\\?\Volume{...}\"
};

struct WriterStatus {
  std::string name;     // "SqlServerWriter"
  std::string failure;  // why it failed, empty when it did its part
};

// One attempt at one set (one requester object). Its end releases the
// set: the writers are told the backup is over when the copies were made,
// else the attempt is aborted.
class ShadowCopySession {
 public:
  virtual ~ShadowCopySession() = default;
  // Whether the copies of the volume can be made; false with the reason.
  virtual Status supports(const VolumeOfPath& volume) = 0;
  virtual Status startSet() = 0;
  // The copy's identity in the set.
  virtual Result<std::string> add(const VolumeOfPath& volume) = 0;
  virtual Status prepare(const StopSignal* stop) = 0;
  virtual Result<std::vector<WriterStatus>> writers(const StopSignal* stop) = 0;
  virtual Status makeCopies(const StopSignal* stop) = 0;
  // Where the copy is read, ending in a separator.
  virtual Result<std::string> device(const std::string& copy) = 0;
};

class ShadowCopyCalls {
 public:
  virtual ~ShadowCopyCalls() = default;
  // The local volume that holds the absolute path; none for a path on a
  // network share, which is read live without a word.
  virtual Result<std::optional<VolumeOfPath>> volumeOf(const std::string& path) = 0;
  // A new requester, started and told of the writers.
  virtual Result<std::unique_ptr<ShadowCopySession>> begin(const StopSignal* stop) = 0;
};

struct ShadowCopyRetries {
  // The waits before the second, third... attempt after a passing failure.
  std::vector<std::chrono::seconds> waits{std::chrono::seconds(10), std::chrono::seconds(30), std::chrono::seconds(60)};
  // Waits `d`; true when the stop ended the wait. Unset: real time.
  std::function<bool(std::chrono::seconds d, const StopSignal* stop)> wait;
};

// One set of the volumes that hold `paths`. Each path's volume is found on
// its own: one that cannot be found, is not supported or cannot be added
// is read live and named in the set's problems, and the others still get
// their copies; so is a writer that failed after the preparation or the
// copies. A passing failure starts the set again after a wait. An error
// means no copy at all.
Result<std::unique_ptr<VolumeSnapshots>> takeShadowCopies(ShadowCopyCalls& calls, const std::vector<std::string>& paths,
                                                          const StopSignal* stop,
                                                          const ShadowCopyRetries& retries = {});

// Windows: Volume Shadow Copies, which need administrator rights. Linux:
// none yet (a set that reads the live files); LVM or btrfs snapshots would
// come in here.
SnapshotProvider& systemSnapshots();

}  // namespace ombrix
