#include "walk.h"

#include <unordered_set>

#include "chunker.h"
#include "config.h"
#include "manifest.h"
#include "patterns.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "util/text.h"
#include "version.h"

namespace ombrix {

void runResult::addError(const std::string& path, const Error& error) {
  ++ErrCount;
  if (Errors.size() < kMaxProblemTexts) Errors.push_back(path + ": " + error.message());
}

namespace {

std::string slashes(std::string s) {
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

std::string lastElement(const std::string& path) {
  size_t sep = path.find_last_of("/\\");
  return sep == std::string::npos ? path : path.substr(sep + 1);
}

class Walker {
 public:
  Walker(const Job& job, Uploader& uploader, const FileIndex* oldIndex)
      : job_(job), uploader_(uploader), old_(oldIndex), home_(slashes(homeDir())), buffer_(kChunkBytes) {}

  Result<runResult> run() {
    appendManifestHeader(result_.Manifest, kVersion, timeNow().sec, hostName(), job_.ID, kOSName);
    for (const std::string& jobPath : job_.Paths) {
      auto root = absolutePath(expandPath(jobPath));
      if (!root) {
        result_.addError(jobPath, root.error());
        continue;
      }
      auto info = statPath(*root);
      if (!info) {
        result_.addError(*root, info.error());
        continue;
      }
      if (auto s = visit(*root, true, *info); !s) return fail(s.error());
    }
    return std::move(result_);
  }

 private:
  // Visits one item; `info` is its information when the caller already has it.
  Status visit(const std::string& p, bool isRoot, std::optional<FileInfo> info) {
    std::string q = slashes(p);
    if (!visited_.insert(q).second) return {};
    if (q == home_ || q.starts_with(home_ + "/")) return {};
    if (!isRoot && excluded(job_.Excludes, q, lastElement(p))) return {};
    if (!info) {
      auto read = statPath(p);
      if (!read) {
        result_.addError(p, read.error());
        return {};
      }
      info = *read;
    }
    Entry entry;
    entry.P = q;
    entry.M = floorSeconds(info->mtimeNs);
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
        return visitContents(p, isRoot);
      case FileInfo::Kind::other:
        return {};
      case FileInfo::Kind::file: {
        const cached* old = nullptr;
        if (old_) {
          auto it = old_->find(q);
          if (it != old_->end()) old = &it->second;
        }
        auto chunks = fileChunks(p, *info, old, uploader_, buffer_);
        if (!chunks) {
          if (chunks.error().find<FatalError>()) return fail(*chunks.error().cause());
          result_.addError(p, chunks.error());
          return {};
        }
        entry.T = "f";
        entry.S = info->size;
        entry.C = *chunks;
        result_.Index[q] = cached{info->size, info->mtimeNs, std::move(*chunks)};
        break;
      }
    }
    appendManifestEntry(result_.Manifest, entry);
    return {};
  }

  Status visitContents(const std::string& p, bool isRoot) {
    DirListing listing = listDir(p);
    if (listing.error) {
      result_.addError(p, *listing.error);
      if (!isRoot) return {};
    }
    for (const DirEntry& entry : listing.entries) {
      if (auto s = visit(joinPath(p, entry.name), false, entry.info); !s) return s;
    }
    return {};
  }

  static int64_t floorSeconds(int64_t ns) { return ns / 1000000000 - (ns % 1000000000 < 0 ? 1 : 0); }

  const Job& job_;
  Uploader& uploader_;
  const FileIndex* old_;
  std::string home_;
  std::vector<char> buffer_;
  std::unordered_set<std::string> visited_;
  runResult result_;
};

}  // namespace

Result<runResult> build(const Job& job, Uploader& uploader, const FileIndex* oldIndex) {
  return Walker(job, uploader, oldIndex).run();
}

}  // namespace ombrix
