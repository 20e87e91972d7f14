// The paths one backup run reads its files through: a snapshot set of the
// volumes of the job's paths when the provider can make one, else the live
// files, which the log then mentions once ("reading live files: " and
// why; never a failure of the run by itself). Where a set could have been
// made (administrator rights, a system that has them) the fallback is one
// of the run's problems too, as are the set's own (a volume read live, a
// writer that failed), which the log also lists. The set is released when
// the view ends, however the run ends.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/snapshot.h"

namespace ombrix {

class ReadView {
 public:
  // `roots` are the job's paths, absolute; those that could not be made so
  // are left out by the caller.
  ReadView(SnapshotProvider& provider, const std::vector<std::string>& roots, const StopSignal* stop);
  const ReadPaths& paths() const { return set_ ? set_->paths() : live_; }

 private:
  std::unique_ptr<VolumeSnapshots> set_;
  ReadPaths live_;
};

}  // namespace ombrix
