#include "restore.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <random>
#include <unordered_map>

#include "chunker.h"
#include "fetchahead.h"
#include "platform/fs.h"
#include "util/gzip.h"
#include "util/sha256.h"
#include "util/stop.h"
#include "util/text.h"

namespace ombrix {

Result<std::string> unpackChunk(const std::string& name, ChunkData chunk) {
  std::string content = std::move(chunk.bytes);
  if (chunk.encoding == "gzip") {
    auto raw = gunzip(content, kMaxChunkOutput);
    if (!raw) return fail(Error::chain(raw.error().message(), raw.error(), std::make_shared<DamagedChunk>()));
    content = std::move(*raw);
  }
  if (shaHex(content) != name) {
    return fail(Error("chunk " + name.substr(0, 12) + "\xe2\x80\xa6 is damaged (hash mismatch)",
                      std::make_shared<DamagedChunk>()));
  }
  return content;
}

Result<std::string> fetchChunk(const Client& client, const std::string& name) {
  auto chunk = client.getChunk(name);
  if (!chunk) return fail(chunk.error());
  return unpackChunk(name, std::move(*chunk));
}

Result<std::vector<Entry>> manifestEntries(const Client& client, const Snapshot& snapshot) {
  // Every finished backup has a file list of at least its header line.
  if (snapshot.Manifest.empty()) {
    return fail("backup " + quote(snapshot.ID) + " (" + (snapshot.State.empty() ? "unfinished" : snapshot.State) +
                ") has no file list: nothing in it can be listed or restored");
  }
  std::string text;
  for (const std::string& name : snapshot.Manifest) {
    auto piece = fetchChunk(client, name);
    if (!piece) return failWrap("reading the snapshot's file list", piece.error());
    text += *piece;
  }
  std::vector<Entry> entries;
  bool first = true;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + start, end - start);
    if (line.size() > kMaxManifestLine) return fail("bufio.Scanner: token too long");
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (trimUnicodeSpace(line).empty()) continue;
    if (first) {
      first = false;
      auto header = parseJson(line);
      if (header && header->is_object() && header->contains("v")) continue;
    }
    Entry entry;
    if (auto s = decodeRecord(line, entry); !s) return failWrap("the snapshot's file list is damaged", s.error());
    entries.push_back(std::move(entry));
  }
  return entries;
}

namespace {

// The pieces of a manifest path as folder names, or why it is refused. A
// path that is only separators (the root "/") has no pieces. Only "/"
// separates: a Windows agent writes its backslashes as "/", so a backslash
// in a manifest path is part of a name (from a Linux machine), which a
// system that cannot hold it refuses instead of making folders of it.
Result<std::vector<std::string>> safePieces(const std::string& p) {
  std::vector<std::string> pieces;
  size_t start = 0;
  while (start <= p.size()) {
    size_t slash = p.find('/', start);
    if (slash == std::string::npos) slash = p.size();
    std::string piece = p.substr(start, slash - start);
    start = slash + 1;
    if (piece.empty()) continue;
    // A drive (C:) becomes a folder named C; only a path's first piece is one.
    if (pieces.empty() && piece.back() == ':') piece.pop_back();
    if (piece.empty() || piece == "." || piece == ".." || piece.find('\0') != std::string::npos) {
      return fail("refusing unsafe path " + quote(p));
    }
    if (nameIsReserved(piece)) return fail("cannot create " + quote(p) + " on Windows");
    pieces.push_back(std::move(piece));
  }
  return pieces;
}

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

// The name of a whole chunk of zero bytes: restored as a hole, never fetched.
const std::string& zeroChunkName() {
  static const std::string name = shaHex(std::string(kChunkBytes, '\0'));
  return name;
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
  if (s) s = file->finish(entry.S, entry.Mode, entry.M);
  if (s) s = putInPlace(folder, tmp, name, existing);
  if (!s) {
    file.reset();
    (void)folder.removeFile(tmp);
  }
  return s;
}

}  // namespace

Result<std::string> localPath(const std::string& root, const std::string& p) {
  if (p.empty()) return fail("empty path");
  auto pieces = safePieces(p);
  if (!pieces) return fail(pieces.error());
  std::string out = root;
  for (const std::string& piece : *pieces) out = joinPath(out, piece);
  return out;
}

bool underPrefix(const std::string& p, const std::string& prefix) {
  if (prefix.empty()) return true;
  // Letter case counts where the file system tells names apart by it: on
  // Linux, --path /Docs must not also pick /docs for an --overwrite.
  // The prefix is the user's (backslashes allowed on Windows); p is in the
  // manifest's form already, where a backslash is part of a name.
  std::string a = placeKey(p), b = placeKey(trimRight(manifestForm(prefix), '/'));
  return a == b || a.starts_with(b + "/");
}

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

bool diskFull(const Error& error) { return isSysKind(error, SysError::Kind::noSpace); }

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

Result<bool> placeTaken(FolderChain& folders, const std::string& root, const std::string& local) {
  auto names = relativeNames(root, local);
  if (!names) return fail(names.error());
  std::optional<std::string> name;
  if (!names->empty()) {
    name = std::move(names->back());
    names->pop_back();
  }
  auto notFound = [](const Error& error) { return isSysKind(error, SysError::Kind::notFound); };
  auto folder = folders.look(root, *names);
  if (!folder) return notFound(folder.error()) ? Result<bool>(false) : fail(folder.error());
  if (!name) return true;
  auto info = (*folder)->childInfo(*name);
  if (!info) return notFound(info.error()) ? Result<bool>(false) : fail(info.error());
  return true;
}

Result<bool> restoreFileStep(FetchAhead& chunks, size_t file, FolderChain& folders, const RestoreStep& step,
                             const Entry& entry, bool overwrite, Progress* progress) {
  if (!overwrite) {
    auto taken = placeTaken(folders, step.root, step.local);
    if (!taken) return fail(taken.error());
    if (*taken) return false;
  }
  auto next = [&](const std::string& name) { return chunks.next(file, name); };
  Existing existing = overwrite ? Existing::replace : Existing::keep;
  if (auto s = restoreFile(next, folders, step.root, step.local, entry, existing, progress); !s) {
    if (s.error().find<PlaceTaken>()) return false;
    return fail(s.error());
  }
  return true;
}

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

namespace {

Error interrupted() { return Error("the restore was interrupted", std::make_shared<Stopped>()); }

Error stoppedByFullDisk(const restoreStats& stats, const Error& cause) {
  return Error::wrap("the disk is full, so the restore stopped after " + std::to_string(stats.Files) + " file(s) (" +
                         humanBytes(stats.Bytes) + "); those stay restored and nothing half-written is left",
                     cause);
}

using Kind = RestoreStep::Kind;

// The totals of a restore: the files it is to write.
void expectFiles(Progress& progress, const std::vector<Entry>& entries, const std::vector<RestoreStep>& steps) {
  int64_t files = 0, bytes = 0;
  for (size_t i = 0; i < steps.size(); ++i) {
    if (steps[i].kind == Kind::file) ++files, bytes += entries[i].S;
  }
  progress.expect(files, bytes, false);
}

std::string notOverwritten(const std::string& local) { return "  exists, not overwritten: " + local + "\n"; }

RestoreStep failedStep(std::string line, std::string reason) {
  return {Kind::fail, "", "", std::move(line), std::move(reason)};
}

RestoreStep failedAt(const std::string& local, std::string reason) {
  return failedStep("  failed: " + local + ": " + reason + "\n", reason);
}

}  // namespace

RestoreDecider::RestoreDecider(std::string target, std::string prefix, bool overwrite, FolderChain* folders)
    : target_(std::move(target)), prefix_(std::move(prefix)), overwrite_(overwrite), folders_(folders) {}

RestoreStep RestoreDecider::decide(const Entry& entry) {
  if (!underPrefix(entry.P, prefix_)) return {};
  auto local = localPath(target_, entry.P);
  if (!local) return failedStep("  skipped: " + local.error().message() + "\n", local.error().message());
  if (entry.T == "l") return {Kind::skip, "", "", "  skipped symbolic link " + entry.P + " -> " + entry.Target + "\n"};
  bool folder = entry.T == "d";
  if (!folder && *local == target_) {
    std::string reason = "refusing to put the file " + quote(entry.P) + " in the place of the target folder";
    return failedStep("  skipped: " + reason + "\n", reason);
  }
  if (auto reason = conflict(entry, *local)) return failedAt(*local, *reason);
  if (folder) return {Kind::folder, target_, *local, ""};
  if (!overwrite_ && folders_) {
    auto taken = placeTaken(*folders_, target_, *local);
    if (!taken) return failedAt(*local, taken.error().message());
    if (*taken) return {Kind::skip, "", "", notOverwritten(*local)};
  }
  return {Kind::file, target_, *local, ""};
}

// Names that differ only where this system cannot tell them apart land on
// one place: the second entry fails instead of being mixed up with the
// first. The folders above each place are recorded too, so that a file is
// never put where another entry needs a folder, nor anything below a file.
std::optional<std::string> RestoreDecider::conflict(const Entry& entry, const std::string& local) {
  std::string key = placeKey(local);
  size_t targetLength = placeKey(target_).size();
  std::vector<size_t> above;  // the lengths of the keys of the folders between the target and the place
  for (size_t sep = key.find(kPathSeparator, targetLength); sep != std::string::npos;
       sep = key.find(kPathSeparator, sep + 1)) {
    if (sep > targetLength) above.push_back(sep);
  }
  for (size_t length : above) {
    auto held = places_.find(std::string_view(key).substr(0, length));
    if (held == places_.end() || held->second.use != Use::file) continue;
    auto through = localPath(target_, held->second.p);
    return "refusing to restore through " + quote(through ? *through : held->second.p) + ", which is not a folder";
  }
  Use use = entry.T == "d" ? Use::folder : Use::file;
  auto there = places_.find(key);
  if (there != places_.end()) {
    if (there->second.use != Use::holdsOthers) {
      return quote(entry.P) + " lands on the same place as " + quote(there->second.p);
    }
    if (use == Use::file) return quote(entry.P) + " lands on the same place as the folder of " + quote(there->second.p);
    there->second = {entry.P, use};
  } else {
    places_.emplace(key, Place{entry.P, use});
  }
  for (size_t length : above) {
    std::string_view folder = std::string_view(key).substr(0, length);
    if (!places_.contains(folder)) places_.emplace(std::string(folder), Place{entry.P, Use::holdsOthers});
  }
  return std::nullopt;
}

namespace {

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

bool writesAnything(const std::vector<RestoreStep>& steps) {
  return std::ranges::any_of(steps, [](const RestoreStep& s) { return s.kind == Kind::folder || s.kind == Kind::file; });
}

}  // namespace

Status checkSelection(const std::vector<Entry>& entries, const std::string& prefix) {
  if (prefix.empty() || selectsAny(entries, prefix)) return {};
  return fail(nothingAtPath(entries, prefix));
}

Result<restoreStats> restore(const Client& client, const Snapshot& snapshot, const std::string& target,
                             const std::string& prefix, bool overwrite, const RestoreOutput& out) {
  auto entries = manifestEntries(client, snapshot);
  if (!entries) return fail(entries.error());
  if (auto s = checkSelection(*entries, prefix); !s) return fail(s.error());
  std::vector<RestoreStep> steps;
  FolderChain folders;
  RestoreDecider decider(target, prefix, overwrite, &folders);
  for (const Entry& entry : *entries) steps.push_back(decider.decide(entry));
  if (writesAnything(steps)) {
    if (auto s = checkTarget(target); !s) return fail(s.error());
  }
  FetchAhead chunks(client, chunksToFetch(*entries, steps));
  if (out.meter) expectFiles(*out.meter, *entries, steps);
  restoreStats stats;
  std::vector<dirTime> dirTimes;
  size_t files = 0;
  for (size_t i = 0; i < steps.size(); ++i) {
    if (client.stopRequested()) return fail(interrupted());
    const RestoreStep& step = steps[i];
    const Entry& entry = (*entries)[i];
    if (step.kind == Kind::skip) {
      out.problem(step.problem);
      ++stats.Skipped;
    } else if (step.kind == Kind::fail) {
      out.problem(step.problem);
      ++stats.Failed;
    } else if (step.kind == Kind::folder) {
      // A folder that was there before keeps its own permissions, unless
      // the user asked for everything to be put back as it was.
      bool applyMode = overwrite || !placeTaken(folders, target, step.local).value_or(true);
      if (auto s = restoreFolder(folders, target, step.local); !s) {
        if (diskFull(s.error())) {
          applyFolderTimes(folders, target, dirTimes);
          return fail(stoppedByFullDisk(stats, s.error()));
        }
        out.problem("  failed: " + s.error().message() + "\n");
        ++stats.Failed;
        continue;
      }
      dirTimes.push_back({step.local, entry.M, entry.Mode, applyMode});
      ++stats.Dirs;
    } else if (step.kind == Kind::file) {
      if (out.meter) out.meter->start(entry.P);
      auto restored = restoreFileStep(chunks, files++, folders, step, entry, overwrite, out.meter);
      if (out.meter) out.meter->finish();
      if (!restored) {
        if (restored.error().find<Stopped>()) return fail(interrupted());
        if (diskFull(restored.error())) {
          applyFolderTimes(folders, target, dirTimes);
          return fail(stoppedByFullDisk(stats, restored.error()));
        }
        out.problem("  failed: " + step.local + ": " + restored.error().message() + "\n");
        ++stats.Failed;
        continue;
      }
      if (!*restored) {
        out.problem(notOverwritten(step.local));
        ++stats.Skipped;
        continue;
      }
      ++stats.Files;
      stats.Bytes += entry.S;
      if (stats.Files % 100 == 0) out.progress("  " + std::to_string(stats.Files) + " files, " + humanBytes(stats.Bytes) + "\n");
    }
  }
  applyFolderTimes(folders, target, dirTimes);
  return stats;
}

}  // namespace ombrix
