// The restore engine, which the command line and the website's restores
// both run: reading a snapshot's manifest, fetching chunks checked against
// their names, deciding every entry (placement.h), and writing folders and
// files through paths that cannot leave their root. A restore never writes
// through a symbolic link or junction that exists inside its root, and a
// file is only replaced by a complete copy that matched its chunks and its
// size, and only when the restore overwrites. What differs between the
// roads is handed in: where the entries land, which are selected, and how
// each outcome is worded (RestoreEvents).
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "api.h"
#include "fetch.h"
#include "placement.h"
#include "platform/fs.h"
#include "progress.h"

namespace ombrix {

struct restoreStats {
  int Files = 0, Dirs = 0, Links = 0, Skipped = 0, Failed = 0;
  int64_t Bytes = 0;
  int InPlace = 0;  // files to overwrite that held the backup's bytes already, left as they were and not fetched
};

class MadeFolders;

// The folders one restore holds open: the chain from a root down that the
// last step went through (its first kHeldLevels levels), so that the next
// file of the same folder (or of one near it) opens only the levels that
// differ, instead of every level from the root down again. Each level is
// opened relative to the one above and never through a link, and each held
// one is checked to be still in its place whenever the chain is used again.
class FolderChain {
 public:
  // The folder at `names` below root, one level at a time: a link, junction
  // or other non-folder on the way is refused ("refusing to restore through
  // %q, which is not a folder"), never passed through. With `made`, missing
  // folders are made and recorded there.
  Result<std::shared_ptr<Folder>> open(const std::string& root, const std::vector<std::string>& names,
                                       MadeFolders* made);
  // The same to look into only, without making folders and without the
  // check of the held ones: a folder moved meanwhile can only mislead a look
  // (whether a place is taken), never a write, which opens them again.
  Result<std::shared_ptr<Folder>> look(const std::string& root, const std::vector<std::string>& names);
  // Lets every folder go: before folders that a failed step made are
  // removed again (on Windows a held folder cannot be).
  void clear();
  // Whether `there` is a folder that the chain made and that was kept
  // (MadeFolders::keep): the restore's own, not one that was there before.
  bool made(const FileInfo& there) const;

 private:
  friend class MadeFolders;
  static constexpr size_t kHeldLevels = 64;

  Result<std::shared_ptr<Folder>> reach(const std::string& root, const std::vector<std::string>& names,
                                        MadeFolders* made, bool checkHeld);

  std::string root_;
  std::vector<std::string> names_;
  std::vector<std::shared_ptr<Folder>> held_;  // root_, then one folder per name
  std::set<std::array<uint64_t, 3>> kept_;     // the folders made and kept, by their identities
};

// Hands out the chunk named, the file's next one to fetch, checked against
// its name.
using NextChunk = std::function<Result<std::string>(const std::string& name)>;

// What becomes of an item found at a file's place when the file is put
// there: replaced (--overwrite), or kept as it is.
enum class Existing { replace, keep };

// Marks the failure of a file that was not put in place because, with
// Existing::keep, something had come to its place meanwhile.
class PlaceTaken : public ErrorDetail {};

// Writes one file entry at local (inside root) through a temporary file in
// the same folder, which gets the entry's mode and time and is then renamed
// to local: over whatever is there with Existing::replace; with
// Existing::keep only while the name is free, in the same step as the
// rename (an item that appeared while the file was written stays, and the
// error has a PlaceTaken detail). Folders it had to make are removed again
// when it fails, and so is the temporary file. `next` is called once for
// each chunk but whole zero ones, and no more after an error. `progress`,
// when given, counts each chunk written.
Status restoreFile(const NextChunk& next, FolderChain& folders, const std::string& root, const std::string& local,
                   const Entry& entry, Existing existing, Progress* progress = nullptr);

// The manifest paths that several --path select, with what is below them:
// none given is everything ("").
std::vector<std::string> selectionOf(const std::vector<std::string>& paths);

// A list of entries read from the start each time: the entries are handed
// to the visit in order until it returns false; an error when the list
// cannot be read.
using EntryVisit = std::function<bool(const Entry&)>;
using EachEntry = std::function<Status(const EntryVisit&)>;
EachEntry eachOf(const std::vector<Entry>& entries);
EachEntry eachOf(ManifestReader& manifest);

// Marks the error of a selected path that selects nothing, so that each
// front end can word it its own way.
class NothingSelected : public ErrorDetail {
 public:
  explicit NothingSelected(std::string path) : path(std::move(path)) {}
  std::string path;  // the selected path, as it was given
};

// A --path that selects none of the entries is an error that shows how the
// backup writes its paths (the nearest ones; for a relative path, the full
// one it would be from this folder), with a NothingSelected detail. Each
// path of the selection is checked.
Status checkSelection(const EachEntry& entries, const std::vector<std::string>& selection);
Status checkSelection(const std::vector<Entry>& entries, const std::vector<std::string>& selection);

// What the engine does with a restore: where the entries land, which
// manifest paths are restored with what is below them ("" is everything),
// and whether what is at a file's place is replaced. With `tryTargetFirst`
// the placement's target folder is tried once before anything is written,
// so that one that cannot be written fails once instead of per entry. A
// backup of another system (`foreign`) has permission bits that mean
// nothing here (Windows makes them up): what it restores gets the modes of
// a plain create instead.
struct RestorePlan {
  Placement placement;
  std::vector<std::string> selection;
  bool overwrite = false;
  bool tryTargetFirst = false;
  bool foreign = false;
};

// Whether the snapshot was backed up on another kind of system than this
// one; one whose header does not say counts as this system's.
Result<bool> fromAnotherSystem(ManifestReader& manifest);

// Where an entry failed: when its step was decided, or while its folder or
// file was written.
enum class RestoreStage { decided, folder, file };

// How the engine tells its front end of each outcome, which the front end
// words and counts as it reports (lines on a terminal, a report to the
// server). Called on the restore's own thread.
struct RestoreEvents {
  // A link, or an item already at a file's place (step.skip says which).
  std::function<void(const Entry&, const RestoreStep&)> skipped = [](const Entry&, const RestoreStep&) {};
  std::function<void(const Entry&, const RestoreStep&, RestoreStage, const std::string& why)> failed =
      [](const Entry&, const RestoreStep&, RestoreStage, const std::string&) {};
  // After each file restored, with the counts so far.
  std::function<void(const restoreStats&)> restored = [](const restoreStats&) {};
  Progress* counters = nullptr;  // when given: the files to write, and how far the writing is
};

// Marks the end of a restore at a chunk that could not be fetched for a
// reason not its own (a server that does not answer, an error that outlasted
// the retries, a refused token): every other chunk would fare the same.
class Unfetched : public ErrorDetail {
 public:
  explicit Unfetched(std::string chunk) : chunk(std::move(chunk)) {}
  std::string chunk;  // its name
};

struct RestoreRun {
  restoreStats stats;
  // What ended it before every entry was tried: the stop (a Stopped
  // detail), the first write that found the disk full, or the first chunk
  // that could not be fetched for a reason not its own (an Unfetched
  // detail; the message is why).
  std::optional<Error> ended;
};

// Decides every entry of `entries` by the plan (for the totals and the
// check of the target), then reads them again and decides and writes them
// a batch at a time, folders and files in manifest order, the chunks
// fetched ahead; folder modes and times last. An error only when the list
// cannot be read or the target cannot be written at all.
Result<RestoreRun> runRestore(const Client& client, const EachEntry& entries, const RestorePlan& plan,
                              const RestoreEvents& events);

// Where the command-line restore prints: lines for standard output (a count
// every 100 files), the problem lines, and the counters of its status line.
struct RestoreOutput {
  std::function<void(const std::string&)> printed;
  std::function<void(const std::string&)> problems;
  Progress* counters = nullptr;
  // When given: the folder below the target that holds every selected
  // entry, where it is deeper than the target (a restore into a folder
  // writes each entry below its whole backed-up path).
  std::function<void(const std::string&)> landed;
};

// The command-line restore: the snapshot's entries at or under the paths of `selection`,
// into a folder as localPath places them (`intoFolder`) or back where they
// were backed up from (`original`, refused for another system's backup).
Result<restoreStats> restore(const Client& client, const Snapshot& snapshot, const Placement& placement,
                             const std::vector<std::string>& selection, bool overwrite, const RestoreOutput& out);

}  // namespace ombrix
