// `backup-now --dry-run`: the walk of a backup with nothing read, sent or
// written, reported item by item: the files it would read, the items it
// would leave out and why, the problems, and the totals.
#include "inspect.h"
#include "util/text.h"
#include "walk.h"

namespace ombrix {

namespace {

// Takes the walk's callbacks, counts them and writes the item lines through a BlockOutput. Lines
// may therefore still be held back when the walk ends.
class DryRunReport : public WalkObserver {
 public:
  void file(const std::string& path, int64_t size, bool read) override {
    ++files_;
    bytes_ += size;
    // An unchanged file counts in the totals but gets no line. With three files of which one is to
    // be read, the totals say 3 files, 1 to read and 2 unchanged.
    if (!read) return;
    ++readFiles_;
    readBytes_ += size;
    out_.add("  read: " + terminalText(path) + " (" + humanBytes(size) + ")\n");
  }
  void leftOut(const std::string& path, std::string_view why) override {
    ++leftOut_;
    out_.add("  left out: " + terminalText(path) + ": " + std::string(why) + "\n");
  }

  // Needed before anything is printed past the buffer, or the held lines would come out after it.
  void flush() { out_.flush(); }

  std::string totals(const runResult& result) const {
    return "Would back up " + std::to_string(files_) + " files (" + humanBytes(bytes_) + "): " +
           std::to_string(readFiles_) + " to read (" + humanBytes(readBytes_) + "), " +
           std::to_string(files_ - readFiles_) + " unchanged since the last backup; " + std::to_string(leftOut_) +
           " item(s) left out, " + std::to_string(result.ErrCount) + " problem(s).\n";
  }

 private:
  BlockOutput out_;
  int64_t files_ = 0, bytes_ = 0, readFiles_ = 0, readBytes_ = 0, leftOut_ = 0;
};

}  // namespace

Status backupDryRun(const Job& job, const StopSignal* stop) {
  printOut("Dry run of " + quote(job.Name) + ": nothing is read, sent or written.\n");
  std::optional<FileIndex> index = loadIndex(job.ID);
  DryRunReport report;
  // With no index loaded the walk is given a null pointer in its place.
  auto result = dryRun(job, index ? &*index : nullptr, report, stop);
  if (!result) {
    // The new message keeps a Stopped attached, so a caller can still tell an interruption from a
    // failure with find<Stopped>(). On both error returns the lines gathered so far are still
    // printed, by the destructor of the report's buffer.
    if (result.error().find<Stopped>()) return fail(Error("the dry run was interrupted", std::make_shared<Stopped>()));
    return fail(result.error());
  }
  report.flush();
  for (const std::string& problem : result->Errors) printOut("  problem: " + problem + "\n");
  // The list of texts can be shorter than the count of problems: 120 problems with 100 texts add a
  // line saying 20 more.
  if (result->ErrCount > static_cast<int64_t>(result->Errors.size())) {
    printOut("  (" + std::to_string(result->ErrCount - static_cast<int64_t>(result->Errors.size())) +
             " more problems)\n");
  }
  printOut(report.totals(*result));
  return {};
}

}  // namespace ombrix
