#include "platform/snapshot.h"

#include <algorithm>
#include <thread>

#include "platform/fs.h"

namespace ombrix {
namespace {

// Whether `path` begins with `prefix`, letter case ignored where the file
// system ignores it.
bool startsWithPlace(std::string_view path, std::string_view prefix) {
  return path.size() >= prefix.size() && placeKey(path.substr(0, prefix.size())) == placeKey(prefix);
}

}  // namespace

ReadPaths::ReadPaths(std::vector<Volume> volumes) : volumes_(std::move(volumes)) {
  std::stable_sort(volumes_.begin(), volumes_.end(),
                   [](const Volume& a, const Volume& b) { return a.mountPoint.size() > b.mountPoint.size(); });
}

ReadPaths ReadPaths::withProblems(std::vector<Volume> volumes, std::vector<std::string> problems) {
  ReadPaths paths(std::move(volumes));
  paths.problems_ = std::move(problems);
  return paths;
}

std::string ReadPaths::readPath(const std::string& original) const {
  for (const Volume& v : volumes_) {
    if (startsWithPlace(original, v.mountPoint)) return v.device + original.substr(v.mountPoint.size());
    std::string_view bare = std::string_view(v.mountPoint).substr(0, v.mountPoint.size() - 1);
    if (original.size() == bare.size() && startsWithPlace(original, bare)) return v.device;
  }
  return original;
}

std::string ReadPaths::originalText(std::string text) const {
  for (const Volume& v : volumes_) {
    for (size_t at = 0; (at = text.find(v.device, at)) != std::string::npos; at += v.mountPoint.size()) {
      text.replace(at, v.device.size(), v.mountPoint);
    }
  }
  return text;
}

namespace {

// The volumes of a job's paths, each with the mount points it is named by,
// and the paths whose volume could not be found.
struct VolumePlan {
  struct Entry {
    VolumeOfPath volume;
    std::vector<std::string> mountPoints;
  };
  std::vector<Entry> volumes;
  std::vector<std::string> problems;
};

std::string readLive(const std::string& place, const std::string& why) {
  return place + ": read live, without a shadow copy: " + why;
}

bool isPassing(const Error& e) {
  auto* failure = e.find<SnapshotFailure>();
  return failure && failure->kind == SnapshotFailure::Kind::passing;
}

VolumePlan planVolumes(ShadowCopyCalls& calls, const std::vector<std::string>& paths) {
  VolumePlan plan;
  for (const std::string& path : paths) {
    auto place = calls.volumeOf(path);
    if (!place) {
      plan.problems.push_back(readLive(path, place.error().message()));
      continue;
    }
    if (!*place) continue;
    auto same = std::find_if(plan.volumes.begin(), plan.volumes.end(),
                             [&](const VolumePlan::Entry& e) { return e.volume.volume == (*place)->volume; });
    if (same == plan.volumes.end()) {
      plan.volumes.push_back({**place, {(*place)->mountPoint}});
    } else if (std::find(same->mountPoints.begin(), same->mountPoints.end(), (*place)->mountPoint) ==
               same->mountPoints.end()) {
      same->mountPoints.push_back((*place)->mountPoint);
    }
  }
  return plan;
}

class ShadowCopySet : public VolumeSnapshots {
 public:
  ShadowCopySet(std::unique_ptr<ShadowCopySession> session, ReadPaths paths)
      : session_(std::move(session)), paths_(std::move(paths)) {}
  const ReadPaths& paths() const override { return paths_; }

 private:
  std::unique_ptr<ShadowCopySession> session_;
  ReadPaths paths_;
};

// The set's problems so far; each failed writer is named once, however
// often it is seen failed.
class SetProblems {
 public:
  explicit SetProblems(std::vector<std::string> texts) : texts_(std::move(texts)) {}
  void add(std::string text) { texts_.push_back(std::move(text)); }
  // Writers that cannot be asked spoil no copy; only the stop ends the set.
  Status noteWriters(ShadowCopySession& session, const StopSignal* stop) {
    auto writers = session.writers(stop);
    if (!writers) {
      if (writers.error().find<Stopped>()) return fail(writers.error());
      add("the shadow copy's writers could not be asked how they did: " + writers.error().message());
      return {};
    }
    for (const WriterStatus& w : *writers) {
      if (w.failure.empty() || std::find(failed_.begin(), failed_.end(), w.name) != failed_.end()) continue;
      failed_.push_back(w.name);
      add("the shadow copy's writer \"" + w.name + "\" failed: " + w.failure +
          "; its files are read as they were on the disk");
    }
    return {};
  }
  std::vector<std::string> take() { return std::move(texts_); }

 private:
  std::vector<std::string> texts_;
  std::vector<std::string> failed_;
};

// The volumes the session can copy; the others are problems.
Result<std::vector<const VolumePlan::Entry*>> supportedVolumes(ShadowCopySession& session, const VolumePlan& plan,
                                                               SetProblems& problems) {
  std::vector<const VolumePlan::Entry*> supported;
  for (const VolumePlan::Entry& entry : plan.volumes) {
    if (auto s = session.supports(entry.volume); !s) {
      if (isPassing(s.error())) return fail(s.error());
      problems.add(readLive(entry.mountPoints.front(), s.error().message()));
      continue;
    }
    supported.push_back(&entry);
  }
  return supported;
}

// One attempt at the set of the plan's volumes.
Result<std::unique_ptr<VolumeSnapshots>> attemptSet(ShadowCopyCalls& calls, const VolumePlan& plan,
                                                    const StopSignal* stop) {
  auto began = calls.begin(stop);
  if (!began) return fail(began.error());
  ShadowCopySession& session = **began;
  SetProblems problems(plan.problems);
  auto supported = supportedVolumes(session, plan, problems);
  if (!supported) return fail(supported.error());
  std::vector<std::pair<std::string, const VolumePlan::Entry*>> copies;
  if (!supported->empty()) {
    if (auto s = session.startSet(); !s) return fail(s.error());
  }
  for (const VolumePlan::Entry* entry : *supported) {
    auto copy = session.add(entry->volume);
    if (!copy) {
      if (isPassing(copy.error())) return fail(copy.error());
      problems.add(readLive(entry->mountPoints.front(), copy.error().message()));
      continue;
    }
    copies.emplace_back(std::move(*copy), entry);
  }
  if (copies.empty()) {
    return std::make_unique<ShadowCopySet>(std::move(*began), ReadPaths::withProblems({}, problems.take()));
  }
  if (auto s = session.prepare(stop); !s) return fail(s.error());
  if (auto s = problems.noteWriters(session, stop); !s) return fail(s.error());
  if (auto s = session.makeCopies(stop); !s) return fail(s.error());
  if (auto s = problems.noteWriters(session, stop); !s) return fail(s.error());
  std::vector<ReadPaths::Volume> mapped;
  for (const auto& [copy, entry] : copies) {
    auto device = session.device(copy);
    if (!device) return fail(device.error());
    for (const std::string& mount : entry->mountPoints) mapped.push_back({mount, *device});
  }
  return std::make_unique<ShadowCopySet>(std::move(*began),
                                         ReadPaths::withProblems(std::move(mapped), problems.take()));
}

// True when the stop ended the wait.
bool waitBeforeAttempt(const ShadowCopyRetries& retries, std::chrono::seconds d, const StopSignal* stop) {
  if (retries.wait) return retries.wait(d, stop);
  if (stop) return stop->waitFor(d);
  std::this_thread::sleep_for(d);
  return false;
}

}  // namespace

Result<std::unique_ptr<VolumeSnapshots>> takeShadowCopies(ShadowCopyCalls& calls, const std::vector<std::string>& paths,
                                                          const StopSignal* stop, const ShadowCopyRetries& retries) {
  VolumePlan plan = planVolumes(calls, paths);
  if (plan.volumes.empty() && plan.problems.empty()) return std::make_unique<ShadowCopySet>(nullptr, ReadPaths());
  for (size_t attempt = 0;; ++attempt) {
    auto set = attemptSet(calls, plan, stop);
    if (set || !isPassing(set.error()) || attempt == retries.waits.size()) return set;
    if (waitBeforeAttempt(retries, retries.waits[attempt], stop)) return fail(stoppedError());
  }
}

}  // namespace ombrix
