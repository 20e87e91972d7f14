#include "walk.h"

#include <unordered_set>

#include "chunker.h"
#include "config.h"
#include "manifest.h"
#include "patterns.h"
#include "platform/env.h"
#include "platform/fs.h"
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

int64_t floorSeconds(int64_t ns) { return ns / 1000000000 - (ns % 1000000000 < 0 ? 1 : 0); }

class Walker {
 public:
  Walker(const Job& job, Uploader& uploader, const FileIndex* oldIndex)
      : job_(job), uploader_(uploader), old_(oldIndex), buffer_(kChunkBytes) {
    std::string home = homeDir();
    homePath_ = manifestForm(home);
    if (auto info = statTarget(home); info && info->fileId != 0) homeIdentity_ = *info;
    if (auto info = statTarget(configPath()); info && info->fileId != 0) configIdentity_ = *info;
  }

  Result<runResult> run() {
    appendManifestHeader(result_.Manifest, kVersion, timeNow().sec, hostName(), job_.ID, kOSName);
    size_t rootsRead = 0;
    for (const std::string& jobPath : job_.Paths) {
      auto root = absolutePath(expandPath(jobPath));
      if (!root) {
        result_.addError(jobPath, root.error());
        continue;
      }
      auto info = rootInfo(*root);
      if (!info) {
        result_.addError(*root, info.error());
        continue;
      }
      size_t before = result_.Manifest.size();
      rootUnlisted_ = false;
      if (auto s = visit(*root, "", true, *info); !s) return fail(s.error());
      if (result_.Manifest.size() > before && !rootUnlisted_) ++rootsRead;
    }
    // A run that could read none of the job's paths is no backup at all.
    if (rootsRead == 0 && !result_.Errors.empty()) return fail("nothing could be backed up: " + result_.Errors[0]);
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

  bool underHomePath(const std::string& q) const { return q == homePath_ || q.starts_with(homePath_ + "/"); }
  // The home folder, or the configuration with the machine's token in it,
  // reached by another name (a link at a job path, a hard link).
  bool isOwnItem(const FileInfo& info) const {
    for (const auto& own : {homeIdentity_, configIdentity_}) {
      if (own && info.kind == own->kind && info.device == own->device && info.fileId == own->fileId) return true;
    }
    return false;
  }

  // Visits one item; `name` is its own name (empty for a job path),
  // `info` its information when the listing already has it, and
  // `listedAsDir` whether the listing called it a folder.
  Status visit(const std::string& p, const std::string& name, bool isRoot, std::optional<FileInfo> info,
               bool listedAsDir = false) {
    if (uploader_.stopRequested()) return fail(stoppedError());
    std::string q = manifestForm(p);
    if (!isValidUtf8(q)) {
      result_.addError(quote(p), Error("the name is not valid UTF-8, so it cannot be recorded"));
      return {};
    }
    if (!visited_.insert(q).second || underHomePath(q)) return {};
    if (!isRoot && excluded(job_.Excludes, q, name)) return {};
    if (!info) {
      auto read = statPath(p);
      if (!read) {
        result_.addError(p, read.error());
        // A folder without a line of its own: what is inside may still be
        // readable, and is not to be lost without a word.
        return listedAsDir ? visitContents(p, false, FileInfo{}) : Status();
      }
      info = *read;
    }
    if (isOwnItem(*info)) return {};
    Entry entry;
    entry.P = q;
    entry.M = info->mtime.sec;
    entry.Mode = info->mode;
    switch (info->kind) {
      case FileInfo::Kind::symlink: {
        auto target = readLink(p);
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
        appendManifestEntry(result_.Manifest, entry);
        return visitContents(p, isRoot, *info);
      case FileInfo::Kind::other:
        return {};
      case FileInfo::Kind::file:
        if (auto s = fileEntry(p, isRoot, *info, entry); !s || entry.T.empty()) return s;
        break;
    }
    appendManifestEntry(result_.Manifest, entry);
    return {};
  }

  // Fills the entry of a regular file and its index record; leaves the
  // entry without a kind when the file gets no line.
  Status fileEntry(const std::string& p, bool isRoot, const FileInfo& listed, Entry& entry) {
    const cached* old = nullptr;
    if (old_) {
      auto it = old_->find(entry.P);
      if (it != old_->end()) old = &it->second;
    }
    auto chunks = fileChunks(p, listed, old, uploader_, buffer_, isRoot ? FinalLink::follow : FinalLink::refuse);
    if (!chunks) {
      const Error& error = chunks.error();
      if (error.find<FatalError>()) return fail(*error.cause());
      if (!error.find<ChangedWhileRead>()) {
        result_.addError(p, error);
      } else if (old && old->Chunks) {
        // A file that changes all the time (a log) would otherwise never
        // be in any backup: its last good copy stands.
        result_.addError(p, Error(error.message() + kKeptOldCopy));
        entry.T = "f";
        entry.S = old->Size;
        entry.M = floorSeconds(old->MtimeNs);
        entry.C = *old->Chunks;
        result_.Index[entry.P] = *old;
      } else {
        result_.addError(p, Error(error.message() + kReadNextTime));
      }
      return {};
    }
    const FileInfo& read = chunks->info;
    entry.T = "f";
    entry.S = read.size;
    entry.M = read.mtime.sec;
    entry.Mode = read.mode;
    result_.Index[entry.P] = cached{read.size, read.mtime.nanos(), chunks->names, read.ctime.nanos(), read.fileId};
    entry.C = std::move(chunks->names);
    return {};
  }

  Status visitContents(const std::string& p, bool isRoot, const FileInfo& info) {
    DirListing listing = listDir(p, info, isRoot ? FinalLink::follow : FinalLink::refuse);
    if (listing.error) {
      result_.addError(p, *listing.error);
      if (!isRoot) return {};
      rootUnlisted_ = true;
    }
    for (const DirEntry& entry : listing.entries) {
      if (auto s = visit(joinPath(p, entry.name), entry.name, false, entry.info, entry.isDir); !s) return s;
    }
    return {};
  }

  const Job& job_;
  Uploader& uploader_;
  const FileIndex* old_;
  std::string homePath_;
  std::optional<FileInfo> homeIdentity_, configIdentity_;
  bool rootUnlisted_ = false;  // the job path being walked is a folder that could not be listed
  std::vector<char> buffer_;
  std::unordered_set<std::string> visited_;
  runResult result_;
};

}  // namespace

Result<runResult> build(const Job& job, Uploader& uploader, const FileIndex* oldIndex) {
  return Walker(job, uploader, oldIndex).run();
}

}  // namespace ombrix
