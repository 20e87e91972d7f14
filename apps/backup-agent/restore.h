// Restores from the command line: reading a snapshot's manifest, fetching
// chunks checked against their names, and writing files into a target
// folder through paths that cannot leave it. A restore never writes through
// a symbolic link or junction that exists inside the target, and a file is
// only replaced by a complete copy that matched its chunks and its size.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "api.h"
#include "fetchahead.h"
#include "manifest.h"
#include "platform/fs.h"
#include "progress.h"

namespace ombrix {

inline constexpr size_t kMaxChunkOutput = 9u << 20;
inline constexpr size_t kMaxManifestLine = 64u << 20;
inline constexpr const char* kRestoreSuffix = ".ombrix-restore";

// Marks a chunk that the server sent but that is not the chunk named: it
// does not unpack, or its bytes do not match its name.
class DamagedChunk : public ErrorDetail {};

// A chunk's raw bytes from its answer (gunzipped when "gzip"), checked
// against its name; a failure has a DamagedChunk detail.
Result<std::string> unpackChunk(const std::string& name, ChunkData chunk);
// The same for a chunk fetched now.
Result<std::string> fetchChunk(const Client& client, const std::string& name);
// The snapshot's entries in manifest order. A snapshot without a file list
// (a failed or unfinished backup) is an error that names its state.
Result<std::vector<Entry>> manifestEntries(const Client& client, const Snapshot& snapshot);

// Where manifest path p lands inside root, or why it cannot.
Result<std::string> localPath(const std::string& root, const std::string& p);
// Whether manifest path p is at or under prefix (letter case ignored).
bool underPrefix(const std::string& p, const std::string& prefix);

struct restoreStats {
  int Files = 0, Dirs = 0, Links = 0, Skipped = 0, Failed = 0;
  int64_t Bytes = 0;
};

struct dirTime {
  std::string path;
  int64_t m = 0;
  uint32_t mode = 0;       // the permission bits to give it
  bool applyMode = false;  // false: it existed before and keeps its own
};

// What a restore does with one entry. Every entry's step is decided before
// the first chunk is fetched, so that fetching can run ahead through the
// files to write.
struct RestoreStep {
  enum class Kind { none, skip, fail, folder, file };
  Kind kind = Kind::none;
  std::string root;     // of a folder or file: no link below it is passed
  std::string local;    // where a folder or file lands
  std::string problem;  // why an entry is skipped or fails, as reported
  std::string reason;   // of a failed step: why, without the place
};

class FolderChain;

// Decides, entry after entry in manifest order, what a command-line restore
// into `target` does with each: the paths it refuses, an entry that lands
// on the place of another, below a file another puts there, or a file where
// another needs a folder, and (with `folders`, unless overwriting) an item
// that is there already. `verify` decides with the same rules and no
// folders, so that what it counts as "cannot be restored" is exactly what a
// restore into an empty folder refuses.
class RestoreDecider {
 public:
  RestoreDecider(std::string target, std::string prefix, bool overwrite, FolderChain* folders);
  RestoreStep decide(const Entry& entry);

 private:
  enum class Use { file, folder, holdsOthers };  // held by an entry, or only a folder above entries
  struct Place {
    std::string p;  // the entry that took it first
    Use use;
  };
  struct KeyHash {
    using is_transparent = void;
    size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
  };

  std::optional<std::string> conflict(const Entry& entry, const std::string& local);

  std::string target_, prefix_;
  bool overwrite_;
  FolderChain* folders_;
  std::unordered_map<std::string, Place, KeyHash, std::equal_to<>> places_;  // by placeKey
};

// The chunks to fetch for the steps that write files, file after file:
// every chunk but a whole zero one, which is a hole.
std::vector<std::vector<std::string>> chunksToFetch(const std::vector<Entry>& entries,
                                                    const std::vector<RestoreStep>& steps);

// Where restore reports its lines: progress for the user, or problems.
struct RestoreOutput {
  std::function<void(const std::string&)> progress;
  std::function<void(const std::string&)> problem;
  Progress* meter = nullptr;  // when given: the files to write, and how far the writing is
};

Result<restoreStats> restore(const Client& client, const Snapshot& snapshot, const std::string& target,
                             const std::string& prefix, bool overwrite, const RestoreOutput& out);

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

 private:
  static constexpr size_t kHeldLevels = 64;

  Result<std::shared_ptr<Folder>> reach(const std::string& root, const std::vector<std::string>& names,
                                        MadeFolders* made, bool checkHeld);

  std::string root_;
  std::vector<std::string> names_;
  std::vector<std::shared_ptr<Folder>> held_;  // root_, then one folder per name
};

// Opens the folder at local (inside root), making it and the folders above
// it when missing, one level at a time from root down.
Status restoreFolder(FolderChain& folders, const std::string& root, const std::string& local);
// Whether anything, a link included, is at local (inside root), judged as
// the write reaches it: through the folders from root down, each held and
// looked into relative to the one above, so that neither a link on the way
// nor a path too long for the system as a whole decides. Only "not found"
// means free; any other error is the item's failure.
Result<bool> placeTaken(FolderChain& folders, const std::string& root, const std::string& local);
// Gives the folders their times (and modes where asked), last first, so a
// folder without write permission is closed only after everything inside it
// is in place.
void applyFolderTimes(FolderChain& folders, const std::string& root, const std::vector<dirTime>& folderTimes);

// Hands out the chunk named, the file's next one to fetch, checked against
// its name.
using NextChunk = std::function<Result<std::string>(const std::string& name)>;

// What becomes of an item found at a file's place when the file is put
// there: replaced (--overwrite), or kept as it is.
enum class Existing { replace, keep };

// Marks the failure of a file that was not put in place because, with
// Existing::keep, something had come to its place meanwhile.
class PlaceTaken : public ErrorDetail {};

// Whether an error is a full disk (or a used-up quota): the restore ends
// there instead of trying every file that is left.
bool diskFull(const Error& error);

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

// A --path that selects none of the entries is an error that shows how the
// backup writes its paths (the nearest ones; for a relative path, the full
// one it would be from this folder).
Status checkSelection(const std::vector<Entry>& entries, const std::string& prefix);

// Carries out a file step through restoreFile with the chunks `chunks`
// fetched for file step number `file`; false, and nothing written, when
// without `overwrite` the place has been taken since the steps were
// decided (a file restored before can have made a folder there, or another
// program put something there while the file was written).
Result<bool> restoreFileStep(FetchAhead& chunks, size_t file, FolderChain& folders, const RestoreStep& step,
                             const Entry& entry, bool overwrite, Progress* progress = nullptr);

}  // namespace ombrix
