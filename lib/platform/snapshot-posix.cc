/*
 * Makes no snapshot: a take succeeds at once, ignoring its paths and the stop, with a set whose
 * empty ReadPaths maps each path to itself.
 */
#include "platform/snapshot.h"

namespace ombrix {
namespace {

class LiveFiles : public VolumeSnapshots {
 public:
  const ReadPaths& paths() const override { return paths_; }

 private:
  ReadPaths paths_;
};

class NoSnapshots : public SnapshotProvider {
 public:
  Result<std::unique_ptr<VolumeSnapshots>> take(const std::vector<std::string>&, const StopSignal*) override {
    return std::make_unique<LiveFiles>();
  }
};

}  // namespace

SnapshotProvider& systemSnapshots() {
  static NoSnapshots provider;
  return provider;
}

}  // namespace ombrix
