#include "restore.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <map>
#include <random>
#include <unordered_map>

#include "fetchahead.h"
#include "platform/fs.h"
#include "util/stop.h"
#include "util/text.h"

namespace ombrix {

namespace {

constexpr const char* kRestoreSuffix = ".ombrix-restore";

// A restored folder whose time (and mode, where asked) is set last.
struct dirTime {
  std::string path;
  int64_t m = 0;
  uint32_t mode = 0;       // the permission bits to give it
  bool applyMode = false;  // false: it existed before and keeps its own
};

Error notAFolder(const std::string& path) {
  return Error("refusing to restore through " + quote(path) + ", which is not a folder");
}

// The names of the levels between root and a path inside it. The path must
// begin with root exactly, at a separator: cut anywhere else, a name such
// as "x.." would lose its head and lead out of root.
Result<std::vector<std::string>> relativeNames(const std::string& root, const std::string& path) {
  bool inside = path.starts_with(root) && (path.size() == root.size() || root.ends_with(kPathSeparator) ||
                                            path[root.size()] == kPathSeparator);
  if (!inside) return fail("refusing to restore " + quote(path) + ", which is not inside " + quote(root));
  std::vector<std::string> names;
  std::string rel = path.substr(root.size());
  for (size_t start = 0; start < rel.size();) {
    size_t sep = rel.find(kPathSeparator, start);
    if (sep == std::string::npos) sep = rel.size();
    if (sep > start) names.push_back(rel.substr(start, sep - start));
    start = sep + 1;
  }
  return names;
}

}  // namespace

// The folders that one piece of work made, removed again (deepest first,
// only while empty) unless the work succeeds.
class MadeFolders {
 public:
  ~MadeFolders() {
    while (!keep_ && !made_.empty()) {
      // The parent goes with this round, so that it is no longer held
      // when it is removed itself in the next.
      auto [parent, name] = std::move(made_.back());
      made_.pop_back();
      (void)parent->removeDir(name);
    }
  }
  void add(std::shared_ptr<Folder> parent, std::string name) { made_.emplace_back(std::move(parent), std::move(name)); }
  void keep() { keep_ = true; }

 private:
  std::vector<std::pair<std::shared_ptr<Folder>, std::string>> made_;
  bool keep_ = false;
};

Result<std::shared_ptr<Folder>> FolderChain::open(const std::string& root, const std::vector<std::string>& names,
                                                  MadeFolders* made) {
  return reach(root, names, made, true);
}

Result<std::shared_ptr<Folder>> FolderChain::look(const std::string& root, const std::vector<std::string>& names) {
  return reach(root, names, nullptr, false);
}

Result<std::shared_ptr<Folder>> FolderChain::reach(const std::string& root, const std::vector<std::string>& names,
                                                   MadeFolders* made, bool checkHeld) {
  if (held_.empty() || root != root_) {
    clear();
    if (made && !pathExists(root)) {
      if (auto s = makeDirs(root, 0755); !s) return fail(s.error());
    }
    auto folder = openFolder(root);
    if (!folder) return fail(folder.error());
    root_ = root;
    held_.push_back(std::move(*folder));
  }
  size_t same = 0;
  while (same < names_.size() && same < names.size() && names_[same] == names[same]) ++same;
  // A held folder that was moved away meanwhile, or replaced by a link, is
  // opened again from the level above, which refuses the link.
  for (size_t level = 1; checkHeld && level <= same; ++level) {
    auto there = held_[level - 1]->stillHolds(names_[level - 1], *held_[level]);
    if (!there || !*there) same = level - 1;
  }
  names_.resize(same);
  held_.resize(same + 1);
  std::shared_ptr<Folder> folder = held_.back();
  for (size_t i = same; i < names.size(); ++i) {
    bool wasMade = false;
    auto next = folder->child(names[i], made != nullptr, &wasMade);
    if (!next) {
      if (next.error().find<NotAFolder>()) return fail(notAFolder(joinPath(folder->path(), names[i])));
      return fail(next.error());
    }
    if (wasMade) made->add(folder, names[i]);
    folder = std::move(*next);
    // Deeper levels are opened anew each time: a very deep tree must not
    // take all of the process's open files.
    if (held_.size() <= kHeldLevels) {
      names_.push_back(names[i]);
      held_.push_back(folder);
    }
  }
  return folder;
}

void FolderChain::clear() {
  held_.clear();
  names_.clear();
  root_.clear();
}

namespace {

// A fresh temporary file in the folder whose name cannot be a user's: a
// random part, created exclusively.
Result<std::pair<std::string, std::unique_ptr<WritableFile>>> createTemporary(Folder& folder) {
  static thread_local std::mt19937_64 random{std::random_device{}()};
  for (int attempt = 0;; ++attempt) {
    char name[40];
    std::snprintf(name, sizeof name, ".%016llx", static_cast<unsigned long long>(random()));
    std::string tmp = name + std::string(kRestoreSuffix);
    auto file = folder.createFile(tmp, 0600);
    if (file) return std::pair{tmp, std::move(*file)};
    if (attempt == 10 || !isSysKind(file.error(), SysError::Kind::exists)) return fail(file.error());
  }
}

bool allZero(std::string_view data) { return data.find_first_not_of('\0') == std::string_view::npos; }

// Writes the entry's chunks into the open file; the bytes written.
Result<int64_t> writeChunks(const NextChunk& next, const Entry& entry, WritableFile& file, Progress* progress) {
  int64_t written = 0;
  auto count = [&](int64_t bytes) {
    written += bytes;
    if (progress) progress->advance(bytes), progress->transfer(bytes);
  };
  for (const std::string& name : entry.C) {
    if (name == zeroChunkName()) {
      if (auto s = file.skip(kChunkBytes); !s) return fail(s.error());
      count(kChunkBytes);
      continue;
    }
    auto content = next(name);
    if (!content) return fail(content.error());
    Status s = allZero(*content) ? file.skip(static_cast<int64_t>(content->size())) : file.write(*content);
    if (!s) return fail(s.error());
    count(static_cast<int64_t>(content->size()));
  }
  return written;
}

// Renames the finished temporary file to the entry's name as `existing`
// says: over whatever has the name (a link included, never written
// through), or only while the name is free.
Status putInPlace(Folder& folder, const std::string& tmp, const std::string& name, Existing existing) {
  if (existing == Existing::replace) return folder.rename(tmp, name);
  Status s = folder.renameNoReplace(tmp, name);
  if (!s && isSysKind(s.error(), SysError::Kind::exists)) {
    return fail(Error::chain("something came to its place while it was restored", s.error(),
                             std::make_shared<PlaceTaken>()));
  }
  return s;
}

// A file that replaces another one is on the disk before the rename, so
// that a power cut leaves the original or the whole copy, never a name
// without its data; a file in an empty place risks nothing and goes
// unflushed.
Flush flushBeforeRename(Folder& folder, const std::string& name, Existing existing) {
  return existing == Existing::replace && folder.childInfo(name) ? Flush::yes : Flush::no;
}

// Writes the entry as `name` in the folder through a temporary file that
// gets the mode and time and is then put in place; the temporary file is
// removed again when anything fails.
Status writeInFolder(const NextChunk& next, Folder& folder, const std::string& name, const Entry& entry,
                     Existing existing, Progress* progress) {
  auto temporary = createTemporary(folder);
  if (!temporary) return fail(temporary.error());
  auto& [tmp, file] = *temporary;
  auto written = writeChunks(next, entry, *file, progress);
  Status s = written ? Status() : Status(fail(written.error()));
  if (s && *written != entry.S) {
    s = fail("size mismatch (" + std::to_string(*written) + " of " + std::to_string(entry.S) + " bytes)");
  }
  if (s) s = file->finish(entry.S, entry.Mode, entry.M, flushBeforeRename(folder, name, existing));
  if (s) s = putInPlace(folder, tmp, name, existing);
  if (!s) {
    file.reset();
    (void)folder.removeFile(tmp);
  }
  return s;
}

// The chunks to fetch for the steps that write files, file after file:
// every chunk but a whole zero one, which is a hole.
std::vector<std::vector<std::string>> chunksToFetch(const std::vector<Entry>& entries,
                                                    const std::vector<RestoreStep>& steps) {
  std::vector<std::vector<std::string>> files;
  for (size_t i = 0; i < steps.size(); ++i) {
    if (steps[i].kind != RestoreStep::Kind::file) continue;
    std::vector<std::string>& names = files.emplace_back();
    for (const std::string& name : entries[i].C) {
      if (name != zeroChunkName()) names.push_back(name);
    }
  }
  return files;
}

// Whether an error is a full disk (or a used-up quota): the restore ends
// there instead of trying every file that is left.
bool diskFull(const Error& error) { return isSysKind(error, SysError::Kind::noSpace); }

}  // namespace

Status restoreFile(const NextChunk& next, FolderChain& folders, const std::string& root, const std::string& local,
                   const Entry& entry, Existing existing, Progress* progress) {
  auto relative = relativeNames(root, local);
  if (!relative) return fail(relative.error());
  std::vector<std::string>& names = *relative;
  if (names.empty()) return fail("refusing to put a file in the place of " + quote(root));
  std::string name = names.back();
  names.pop_back();
  MadeFolders made;
  auto folder = folders.open(root, names, &made);
  Status s = folder ? writeInFolder(next, **folder, name, entry, existing, progress) : Status(fail(folder.error()));
  if (s) {
    made.keep();
  } else {
    folders.clear();  // so that the folders made for it can go again
  }
  return s;
}

namespace {

// What is at local (inside root), judged as the write reaches it: through
// the folders from root down, each held and looked into relative to the
// one above, so that neither a link on the way nor a path too long for the
// system as a whole decides. Nothing when only "not found" answers; any
// other error is the item's failure.
Result<std::optional<FileInfo>> placeInfo(FolderChain& folders, const std::string& root, const std::string& local) {
  using Found = Result<std::optional<FileInfo>>;
  auto names = relativeNames(root, local);
  if (!names) return fail(names.error());
  std::optional<std::string> name;
  if (!names->empty()) {
    name = std::move(names->back());
    names->pop_back();
  }
  auto notFound = [](const Error& error) { return isSysKind(error, SysError::Kind::notFound); };
  auto folder = folders.look(root, *names);
  if (!folder) return notFound(folder.error()) ? Found(std::nullopt) : fail(folder.error());
  if (!name) return FileInfo{.kind = FileInfo::Kind::dir};
  auto info = (*folder)->childInfo(*name);
  if (!info) return notFound(info.error()) ? Found(std::nullopt) : fail(info.error());
  return *info;
}

// Whether anything, a link included, is at local (inside root).
Result<bool> placeTaken(FolderChain& folders, const std::string& root, const std::string& local) {
  auto info = placeInfo(folders, root, local);
  if (!info) return fail(info.error());
  return info->has_value();
}

// Opens the folder at local (inside root), making it and the folders above
// it when missing, one level at a time from root down.
Status restoreFolder(FolderChain& folders, const std::string& root, const std::string& local) {
  auto names = relativeNames(root, local);
  if (!names) return fail(names.error());
  MadeFolders made;
  auto folder = folders.open(root, *names, &made);
  if (!folder) {
    folders.clear();
    return fail(folder.error());
  }
  made.keep();
  return {};
}

// Gives the folders their times (and modes where asked), last first, so a
// folder without write permission is closed only after everything inside it
// is in place.
void applyFolderTimes(FolderChain& folders, const std::string& root, const std::vector<dirTime>& folderTimes) {
  for (auto it = folderTimes.rbegin(); it != folderTimes.rend(); ++it) {
    auto names = relativeNames(root, it->path);
    if (!names) continue;
    auto folder = folders.open(root, *names, nullptr);
    if (!folder) continue;
    if (it->applyMode) (void)(*folder)->setMode(it->mode);
    (void)(*folder)->setTimes(it->m);
  }
}

using Kind = RestoreStep::Kind;

Error interrupted() { return Error("the restore was interrupted", std::make_shared<Stopped>()); }

// The totals of a restore: the files it is to write.
void expectFiles(Progress& progress, const std::vector<Entry>& entries, const std::vector<RestoreStep>& steps) {
  int64_t files = 0, bytes = 0;
  for (size_t i = 0; i < steps.size(); ++i) {
    if (steps[i].kind == Kind::file) ++files, bytes += entries[i].S;
  }
  progress.expect(files, bytes, false);
}

bool writesAnything(const std::vector<RestoreStep>& steps) {
  return std::ranges::any_of(steps, [](const RestoreStep& s) { return s.kind == Kind::folder || s.kind == Kind::file; });
}

// The files one restore has put in place, by identity, with their entries'
// paths: a place that turns out to hold one of them (a name the file system
// takes for another: a Windows short name such as LONG~1.TXT, any name on a
// file system that ignores case) is the same place as that entry's.
class RestoredFiles {
 public:
  void add(const std::optional<FileInfo>& placed, const std::string& p) {
    if (placed && placed->fileId != 0) byIdentity_.emplace(std::pair{placed->device, placed->fileId}, p);
  }
  const std::string* at(const std::optional<FileInfo>& there) const {
    if (!there || there->fileId == 0) return nullptr;
    auto it = byIdentity_.find({there->device, there->fileId});
    return it == byIdentity_.end() ? nullptr : &it->second;
  }

 private:
  std::map<std::pair<uint64_t, uint64_t>, std::string> byIdentity_;
};

// The restored folders, whose modes and times are set last, root by root.
class FolderTimes {
 public:
  void add(const std::string& root, dirTime time) {
    if (roots_.empty() || roots_.back().first != root) roots_.emplace_back(root, std::vector<dirTime>());
    roots_.back().second.push_back(std::move(time));
  }
  void apply(FolderChain& folders) const {
    for (const auto& [root, times] : roots_) applyFolderTimes(folders, root, times);
  }

 private:
  std::vector<std::pair<std::string, std::vector<dirTime>>> roots_;
};

// The pieces of a manifest path, as this system tells names apart.
std::vector<std::string> placePieces(const std::string& p) {
  std::string key = placeKey(manifestForm(p));
  std::vector<std::string> pieces;
  for (size_t start = 0; start < key.size();) {
    size_t slash = std::min(key.find('/', start), key.size());
    if (slash > start) pieces.push_back(key.substr(start, slash - start));
    start = slash + 1;
  }
  return pieces;
}

// How the snapshot writes its paths: the entries inside the deepest folder
// that `wanted` shares with it (or, when there are none, the shallowest of
// those sharing the most: the job's own paths), a few of them.
std::string nearestEntries(const std::vector<Entry>& entries, const std::string& wanted) {
  constexpr size_t kShown = 5;
  std::vector<std::string> want = placePieces(wanted);
  std::vector<std::pair<size_t, size_t>> sharedAndDepth;
  for (const Entry& entry : entries) {
    std::vector<std::string> have = placePieces(entry.P);
    auto [a, b] = std::ranges::mismatch(have, want);
    sharedAndDepth.emplace_back(static_cast<size_t>(a - have.begin()), have.size());
  }
  size_t best = 0;
  for (auto [shared, depth] : sharedAndDepth) best = std::max(best, shared);
  size_t shallowest = SIZE_MAX;
  bool inside = false;
  for (auto [shared, depth] : sharedAndDepth) {
    if (shared != best) continue;
    shallowest = std::min(shallowest, depth);
    inside = inside || depth == best + 1;
  }
  size_t level = inside ? best + 1 : shallowest;
  std::string lines;
  for (size_t i = 0, shown = 0; i < entries.size() && shown < kShown; ++i) {
    if (sharedAndDepth[i] != std::pair{best, level}) continue;
    lines += "\n  " + entries[i].P;
    ++shown;
  }
  return lines;
}

bool isFullPath(const std::string& p) {
  std::string m = manifestForm(p);
  return m.starts_with("/") || (m.size() >= 2 && std::isalpha(static_cast<unsigned char>(m[0])) && m[1] == ':');
}

bool selectsAny(const std::vector<Entry>& entries, const std::string& prefix) {
  return std::ranges::any_of(entries, [&](const Entry& e) { return underPrefix(e.P, prefix); });
}

// Why --path selected nothing, and what it could have been.
Error nothingAtPath(const std::vector<Entry>& entries, const std::string& prefix) {
  if (isFullPath(prefix)) {
    return Error("nothing in this backup is at --path " + quote(prefix) + "; the nearest paths in it:" +
                 nearestEntries(entries, prefix));
  }
  std::string refused = "--path " + quote(prefix) + " is not a full path, and this backup writes full paths";
  if (auto full = absolutePath(prefix); full && selectsAny(entries, *full)) {
    return Error(refused + " (from this folder: --path " + quote(manifestForm(*full)) + ")");
  }
  return Error(refused + ", like:" + nearestEntries(entries, prefix));
}

// Tries the target once with a temporary file (making the folder when it
// is missing), so that a target that is a file or cannot be written fails
// with one message instead of one for every entry.
Status checkTarget(const std::string& target) {
  MadeFolders made;
  FolderChain folders;
  auto folder = folders.open(target, {}, &made);
  if (!folder) return failWrap("cannot restore into " + target, folder.error());
  auto probe = createTemporary(**folder);
  if (!probe) return failWrap("cannot restore into " + target, probe.error());
  probe->second.reset();
  (void)(*folder)->removeFile(probe->first);
  made.keep();
  return {};
}

}  // namespace

Status checkSelection(const std::vector<Entry>& entries, const std::string& prefix) {
  if (prefix.empty() || selectsAny(entries, prefix)) return {};
  return fail(nothingAtPath(entries, prefix));
}

Result<RestoreRun> runRestore(const Client& client, const std::vector<Entry>& entries, const RestorePlan& plan,
                              const RestoreEvents& events) {
  FolderChain folders;
  RestoreDecider decider(plan.placement, plan.selection, plan.overwrite,
                         [&folders](const std::string& root, const std::string& local) {
                           return placeTaken(folders, root, local);
                         });
  std::vector<RestoreStep> steps;
  steps.reserve(entries.size());
  for (const Entry& entry : entries) steps.push_back(decider.decide(entry));
  if (plan.tryTargetFirst && writesAnything(steps)) {
    if (auto s = checkTarget(plan.placement.target); !s) return fail(s.error());
  }
  FetchAhead chunks(client, chunksToFetch(entries, steps));
  if (events.counters) expectFiles(*events.counters, entries, steps);
  RestoreRun run;
  restoreStats& stats = run.stats;
  FolderTimes folderTimes;
  RestoredFiles restored;
  // A full disk ends the restore; any other failure is the item's alone.
  auto writeFailed = [&](const Entry& entry, const RestoreStep& step, RestoreStage stage, const Error& error) {
    if (diskFull(error)) {
      run.ended = error;
      return;
    }
    events.failed(entry, step, stage, error.message());
    ++stats.Failed;
  };
  size_t files = 0;
  for (size_t i = 0; i < steps.size() && !run.ended; ++i) {
    if (client.stopRequested()) {
      run.ended = interrupted();
      return run;
    }
    const RestoreStep& step = steps[i];
    const Entry& entry = entries[i];
    if (step.kind == Kind::skip) {
      events.skipped(entry, step);
      ++stats.Skipped;
    } else if (step.kind == Kind::fail) {
      events.failed(entry, step, RestoreStage::decided, step.reason);
      ++stats.Failed;
    } else if (step.kind == Kind::folder) {
      // A folder that was there before keeps its own permissions, unless
      // everything is to be put back as it was.
      bool applyMode = plan.overwrite || !placeTaken(folders, step.root, step.local).value_or(true);
      if (auto s = restoreFolder(folders, step.root, step.local); !s) {
        writeFailed(entry, step, RestoreStage::folder, s.error());
        continue;
      }
      folderTimes.add(step.root, {step.local, entry.M, entry.Mode, applyMode});
      ++stats.Dirs;
    } else if (step.kind == Kind::file) {
      // One look at the place serves both checks: a file this restore
      // wrote there (under another name) and, unless overwriting, anything
      // that came since the steps were decided (a file restored before can
      // have made a folder there).
      auto there = placeInfo(folders, step.root, step.local);
      if (!there) {
        writeFailed(entry, step, RestoreStage::file, there.error());
        continue;
      }
      if (const std::string* other = restored.at(*there)) {
        events.failed(entry, step, RestoreStage::file, quote(entry.P) + " lands on the same place as " + quote(*other));
        ++stats.Failed;
        continue;
      }
      size_t file = files++;
      bool taken = *there && !plan.overwrite;
      Status written;
      if (!taken) {
        if (events.counters) events.counters->start(entry.P);
        auto next = [&](const std::string& name) { return chunks.next(file, name); };
        written = restoreFile(next, folders, step.root, step.local, entry,
                              plan.overwrite ? Existing::replace : Existing::keep, events.counters);
        if (events.counters) events.counters->finish();
      }
      if (taken || (!written && written.error().find<PlaceTaken>())) {
        RestoreStep taken = step;
        taken.skip = RestoreStep::Skip::exists;
        events.skipped(entry, taken);
        ++stats.Skipped;
        continue;
      }
      if (!written) {
        if (written.error().find<Stopped>()) {
          run.ended = interrupted();
          return run;
        }
        writeFailed(entry, step, RestoreStage::file, written.error());
        continue;
      }
      restored.add(placeInfo(folders, step.root, step.local).value_or(std::nullopt), entry.P);
      ++stats.Files;
      stats.Bytes += entry.S;
      events.restored(stats);
    }
  }
  folderTimes.apply(folders);
  return run;
}

namespace {

std::string notOverwritten(const std::string& local) { return "  exists, not overwritten: " + local + "\n"; }

// A backup of another system's paths has no places here to go back to:
// refused as a whole rather than entry by entry.
Status checkPlacesHere(const std::vector<Entry>& entries, const std::string& prefix) {
  for (const Entry& entry : entries) {
    std::vector<std::string> pieces = manifestPieces(entry.P);
    if (pieces.empty() || !underPrefix(entry.P, prefix)) continue;
    if (auto place = originalPlace(entry.P, pieces); !place) {
      return failWrap(
          "this backup holds another system's paths, which cannot be restored in place (restore it into a folder with "
          "--to)",
          place.error());
    }
    return {};
  }
  return {};
}

Error stoppedByFullDisk(const restoreStats& stats, const Error& cause) {
  return Error::wrap("the disk is full, so the restore stopped after " + std::to_string(stats.Files) + " file(s) (" +
                         humanBytes(stats.Bytes) + "); those stay restored and nothing half-written is left",
                     cause);
}

}  // namespace

Result<restoreStats> restore(const Client& client, const Snapshot& snapshot, const Placement& placement,
                             const std::string& prefix, bool overwrite, const RestoreOutput& out) {
  auto entries = manifestEntries(client, snapshot);
  if (!entries) return fail(entries.error());
  if (auto s = checkSelection(*entries, prefix); !s) return fail(s.error());
  if (placement.kind == Placement::Kind::original) {
    if (auto s = checkPlacesHere(*entries, prefix); !s) return fail(s.error());
  }
  RestoreEvents events;
  events.skipped = [&out](const Entry& entry, const RestoreStep& step) {
    out.problems(step.skip == RestoreStep::Skip::link ? "  skipped symbolic link " + entry.P + " -> " + entry.Target + "\n"
                                                      : notOverwritten(step.local));
  };
  events.failed = [&out](const Entry&, const RestoreStep& step, RestoreStage stage, const std::string& why) {
    if (stage == RestoreStage::decided && step.local.empty()) return out.problems("  skipped: " + why + "\n");
    if (stage == RestoreStage::folder) return out.problems("  failed: " + why + "\n");
    out.problems("  failed: " + step.local + ": " + why + "\n");
  };
  events.restored = [&out](const restoreStats& stats) {
    if (stats.Files % 100 == 0) out.printed("  " + std::to_string(stats.Files) + " files, " + humanBytes(stats.Bytes) + "\n");
  };
  events.counters = out.counters;
  RestorePlan plan{placement, {prefix}, overwrite, placement.kind == Placement::Kind::intoFolder};
  auto run = runRestore(client, *entries, plan, events);
  if (!run) return fail(run.error());
  if (run->ended && !run->ended->find<Stopped>()) return fail(stoppedByFullDisk(run->stats, *run->ended));
  if (run->ended) return fail(*run->ended);
  return run->stats;
}

}  // namespace ombrix
