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

#include <memory>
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

  bool live() const { return volumes_.empty(); }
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

// Windows: Volume Shadow Copies, which need administrator rights. Linux:
// none yet (a set that reads the live files); LVM or btrfs snapshots would
// come in here.
SnapshotProvider& systemSnapshots();

}  // namespace ombrix
