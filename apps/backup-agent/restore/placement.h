// Where the entries of a restore land, and what a restore does with each
// before anything is written: the selection, the place of every entry
// (into a folder, back where it came from, or into a folder the website
// chose), the paths refused, and the places that two entries, or a file
// and a folder, would share. Both restores and `verify` decide here.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "manifest.h"
#include "platform/trust.h"
#include "util/error.h"

namespace ombrix {

// The non-empty pieces of a manifest path between its separators, "/":
// a backslash there is part of a name (a Windows agent writes its
// backslashes as "/"), never split into folders on any system.
std::vector<std::string> manifestPieces(const std::string& p);
// Where manifest path p lands inside root, or why it cannot.
Result<std::string> localPath(const std::string& root, const std::string& p);
// Whether manifest path p is at or under prefix (letter case ignored where
// the file system ignores it).
bool underPrefix(const std::string& p, const std::string& prefix);
// The first selected path that p lies at or under, as it was given.
std::optional<std::string> selectedFor(const std::string& p, const std::vector<std::string>& paths);
// Where p was backed up from on this machine.
Result<std::string> originalPath(const std::string& p);
// Where p lands in the chosen folder: the last piece of the selected path
// and everything below it; below the root "/", where localPath puts it.
Result<std::string> folderPath(const std::string& target, const std::string& selected, const std::string& p);

// Where a restore puts the entries it selects.
struct Placement {
  enum class Kind {
    intoFolder,    // the whole manifest path below the target (localPath)
    original,      // back where they were backed up from (originalPath)
    chosenFolder,  // the selected item and what is below it, in the target (folderPath)
  };
  Kind kind = Kind::intoFolder;
  std::string target;  // absolute and cleaned; none for `original`
};

// Paths kept compactly for a list of millions: each as the part that
// differs from the path before it (a manifest's neighbours share long
// beginnings), with a whole one every few, so that any of them can be read
// back after a few steps.
class PathList {
 public:
  // The number that reads it back.
  size_t add(std::string_view p);
  std::string at(size_t number) const;

 private:
  static constexpr size_t kWholeEvery = 16;

  std::string bytes_;            // per path: the length shared with the one before, the rest's length, the rest
  std::vector<size_t> wholes_;   // where every kWholeEvery-th path begins in bytes_
  std::string last_;
  size_t count_ = 0;
};

// What a restore does with one entry.
struct RestoreStep {
  enum class Kind { none, skip, fail, folder, file };
  // exists: something is at a file's place; inPlace (found when the file
  // is about to be written over): a file with the entry's very bytes.
  enum class Skip { link, exists, inPlace };
  Kind kind = Kind::none;
  std::string root;    // of a folder or file: no link below it is passed
  std::string local;   // where it lands; for a failed step, empty when its path was refused
  std::string reason;  // of a failed step
  Skip skip = Skip::link;
};

// Decides, entry after entry in manifest order, what a restore does with
// each: entries outside the selection are passed over; the paths the
// placement refuses fail; links are skipped; an entry fails that lands on
// the place of another, below a file another puts there, or as a file
// where another needs a folder; unless overwriting, an item already at a
// file's place (asked of `taken`, when given) skips it. Back in place, the
// root of each step is the folder of the job's path its entry was backed up
// below (the path itself when it is a folder), where no one but root and
// this process's user could redirect the way there (`redirectable`), so
// that the links the backup followed at and above a job's path are followed
// again; else the drive root (or "/"). No link below the root is passed.
class RestoreDecider {
 public:
  // Whether something is at local (inside root), or why that cannot be told.
  using Taken = std::function<Result<bool>(const std::string& root, const std::string& local)>;
  // Whether others than root and this process's user could change where
  // the local path leads.
  using Redirectable = std::function<bool(const std::string& local)>;

  RestoreDecider(Placement placement, std::vector<std::string> selection, bool overwrite, Taken taken,
                 Redirectable redirectable = othersCanRedirect);
  RestoreStep decide(const Entry& entry);

 private:
  enum class Use : uint8_t { file, folder, holdsOthers };  // held by an entry, or only a folder above entries
  struct Place {
    uint32_t entry;  // the entry that took it first, in paths_
    Use use;
  };
  struct Landing {
    std::string root, local;
  };

  Result<Landing> land(const Entry& entry, const std::string& selected) const;
  // Back in place: the job's path that the entry was backed up below. The
  // walk writes each job path's own line before those of what it holds, so
  // an entry outside the last one begins the next.
  void followJobPath(const Entry& entry);
  std::optional<std::string> conflict(const Entry& entry, const Landing& landing);

  Placement placement_;
  std::vector<std::string> selection_;
  bool overwrite_;
  Taken taken_;
  Redirectable redirectable_;
  std::optional<std::string> jobPath_;  // as the manifest writes it
  std::string jobRoot_;                 // where its steps begin; empty: the drive root
  // By the hash of the placeKey: a restore of millions of files keeps one
  // small record per place. (Two places taken for one by a chance equal
  // hash, one in 2^64 for each pair, would fail the second entry.)
  std::unordered_map<uint64_t, Place> places_;
  PathList paths_;  // of the entries that took places

};

}  // namespace ombrix
