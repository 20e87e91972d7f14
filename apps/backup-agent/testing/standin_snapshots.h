// A stand-in for the system's snapshots in tests: a copy of a folder, made
// by the test, stands for the snapshot of the "volume" that is the live
// folder. It records what a run does with it.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/fs.h"
#include "platform/snapshot.h"

namespace ombrix {

class StandInSnapshots : public SnapshotProvider {
 public:
  StandInSnapshots(std::string live, std::string copy) : live_(std::move(live)), copy_(std::move(copy)) {}

  Result<std::unique_ptr<VolumeSnapshots>> take(const std::vector<std::string>& paths,
                                                 const StopSignal* stop) override {
    asked = paths;
    if (stop && stop->requested()) return fail(stoppedError());
    if (refusal) return fail(Error(*refusal, std::make_shared<SnapshotFailure>(refusalKind)));
    ++made;
    if (onTaken) onTaken();
    std::string sep(1, kPathSeparator);
    return std::make_unique<Set>(*this, ReadPaths::withProblems({{live_ + sep, copy_ + sep}}, problems));
  }

  std::vector<std::string> asked;      // the paths of the last request
  std::optional<std::string> refusal;  // when set, no set is made and this is why
  SnapshotFailure::Kind refusalKind = SnapshotFailure::Kind::unavailable;
  std::vector<std::string> problems;   // those of the set, when one is made
  std::function<void()> onTaken;       // called once a set is made
  int made = 0, released = 0;

 private:
  class Set : public VolumeSnapshots {
   public:
    Set(StandInSnapshots& owner, ReadPaths paths) : owner_(owner), paths_(std::move(paths)) {}
    ~Set() override { ++owner_.released; }
    const ReadPaths& paths() const override { return paths_; }

   private:
    StandInSnapshots& owner_;
    ReadPaths paths_;
  };
  std::string live_, copy_;
};

}  // namespace ombrix
