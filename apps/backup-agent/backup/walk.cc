#include "walk.h"

#include <unordered_set>

#include "chunker.h"
#include "config.h"
#include "manifest.h"
#include "patterns.h"
#include "platform/clock.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "util/sha256.h"
#include "util/stop.h"
#include "util/text.h"
#include "version.h"

namespace ombrix {

void runResult::addError(const std::string& path, const Error& error) {
  ++ErrCount;
  if (Errors.size() < kMaxProblemTexts) Errors.push_back(path + ": " + error.message());
}

namespace {

constexpr const char* kKeptOldCopy = "; the copy of the last backup is kept";
constexpr const char* kReadNextTime = "; it will be backed up next time";
constexpr const char* kOwnFolder = "the agent's own folder";

int64_t floorSeconds(int64_t ns) { return ns / 1000000000 - (ns % 1000000000 < 0 ? 1 : 0); }

// Whether `path` is `folder` or lies below it (both in manifest form).
bool isWithin(std::string_view path, std::string_view folder) {
  if (!path.starts_with(folder)) return false;
  return path.size() == folder.size() || folder.ends_with('/') || path[folder.size()] == '/';
}

// A child's path from a clean folder path and a name from its listing,
// which holds no separator: what joinPath gives, without its cleaning.
std::string childPath(const std::string& folder, const std::string& name) {
  std::string out;
  out.reserve(folder.size() + 1 + name.size());
  out = folder;
  if (!out.empty() && out.back() != '/' && out.back() != kPathSeparator) out += kPathSeparator;
  out += name;
  return out;
}

// Hears nothing: the observer of a walk that has none.
WalkObserver& unobserved() {
  static WalkObserver none;
  return none;
}

// The walk of a backup; of a dry run without an uploader and a new index.
class Walker {
 public:
  Walker(const Job& job, const JobRoots& roots, Uploader* uploader, FileIndex* oldIndex, IndexWriter* newIndex, const ReadPaths& paths,
         WalkObserver& observer, const StopSignal* stop, RereadPolicy reread)
      : job_(job),
        roots_(roots),
        paths_(paths),
        exclusions_(job.Excludes),
        uploader_(uploader),
        old_(oldIndex),
        new_(newIndex),
        observer_(observer),
        stop_(stop),
        reread_(std::move(reread)),
        buffer_(kChunkBytes),
        manifest_([this](std::string piece) { return takePiece(std::move(piece)); }) {
    std::string home = homeDir();
    homePath_ = manifestForm(home);
    homePrefix_ = homePath_ + "/";
    if (auto info = statTarget(home); info && info->fileId != 0) homeIdentity_ = *info;
    if (auto info = statTarget(configPath()); info && info->fileId != 0) configIdentity_ = *info;
  }

  Result<runResult> run() {
    appendManifestHeader(manifest_.text(), kVersion, timeNow().sec, hostName(), job_.ID, kOSName);
    size_t rootsRead = 0;
    for (size_t i = 0; i < roots_.size(); ++i) {
      if (!roots_[i]) {
        result_.addError(job_.Paths[i], roots_[i].error());
        continue;
      }
      auto info = rootInfo(paths_.readPath(*roots_[i]));
      if (!info) {
        // The system's own words for it ("GetFileInformationByHandle ...:
        // File not found") name a call, not what is wrong.
        result_.addError(*roots_[i], isSysKind(info.error(), SysError::Kind::notFound)
                                         ? Error("there is no such file or folder")
                                         : info.error());
        continue;
      }
      int64_t before = lines_;
      rootUnlisted_ = false;
      tracked_ = overlapsAnother(roots_, i);
      if (auto s = visit(*roots_[i], "", true, *info); !s) return fail(s.error());
      if (lines_ > before && !rootUnlisted_) ++rootsRead;
    }
    for (std::string& text : result_.Errors) text = paths_.originalText(std::move(text));
    // A run that could read none of the job's paths is no backup at all.
    if (rootsRead == 0 && !result_.Errors.empty()) return fail("nothing could be backed up: " + result_.Errors[0]);
    if (auto s = manifest_.finish(); !s) return fail(s.error());
    return std::move(result_);
  }

 private:
  // A job path is what the user named: a link or junction there is
  // followed (links below it are recorded as links).
  static Result<FileInfo> rootInfo(const std::string& root) {
    auto info = statPath(root);
    if (!info) return info;
    if (info->kind == FileInfo::Kind::symlink || info->kind == FileInfo::Kind::other) info = statTarget(root);
    if (!info) return info;
    if (info->kind != FileInfo::Kind::file && info->kind != FileInfo::Kind::dir) {
      return fail("not a file or folder, so it cannot be backed up");
    }
    return info;
  }

  // Paths below one job path are all different, so the visited paths need
  // keeping only where two job paths overlap: a walk of a job path that
  // overlaps no other never meets a path seen before.
  static bool overlapsAnother(const JobRoots& roots, size_t i) {
    std::string root = manifestForm(*roots[i]);
    for (size_t j = 0; j < roots.size(); ++j) {
      if (j == i || !roots[j]) continue;
      std::string other = manifestForm(*roots[j]);
      if (isWithin(root, other) || isWithin(other, root)) return true;
    }
    return false;
  }

  // The home folder, or the configuration with the machine's token in it,
  // reached by another name (a link at a job path, a hard link).
  bool isOwnItem(const FileInfo& info) const {
    for (const auto& own : {homeIdentity_, configIdentity_}) {
      if (own && info.kind == own->kind && info.sameItemAs(*own)) return true;
    }
    return false;
  }

  bool stopRequested() const { return uploader_ ? uploader_->stopRequested() : stop_ && stop_->requested(); }

  Status takePiece(std::string piece) {
    if (!uploader_) return {};
    std::string name = shaHex(piece);
    if (auto s = uploader_->add(name, std::move(piece), true); !s) return s;
    result_.ManifestPieces.push_back(std::move(name));
    return {};
  }

  Status writeLine(const Entry& entry) {
    appendManifestEntry(manifest_.text(), entry);
    ++lines_;
    return manifest_.cut();
  }

  // Visits one item; `name` is its own name (empty for a job path),
  // `info` its information when the listing already has it, and
  // `listedAsDir` whether the listing called it a folder.
  Status visit(const std::string& p, const std::string& name, bool isRoot, std::optional<FileInfo> info,
               bool listedAsDir = false) {
    if (stopRequested()) return fail(stoppedError());
    std::string q = manifestForm(p);
    if (!isValidUtf8(q)) {
      result_.addError(quote(p), Error("the name is not valid UTF-8, so it cannot be recorded"));
      return {};
    }
    if (tracked_ && !visited_.insert(q).second) return {};
    if (q == homePath_ || q.starts_with(homePrefix_)) return observer_.leftOut(p, kOwnFolder), Status();
    if (!isRoot && exclusions_.excludes(q, name)) return observer_.leftOut(p, "excluded by the job"), Status();
    if (!info) {
      auto read = statPath(paths_.readPath(p));
      if (!read) {
        result_.addError(p, read.error());
        // A folder without a line of its own: what is inside may still be
        // readable, and is not to be lost without a word.
        return listedAsDir ? visitContents(p, false, FileInfo{}) : Status();
      }
      info = *read;
    }
    if (isOwnItem(*info)) return observer_.leftOut(p, kOwnFolder), Status();
    // Never read (a read of an online-only file would download it): said,
    // not passed over in silence.
    if (!info->problem.empty()) return result_.addError(p, Error(info->problem)), Status();
    Entry entry;
    entry.P = std::move(q);
    entry.M = info->mtime.sec;
    entry.Mode = info->mode;
    switch (info->kind) {
      case FileInfo::Kind::symlink: {
        auto target = readLink(paths_.readPath(p));
        if (!target) {
          result_.addError(p, target.error());
          return {};
        }
        entry.T = "l";
        entry.Target = *target;
        break;
      }
      case FileInfo::Kind::dir:
        entry.T = "d";
        if (auto s = writeLine(entry); !s) return s;
        return visitContents(p, isRoot, *info);
      case FileInfo::Kind::other:
        return observer_.leftOut(p, "not a file, folder or link"), Status();
      case FileInfo::Kind::file:
        if (auto s = fileEntry(p, isRoot, *info, entry); !s || entry.T.empty()) return s;
        break;
    }
    return writeLine(entry);
  }

  // Fills the entry of a regular file and hands its record to the new
  // index; leaves the entry without a kind when the file gets no line.
  Status fileEntry(const std::string& p, bool isRoot, const FileInfo& listed, Entry& entry) {
    std::optional<cached> old;
    if (old_) old = old_->take(entry.P);
    if (old && unchanged(*old, listed)) {
      recordFile(listed, std::move(*old->Chunks), entry);
      observer_.file(p, listed.size, false);
      return {};
    }
    auto chunks = readChunks(p, isRoot, listed);
    if (!chunks) {
      const Error& error = chunks.error();
      if (error.find<FatalError>()) return fail(*error.cause());
      if (!error.find<ChangedWhileRead>()) return result_.addError(p, error), Status();
      const cached* kept = old && old->Chunks ? &*old : nullptr;
      result_.addError(p, changedWhileReading(p, error, kept));
      if (kept) keepLastCopy(p, std::move(*old), entry);
      return {};
    }
    recordFile(chunks->info, std::move(chunks->names), entry);
    observer_.file(p, chunks->info.size, true);
    return {};
  }

  // The file's chunks, read again after a pause while it changes as it is
  // read, up to the policy's number of reads. Each new read takes the file
  // now at the path: one saved as editors save (a new file renamed over the
  // old) is another file than the one listed.
  Result<FileChunks> readChunks(const std::string& p, bool isRoot, const FileInfo& listed) {
    observer_.reading(p);
    auto chunks = chunksOf(p, isRoot, listed);
    for (int read = 1; read < reread_.reads && !chunks && chunks.error().find<ChangedWhileRead>(); ++read) {
      if (reread_.pause && reread_.pause()) break;
      auto current = listedAgain(p, isRoot);
      if (!current) break;
      chunks = chunksOf(p, isRoot, *current);
    }
    return chunks;
  }

  // The regular file at `p` as a listing would find it now; none when
  // something else stands there, which the changed file's problem covers.
  std::optional<FileInfo> listedAgain(const std::string& p, bool isRoot) const {
    auto info = isRoot ? rootInfo(paths_.readPath(p)) : statPath(paths_.readPath(p));
    if (!info || info->kind != FileInfo::Kind::file || !info->problem.empty() || isOwnItem(*info)) {
      return std::nullopt;
    }
    return *info;
  }

  // The problem of a file that changed while it was read. After several
  // reads it is said as it is: whether the backup has a copy, and of when.
  Error changedWhileReading(const std::string& p, const Error& error, const cached* kept) {
    if (reread_.reads <= 1) return Error(error.message() + (kept ? kKeptOldCopy : kReadNextTime));
    if (result_.AlwaysChanging.size() < kKeptProblems) result_.AlwaysChanging.push_back(p);
    ++result_.AlwaysChangingCount;
    std::string text = "the file changed every time it was read (" + std::to_string(reread_.reads) + " times); ";
    if (!kept) return Error(text + "it has never been backed up");
    return Error(text + "the copy last backed up, modified " +
                 formatLocalMinutes(Time{floorSeconds(kept->MtimeNs), 0}) + ", is kept");
  }

  // A file that changes all the time (a log) would otherwise never be in
  // any backup: its last good copy stands.
  void keepLastCopy(const std::string& p, cached old, Entry& entry) {
    observer_.file(p, old.Size, false);
    entry.T = "f";
    entry.S = old.Size;
    entry.M = floorSeconds(old.MtimeNs);
    entry.C = *old.Chunks;
    if (new_) new_->add(entry.P, old);
  }

  // The file's chunks. A dry run opens the file as the backup does and
  // closes it unread (an open changes no access time), so that a file the
  // backup could not open is its problem too, with the same text; its
  // chunk list stays empty.
  Result<FileChunks> chunksOf(const std::string& p, bool isRoot, const FileInfo& listed) {
    FinalLink link = isRoot ? FinalLink::follow : FinalLink::refuse;
    if (uploader_) return fileChunks(paths_.readPath(p), listed, *uploader_, buffer_, link);
    auto opened = openListed(paths_.readPath(p), listed, link);
    // The backup reads through the volume's snapshot, which another
    // program's hold on the live file (a mail store open in its program)
    // does not reach.
    if (!opened && heldOpenElsewhere(opened.error())) return FileChunks{{}, listed};
    if (!opened) return fail(opened.error());
    return FileChunks{{}, opened->info};
  }

  void recordFile(const FileInfo& info, std::vector<std::string> names, Entry& entry) {
    cached record{info.size, info.mtime.nanos(), std::move(names), info.ctime.nanos(), info.fileId, info.fileIdHigh};
    if (new_) new_->add(entry.P, record);
    entry.T = "f";
    entry.S = info.size;
    entry.M = info.mtime.sec;
    entry.Mode = info.mode;
    entry.C = std::move(*record.Chunks);
  }

  Status visitContents(const std::string& p, bool isRoot, const FileInfo& info) {
    DirListing listing = listDir(paths_.readPath(p), info, isRoot ? FinalLink::follow : FinalLink::refuse);
    if (listing.error) {
      result_.addError(p, *listing.error);
      if (!isRoot) return {};
      rootUnlisted_ = true;
    }
    for (const DirEntry& entry : listing.entries) {
      if (auto s = visit(childPath(p, entry.name), entry.name, false, entry.info, entry.isDir); !s) return s;
    }
    return {};
  }

  const Job& job_;
  const JobRoots& roots_;
  const ReadPaths& paths_;
  Exclusions exclusions_;
  Uploader* uploader_;  // null in a dry run
  FileIndex* old_;
  IndexWriter* new_;  // null in a dry run
  WalkObserver& observer_;
  const StopSignal* stop_;  // of a dry run
  RereadPolicy reread_;
  std::string homePath_, homePrefix_;
  std::optional<FileInfo> homeIdentity_, configIdentity_;
  bool rootUnlisted_ = false;  // the job path being walked is a folder that could not be listed
  bool tracked_ = false;       // the job path being walked overlaps another: visited paths are kept
  std::vector<char> buffer_;
  std::unordered_set<std::string> visited_;
  PieceCutter manifest_;
  int64_t lines_ = 0;  // entry lines written
  runResult result_;
};

}  // namespace

namespace {

// A variable that is not set would leave a shorter path that names another
// folder (the parent, a whole drive, the working folder of the service),
// and an empty path the working folder itself: neither is backed up.
Result<std::string> jobRoot(const std::string& jobPath) {
  std::vector<std::string> unset;
  std::string expanded = expandPath(jobPath, &unset);
  if (!unset.empty()) return fail("the environment variable " + unset[0] + " is not set");
  if (expanded.empty()) return fail("the path is empty");
  return absolutePath(expanded);
}

}  // namespace

JobRoots jobRoots(const Job& job) {
  JobRoots roots;
  for (const std::string& jobPath : job.Paths) roots.push_back(jobRoot(jobPath));
  return roots;
}

Result<runResult> build(const Job& job, const JobRoots& roots, Uploader& uploader, FileIndex* oldIndex,
                        IndexWriter& newIndex, const ReadPaths& paths, WalkObserver* observer,
                        const RereadPolicy& reread) {
  return Walker(job, roots, &uploader, oldIndex, &newIndex, paths, observer ? *observer : unobserved(), nullptr,
                reread)
      .run();
}

Result<runResult> dryRun(const Job& job, FileIndex* oldIndex, WalkObserver& observer, const StopSignal* stop) {
  JobRoots roots = jobRoots(job);
  return Walker(job, roots, nullptr, oldIndex, nullptr, ReadPaths(), observer, stop, RereadPolicy{.reads = 1}).run();
}

}  // namespace ombrix
