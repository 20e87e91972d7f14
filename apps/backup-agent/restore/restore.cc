#include "restore.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <random>
#include <unordered_map>

#include "fetchahead.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "util/sha256.h"
#include "util/stop.h"
#include "util/text.h"

namespace ombrix {

namespace {

constexpr const char* kRestoreSuffix = ".ombrix-restore";
// The mode of a folder that the restore made while it is being filled.
constexpr uint32_t kOwnerOnly = 0700;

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

// A folder's identity: its volume and file id, where it has one.
std::optional<std::array<uint64_t, 3>> identityOf(const FileInfo& info) {
  if (info.fileId == 0) return std::nullopt;
  return std::array<uint64_t, 3>{info.device, info.fileId, info.fileIdHigh};
}

}  // namespace

// The folders that one piece of work made, removed again (deepest first,
// only while empty) unless the work succeeds; those kept are recorded in
// the chain that made them.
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
  void keep(FolderChain& chain) {
    keep_ = true;
    for (const auto& [parent, name] : made_) {
      auto info = parent->childInfo(name);
      if (auto identity = info ? identityOf(*info) : std::nullopt) chain.kept_.insert(*identity);
    }
  }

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

bool FolderChain::made(const FileInfo& there) const {
  auto identity = identityOf(there);
  return there.kind == FileInfo::Kind::dir && identity && kept_.contains(*identity);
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
    made.keep(folders);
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
Result<std::shared_ptr<Folder>> restoreFolder(FolderChain& folders, const std::string& root, const std::string& local) {
  auto names = relativeNames(root, local);
  if (!names) return fail(names.error());
  MadeFolders made;
  auto folder = folders.open(root, *names, &made);
  if (!folder) {
    folders.clear();
    return fail(folder.error());
  }
  made.keep(folders);
  return folder;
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

// What a restore is to write, from every entry decided before anything is.
struct RestoreTotals {
  int64_t files = 0, bytes = 0;
  bool writesAnything = false;
};

// The files one restore has put in place, by identity, with their entries'
// paths: a place that turns out to hold one of them (a name the file system
// takes for another: a Windows short name such as LONG~1.TXT, any name on a
// file system that ignores case) is the same place as that entry's.
class RestoredFiles {
 public:
  void add(const std::optional<FileInfo>& placed, const std::string& p) {
    if (!placed || placed->fileId == 0) return;
    byIdentity_.try_emplace({placed->device, placed->fileId}, static_cast<uint32_t>(paths_.add(p)));
  }
  std::optional<std::string> at(const std::optional<FileInfo>& there) const {
    if (!there || there->fileId == 0) return std::nullopt;
    auto it = byIdentity_.find({there->device, there->fileId});
    if (it == byIdentity_.end()) return std::nullopt;
    return paths_.at(it->second);
  }

 private:
  struct IdentityHash {
    size_t operator()(const std::pair<uint64_t, uint64_t>& id) const {
      return std::hash<uint64_t>{}(id.first * 0x9e3779b97f4a7c15ull ^ id.second);
    }
  };
  std::unordered_map<std::pair<uint64_t, uint64_t>, uint32_t, IdentityHash> byIdentity_;
  PathList paths_;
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

constexpr size_t kNearestShown = 5;

// The shallowest entries at or under `wanted` when letter case and accents
// are left out (Reunions for Réunions, documents for Documents), a few of
// them: what the user most likely meant.
std::string lookalikeEntries(const std::vector<std::string>& paths, const std::string& wanted) {
  std::string key = looseKey(trimRight(manifestForm(wanted), '/'));
  std::vector<std::pair<size_t, const std::string*>> alike;  // depth, path
  for (const std::string& path : paths) {
    std::string have = looseKey(path);
    if (have == key || have.starts_with(key + "/")) alike.emplace_back(manifestPieces(path).size(), &path);
  }
  std::stable_sort(alike.begin(), alike.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string lines;
  for (size_t i = 0; i < alike.size() && i < kNearestShown && alike[i].first == alike[0].first; ++i) {
    lines += "\n  " + *alike[i].second;
  }
  return lines;
}

// How the snapshot writes its paths: the entries that differ from `wanted`
// only in case and accents, or else the entries inside the deepest folder
// that `wanted` shares with it (or, when there are none, the shallowest of
// those sharing the most: the job's own paths), a few of them.
std::string nearestEntries(const std::vector<std::string>& paths, const std::string& wanted) {
  if (std::string alike = lookalikeEntries(paths, wanted); !alike.empty()) return alike;
  std::vector<std::string> want = placePieces(wanted);
  std::vector<std::pair<size_t, size_t>> sharedAndDepth;
  for (const std::string& p : paths) {
    std::vector<std::string> have = placePieces(p);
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
  for (size_t i = 0, shown = 0; i < paths.size() && shown < kNearestShown; ++i) {
    if (sharedAndDepth[i] != std::pair{best, level}) continue;
    lines += "\n  " + paths[i];
    ++shown;
  }
  return lines;
}

bool isFullPath(const std::string& p) {
  std::string m = manifestForm(p);
  return m.starts_with("/") || (m.size() >= 2 && std::isalpha(static_cast<unsigned char>(m[0])) && m[1] == ':');
}

// Whether any entry is at or under prefix.
Result<bool> selectsAny(const EachEntry& entries, const std::string& prefix) {
  bool any = false;
  auto s = entries([&](const Entry& e) { return !(any = underPrefix(e.P, prefix)); });
  if (!s) return fail(s.error());
  return any;
}

// Why --path selected nothing, and what it could have been.
Error nothingAtPath(const std::vector<std::string>& paths, const std::string& prefix) {
  if (isFullPath(prefix)) {
    return Error("nothing in this backup is at --path " + quote(prefix) + "; the nearest paths in it:" +
                 nearestEntries(paths, prefix));
  }
  std::string refused = "--path " + quote(prefix) + " is not a full path, and this backup writes full paths";
  auto full = absolutePath(prefix);
  if (full && std::ranges::any_of(paths, [&](const std::string& p) { return underPrefix(p, *full); })) {
    return Error(refused + " (from this folder: --path " + quote(manifestForm(*full)) + ")");
  }
  return Error(refused + ", like:" + nearestEntries(paths, prefix));
}

// Tries the target once with a temporary file (making the folder when it
// is missing), so that a target that is a file or cannot be written fails
// with one message instead of one for every entry.
Status checkTarget(const std::string& target) {
  // What is wrong in the user's words, where the system's ("mkdir Q:\Restore:
  // File not found", "open ...: not a directory") would only name a call.
  bool onDrive = target.size() >= 2 && target[1] == ':';  // not a share (\\server\share)
  if (onDrive && !pathExists(rootOf(target))) {
    return fail("cannot restore into " + target + ": there is no drive " + target.substr(0, 2));
  }
  if (auto info = statPath(target); info && info->kind == FileInfo::Kind::file) {
    return fail("cannot restore into " + target + ": it is a file, not a folder");
  }
  MadeFolders made;
  FolderChain folders;
  auto folder = folders.open(target, {}, &made);
  if (!folder) return failWrap("cannot restore into " + target, folder.error());
  auto probe = createTemporary(**folder);
  if (!probe) return failWrap("cannot restore into " + target, probe.error());
  probe->second.reset();
  (void)(*folder)->removeFile(probe->first);
  made.keep(folders);
  return {};
}

}  // namespace

std::vector<std::string> selectionOf(const std::vector<std::string>& paths) {
  return paths.empty() ? std::vector<std::string>{""} : paths;
}

EachEntry eachOf(const std::vector<Entry>& entries) {
  return [&entries](const EntryVisit& visit) {
    for (const Entry& entry : entries) {
      if (!visit(entry)) break;
    }
    return Status();
  };
}

Status checkSelection(const EachEntry& entries, const std::vector<std::string>& selection) {
  for (const std::string& prefix : selection) {
    if (prefix.empty()) continue;
    auto any = selectsAny(entries, prefix);
    if (!any) return fail(any.error());
    if (*any) continue;
    // Only the paths, and only now that nothing is selected.
    std::vector<std::string> paths;
    auto s = entries([&paths](const Entry& e) {
      paths.push_back(e.P);
      return true;
    });
    if (!s) return s;
    return fail(Error(nothingAtPath(paths, prefix).message(), std::make_shared<NothingSelected>(prefix)));
  }
  return {};
}

Status checkSelection(const std::vector<Entry>& entries, const std::vector<std::string>& selection) {
  return checkSelection(eachOf(entries), selection);
}

namespace {

// The entries are decided and carried out this many at a time, so that a
// restore holds the whole list only in its compact forms (the places the
// decider keeps, the files and folders restored) and never the entries.
constexpr size_t kRestoreBatch = 4096;

// One restore's second reading of the list: each batch decided, then its
// folders and files written, the chunks of its files fetched ahead.
class BatchRestore {
 public:
  BatchRestore(const Client& client, const RestorePlan& plan, const RestoreEvents& events)
      : client_(client),
        plan_(plan),
        events_(events),
        fetching_(client),
        // A place that holds a file restored in an earlier batch was free
        // when the restore began: the entry that lands there fails when its
        // file is written, as it would have in the same batch.
        decider_(plan.placement, plan.selection, plan.overwrite,
                 [this](const std::string& root, const std::string& local) -> Result<bool> {
                   auto info = placeInfo(folders_, root, local);
                   if (!info) return fail(info.error());
                   return info->has_value() && !restored_.at(*info);
                 }) {}

  // Takes the entry into the batch, carrying the batch out when it is full;
  // false when the restore ended.
  bool take(const Entry& entry) {
    batch_.push_back(entry);
    if (plan_.foreign) batch_.back().Mode = plainCreateMode(entry.T == "d");
    if (batch_.size() == kRestoreBatch) carryOut();
    return !run_.ended;
  }
  // The folders written get their modes and times however the restore
  // ended: a stopped one leaves no folder open to others that is not so in
  // the backup.
  RestoreRun finish() {
    if (!run_.ended) carryOut();
    folderTimes_.apply(folders_);
    return std::move(run_);
  }

 private:
  void carryOut();
  // With --overwrite, the files whose places hold their bytes already are
  // left as they are, unfetched.
  void markInPlace(std::vector<RestoreStep>& steps);
  void keepInPlace(const Entry& entry, const RestoreStep& step);
  void writeFolder(const Entry& entry, const RestoreStep& step);
  // False when the restore ended (the stop, a chunk not fetched).
  bool writeFile(const Entry& entry, const RestoreStep& step, FetchAhead& chunks, size_t file);
  // A chunk that could not be fetched for a reason not its own stopped the
  // fetches, and ends the restore as the stop does.
  bool ending() const { return fetching_.first() || client_.stopRequested(); }
  Error endReason() const {
    auto first = fetching_.first();
    if (!first) return interrupted();
    return Error::chain(first->second.message(), first->second, std::make_shared<Unfetched>(first->first));
  }
  // A full disk ends the restore; any other failure is the item's alone.
  void writeFailed(const Entry& entry, const RestoreStep& step, RestoreStage stage, const Error& error) {
    if (diskFull(error)) {
      run_.ended = error;
      return;
    }
    events_.failed(entry, step, stage, error.message());
    ++run_.stats.Failed;
  }

  const Client& client_;
  const RestorePlan& plan_;
  const RestoreEvents& events_;
  UnfetchedStop fetching_;
  FolderChain folders_;
  RestoredFiles restored_;
  FolderTimes folderTimes_;
  RestoreDecider decider_;
  std::vector<Entry> batch_;
  std::string chunkBuffer_;  // for the look at files in place
  RestoreRun run_;
};

// Whether the file at local already holds the entry's bytes: its size,
// and each of its chunks hashed to the entry's name for it. `buffer` holds
// one chunk. The stop ends the reading between chunks (a file of many
// gigabytes takes a minute), and the file then counts as not holding them.
bool holdsEntry(const FileInfo& there, const std::string& local, const Entry& entry, std::string& buffer,
                const StopSignal* stop) {
  if (there.kind != FileInfo::Kind::file || there.size != entry.S) return false;
  if (static_cast<size_t>((entry.S + kChunkBytes - 1) / kChunkBytes) != entry.C.size()) return false;
  auto file = openForReading(local);
  if (!file) return false;
  auto opened = (*file)->info();
  if (!opened || opened->device != there.device || opened->fileId != there.fileId) return false;
  buffer.resize(kChunkBytes);
  for (const std::string& name : entry.C) {
    if (stop && stop->requested()) return false;
    auto filled = readFully(**file, buffer.data(), buffer.size());
    if (!filled || shaHex(std::string_view(buffer.data(), *filled)) != name) return false;
  }
  char more;
  auto n = (*file)->read(&more, 1);
  return n && *n == 0;
}

void BatchRestore::carryOut() {
  std::vector<RestoreStep> steps;
  steps.reserve(batch_.size());
  for (const Entry& entry : batch_) steps.push_back(decider_.decide(entry));
  if (plan_.overwrite) markInPlace(steps);
  FetchAhead chunks(fetching_, chunksToFetch(batch_, steps));
  restoreStats& stats = run_.stats;
  size_t files = 0;
  for (size_t i = 0; i < steps.size() && !run_.ended; ++i) {
    if (ending()) {
      run_.ended = endReason();
      break;
    }
    const RestoreStep& step = steps[i];
    const Entry& entry = batch_[i];
    if (step.kind == Kind::skip && step.skip == RestoreStep::Skip::inPlace) {
      keepInPlace(entry, step);
    } else if (step.kind == Kind::skip) {
      events_.skipped(entry, step);
      ++stats.Skipped;
    } else if (step.kind == Kind::fail) {
      events_.failed(entry, step, RestoreStage::decided, step.reason);
      ++stats.Failed;
    } else if (step.kind == Kind::folder) {
      writeFolder(entry, step);
    } else if (step.kind == Kind::file && !writeFile(entry, step, chunks, files++)) {
      break;
    }
  }
  batch_.clear();
}

void BatchRestore::markInPlace(std::vector<RestoreStep>& steps) {
  for (size_t i = 0; i < steps.size() && !client_.stopRequested(); ++i) {
    if (steps[i].kind != Kind::file) continue;
    // A file this restore wrote is never another entry's in place.
    auto there = placeInfo(folders_, steps[i].root, steps[i].local);
    if (!there || !*there || restored_.at(*there)) continue;
    if (!holdsEntry(**there, steps[i].local, batch_[i], chunkBuffer_, client_.stop())) continue;
    steps[i].kind = Kind::skip;
    steps[i].skip = RestoreStep::Skip::inPlace;
  }
  chunkBuffer_ = std::string();
}

void BatchRestore::keepInPlace(const Entry& entry, const RestoreStep& step) {
  // An entry before it in the batch can have been written to the same
  // place under another name since it was looked at.
  auto there = placeInfo(folders_, step.root, step.local);
  if (auto other = there ? restored_.at(*there) : std::nullopt) {
    events_.failed(entry, step, RestoreStage::file, quote(entry.P) + " lands on the same place as " + quote(*other));
    ++run_.stats.Failed;
    return;
  }
  if (events_.counters) {
    events_.counters->start(entry.P);
    events_.counters->advance(entry.S);
    events_.counters->finish();
  }
  ++run_.stats.InPlace;
}

void BatchRestore::writeFolder(const Entry& entry, const RestoreStep& step) {
  // A folder that was there before the restore keeps its own permissions,
  // unless everything is to be put back as it was; one that the restore
  // made, now or for entries below it that came first, is its own.
  auto there = placeInfo(folders_, step.root, step.local);
  bool own = there && (!*there || folders_.made(**there));
  auto folder = restoreFolder(folders_, step.root, step.local);
  if (!folder) {
    writeFailed(entry, step, RestoreStage::folder, folder.error());
    return;
  }
  // Its own folder is the owner's alone until it gets its mode, last: what
  // comes inside is never open to others meanwhile, nor after a stop that
  // does not end in the setting of the modes (a kill, a power cut).
  if (own) (void)(*folder)->setMode(kOwnerOnly);
  folderTimes_.add(step.root, {step.local, entry.M, entry.Mode, plan_.overwrite || own});
  ++run_.stats.Dirs;
}

bool BatchRestore::writeFile(const Entry& entry, const RestoreStep& step, FetchAhead& chunks, size_t file) {
  restoreStats& stats = run_.stats;
  // One look at the place serves both checks: a file this restore wrote
  // there (under another name) and, unless overwriting, anything that came
  // since the steps were decided (a file restored before can have made a
  // folder there).
  auto there = placeInfo(folders_, step.root, step.local);
  if (!there) {
    writeFailed(entry, step, RestoreStage::file, there.error());
    return true;
  }
  if (auto other = restored_.at(*there)) {
    events_.failed(entry, step, RestoreStage::file, quote(entry.P) + " lands on the same place as " + quote(*other));
    ++stats.Failed;
    return true;
  }
  bool taken = *there && !plan_.overwrite;
  Status written;
  if (!taken) {
    if (events_.counters) events_.counters->start(entry.P);
    auto next = [&](const std::string& name) { return chunks.next(file, name); };
    written = restoreFile(next, folders_, step.root, step.local, entry,
                          plan_.overwrite ? Existing::replace : Existing::keep, events_.counters);
    if (events_.counters) events_.counters->finish();
  }
  if (taken || (!written && written.error().find<PlaceTaken>())) {
    RestoreStep taken = step;
    taken.skip = RestoreStep::Skip::exists;
    events_.skipped(entry, taken);
    ++stats.Skipped;
    return true;
  }
  if (!written) {
    if (ending() || written.error().find<Stopped>()) {
      run_.ended = endReason();
      return false;
    }
    writeFailed(entry, step, RestoreStage::file, written.error());
    return true;
  }
  restored_.add(placeInfo(folders_, step.root, step.local).value_or(std::nullopt), entry.P);
  ++stats.Files;
  stats.Bytes += entry.S;
  events_.restored(stats);
  return true;
}

// Every entry decided as the restore will decide it, before anything is
// written: what it is to write.
Result<RestoreTotals> totalsOf(const EachEntry& entries, const RestorePlan& plan) {
  FolderChain folders;
  RestoreDecider decider(plan.placement, plan.selection, plan.overwrite,
                         [&folders](const std::string& root, const std::string& local) {
                           return placeTaken(folders, root, local);
                         });
  RestoreTotals totals;
  auto s = entries([&](const Entry& entry) {
    RestoreStep step = decider.decide(entry);
    if (step.kind == Kind::file) ++totals.files, totals.bytes += entry.S;
    totals.writesAnything = totals.writesAnything || step.kind == Kind::folder || step.kind == Kind::file;
    return true;
  });
  if (!s) return fail(s.error());
  return totals;
}

}  // namespace

Result<bool> fromAnotherSystem(ManifestReader& manifest) {
  auto system = manifest.system();
  if (!system) return fail(system.error());
  return !system->empty() && *system != kOSName;
}

EachEntry eachOf(ManifestReader& manifest) {
  return [&manifest](const EntryVisit& visit) { return manifest.forEach(visit); };
}

Result<RestoreRun> runRestore(const Client& client, const EachEntry& entries, const RestorePlan& plan,
                              const RestoreEvents& events) {
  auto totals = totalsOf(entries, plan);
  if (!totals) return fail(totals.error());
  if (plan.tryTargetFirst && totals->writesAnything) {
    if (auto s = checkTarget(plan.placement.target); !s) return fail(s.error());
  }
  if (events.counters) events.counters->expect(totals->files, totals->bytes, false);
  BatchRestore restore(client, plan, events);
  if (auto s = entries([&restore](const Entry& entry) { return restore.take(entry); }); !s) return fail(s.error());
  return restore.finish();
}

namespace {

// The "exists, not overwritten" lines shown one by one; the rest are counted.
constexpr int kShownNotOverwritten = 50;

std::string notOverwritten(const std::string& local) { return "  exists, not overwritten: " + local + "\n"; }

// A backup of another system's paths has no places here to go back to:
// refused as a whole rather than entry by entry.
Status checkPlacesHere(const EachEntry& entries, const std::vector<std::string>& selection) {
  Status placed;
  auto s = entries([&](const Entry& entry) {
    std::vector<std::string> pieces = manifestPieces(entry.P);
    if (pieces.empty() || !selectedFor(entry.P, selection)) return true;
    if (auto place = originalPlace(entry.P, pieces); !place) {
      placed = failWrap(
          "this backup holds another system's paths, which cannot be restored in place (restore it into a folder with "
          "--to)",
          place.error());
    }
    return false;
  });
  return s ? placed : s;
}

// The deepest folder that every selected entry lands in, gathered from the
// entries as the restore reads them (seeing one twice changes nothing).
class LandingFolder {
 public:
  explicit LandingFolder(const std::vector<std::string>& selection) : selection_(selection) {}

  void see(const Entry& entry) {
    if ((shared_ && shared_->empty()) || !selectedFor(entry.P, selection_)) return;
    std::vector<std::string> pieces = manifestPieces(entry.P);
    if (!shared_) {
      shared_ = pieces;
      sharedIsFile_ = entry.T != "d";
      return;
    }
    auto [a, b] = std::ranges::mismatch(*shared_, pieces);
    if (a != shared_->end()) sharedIsFile_ = false;
    shared_->erase(a, shared_->end());
  }

  // That folder below `target`; none when it is the target itself.
  std::optional<std::string> below(const std::string& target) const {
    if (!shared_ || shared_->empty()) return std::nullopt;
    std::vector<std::string> pieces = *shared_;
    if (sharedIsFile_) pieces.pop_back();  // a single file: its folder
    if (pieces.empty()) return std::nullopt;
    auto folder = localPath(target, join(pieces, "/"));
    if (!folder) return std::nullopt;
    return *folder;
  }

 private:
  const std::vector<std::string>& selection_;
  std::optional<std::vector<std::string>> shared_;
  bool sharedIsFile_ = false;
};

// A run that ended before its last entry (neither by the stop): why, and
// what it leaves.
Error stoppedEarly(const restoreStats& stats, const Error& cause) {
  auto* unfetched = cause.find<Unfetched>();
  std::string why = unfetched ? unfetchedText(unfetched->chunk) : "the disk is full";
  return Error::wrap(why + ", so the restore stopped after " + std::to_string(stats.Files) + " file(s) (" +
                         humanBytes(stats.Bytes) + "); those stay restored and nothing half-written is left",
                     cause);
}

}  // namespace

Result<restoreStats> restore(const Client& client, const Snapshot& snapshot, const Placement& placement,
                             const std::vector<std::string>& selection, bool overwrite, const RestoreOutput& out) {
  ManifestReader manifest(client, snapshot);
  EachEntry entries = eachOf(manifest);
  if (auto s = checkSelection(entries, selection); !s) return fail(s.error());
  if (placement.kind == Placement::Kind::original) {
    if (auto s = checkPlacesHere(entries, selection); !s) return fail(s.error());
  }
  RestoreEvents events;
  int notOverwrittenCount = 0;
  events.skipped = [&out, &notOverwrittenCount](const Entry& entry, const RestoreStep& step) {
    if (step.skip == RestoreStep::Skip::link) {
      return out.problems("  skipped symbolic link " + entry.P + " -> " + entry.Target + "\n");
    }
    if (++notOverwrittenCount <= kShownNotOverwritten) out.problems(notOverwritten(step.local));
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
  auto foreign = fromAnotherSystem(manifest);
  if (!foreign) return fail(foreign.error());
  RestorePlan plan{placement, selection, overwrite, placement.kind == Placement::Kind::intoFolder, *foreign};
  LandingFolder landing(selection);
  EachEntry seen = [&](const EntryVisit& visit) {
    return entries([&](const Entry& entry) { return landing.see(entry), visit(entry); });
  };
  auto run = runRestore(client, seen, plan, events);
  if (!run) return fail(run.error());
  if (notOverwrittenCount > kShownNotOverwritten) {
    out.problems("  (and " + std::to_string(notOverwrittenCount - kShownNotOverwritten) +
                 " more that exist, not overwritten)\n");
  }
  if (run->ended && !run->ended->find<Stopped>()) return fail(stoppedEarly(run->stats, *run->ended));
  if (run->ended) return fail(*run->ended);
  if (out.landed && placement.kind == Placement::Kind::intoFolder) {
    if (auto folder = landing.below(placement.target)) out.landed(*folder);
  }
  return run->stats;
}

}  // namespace ombrix
