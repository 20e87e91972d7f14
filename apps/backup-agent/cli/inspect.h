// The commands that look at backups without making one: the files of a
// backup, a verify that fetches and checks every chunk a restore would
// need, the dry run of a backup, and the JSON forms of status, snapshots
// and files. None of them writes anything but its output.
#pragma once

#include <string>
#include <vector>

#include "api.h"
#include "config.h"
#include "output.h"
#include "manifest.h"
#include "progress.h"
#include "state.h"

namespace ombrix {

Status cmdFiles(const Args& args);
Status cmdVerify(const Args& args);
// `backup-now --dry-run`: the walk of the job, reported, with nothing read,
// sent or written; it ends early when `stop` (if given) is.
Status backupDryRun(const Job& job, const StopSignal* stop);

// One line of `files --json`: path, kind, size, modified, mode (and target
// for a link). A kind other than file, folder and link is "unknown"; a
// time outside the years 0000 to 9999 is the nearest one within them.
std::string entryJson(const Entry& entry);
// `files --long`: kind, size, modification time (local), mode, path (and
// target), the names as terminalText shows them (util/text.h).
std::string entryLongLine(const Entry& entry);
// The document of `status --json`.
std::string statusJson(const Config& config, const std::string& service, const std::vector<Job>& jobs, Time now);
// The document of `backup-now --json`: the snapshot the run made, as
// `snapshots --json` gives each, with its problems' texts and its job.
std::string backupJson(const Job& job, const Snapshot& snap);
// The document of `snapshots --json`.
std::string snapshotsJson(const JobListing& job, const std::vector<Snapshot>& snapshots);

// Standard output in blocks of 64 KiB: a backup can hold millions of
// entries, and a write for each would be most of the work.
class BlockOutput {
 public:
  ~BlockOutput() { flush(); }
  void add(const std::string& text) {
    text_ += text;
    if (text_.size() >= 64u << 10) flush();
  }
  void flush() {
    if (!text_.empty()) printOut(text_);
    text_.clear();
  }

 private:
  std::string text_;
};

inline constexpr size_t kMaxBrokenFilesShown = 10;
inline constexpr size_t kMaxBrokenShown = 20;

// What a verify found. A chunk that the server reports missing or sends
// damaged breaks every selected file that has it; an entry that a restore
// into an empty folder of this system would refuse (its path, its place)
// is broken too.
struct VerifyReport {
  // The selected files with the entries a restore would refuse, the
  // distinct chunks that arrived (sound or damaged), and their bytes checked.
  int64_t Files = 0, Chunks = 0, Bytes = 0;
  struct Broken {
    std::string chunk;  // the chunk's name; empty for a file whose chunks do not add up to its size
    std::string problem;
    std::vector<std::string> files;  // the first kMaxBrokenFilesShown files it breaks, as a terminal shows them
    int64_t fileCount = 0;           // all of them
  };
  std::vector<Broken> broken;
  int64_t BrokenFiles = 0;  // files that could not be restored
};

// Decides every entry at or under a path of `selection` by the restore's own rules, then
// fetches every chunk the files to write need, each once and one request
// at a time, and checks it as a restore does. A chunk that cannot be
// fetched at all (no answer after the retries, a server error) ends it
// with that error.
Result<VerifyReport> verifyEntries(const Client& client, const std::vector<Entry>& entries,
                                   const std::vector<std::string>& selection, Progress* progress);

// What `verify --repair` could send again: the chunks read from this
// machine's files (the job's index tells where each lies) and those no
// file here holds any more.
struct RepairReport {
  int64_t mended = 0;
  std::vector<std::string> unmended;
};
Result<RepairReport> repairChunks(const Client& client, const std::string& jobID,
                                  const std::vector<std::string>& names);

}  // namespace ombrix
