// The `verify` command: fetches every chunk the selected files of a backup
// need, once each and a few requests at once like a restore, checks it as
// the restore does (unpacked where stored with gzip, hashed against its
// name, the sizes added up against each file's), and writes nothing.
#include <algorithm>
#include <iostream>
#include <unordered_map>

#include "fetchahead.h"
#include "commands.h"
#include "flags.h"
#include "inspect.h"
#include "restore.h"
#include "util/stop.h"
#include "platform/fs.h"
#include "util/text.h"

namespace ombrix {

namespace {

// The selected files and the chunks they need, each chunk once, in the
// order a restore would fetch them; zero chunks are holes, never fetched.
// Entries a restore would refuse are broken from the start.
struct ChunkPlan {
  std::vector<const Entry*> files;
  std::vector<std::string> chunks;
  std::unordered_map<std::string, std::vector<size_t>> users;  // chunk: the files (indexes) that need it
};

void addBroken(VerifyReport& report, std::string chunk, std::string problem, const std::vector<size_t>& users,
               const ChunkPlan& plan, std::vector<bool>& brokenFiles) {
  VerifyReport::Broken& broken = report.broken.emplace_back();
  broken.chunk = std::move(chunk);
  broken.problem = std::move(problem);
  broken.fileCount = static_cast<int64_t>(users.size());
  for (size_t file : users) {
    if (broken.files.size() < kMaxBrokenFilesShown) broken.files.push_back(terminalText(plan.files[file]->P));
    if (!brokenFiles[file]) brokenFiles[file] = true, ++report.BrokenFiles;
  }
}

// A restore into an empty folder of this system, decided entry by entry
// with the restore's own rules: what it would refuse is broken, what it
// would write is planned.
ChunkPlan planChunks(const std::vector<Entry>& entries, const std::vector<std::string>& selection, VerifyReport& report,
                     std::vector<bool>& brokenFiles) {
  auto here = absolutePath(".");
  RestoreDecider decider({Placement::Kind::intoFolder, here ? *here : "."}, selection, true, nullptr);
  ChunkPlan plan;
  for (const Entry& entry : entries) {
    RestoreStep step = decider.decide(entry);
    using Kind = RestoreStep::Kind;
    if (step.kind == Kind::none || step.kind == Kind::skip || step.kind == Kind::folder) continue;
    size_t file = plan.files.size();
    plan.files.push_back(&entry);
    ++report.Files;
    brokenFiles.push_back(false);
    if (step.kind == Kind::fail) {
      addBroken(report, "", step.reason, {file}, plan, brokenFiles);
      continue;
    }
    for (const std::string& name : entry.C) {
      if (name == zeroChunkName()) continue;
      auto [users, isNew] = plan.users.try_emplace(name);
      if (isNew) plan.chunks.push_back(name);
      if (users->second.empty() || users->second.back() != file) users->second.push_back(file);
    }
  }
  return plan;
}

// Each file whose chunks are all sound must also have its size from them.
void checkSizes(VerifyReport& report, const ChunkPlan& plan,
                const std::unordered_map<std::string, int64_t>& sizes, std::vector<bool>& brokenFiles) {
  for (size_t file = 0; file < plan.files.size(); ++file) {
    if (brokenFiles[file]) continue;
    const Entry& entry = *plan.files[file];
    int64_t total = 0;
    for (const std::string& name : entry.C) {
      auto size = sizes.find(name);
      total += size == sizes.end() ? static_cast<int64_t>(kChunkBytes) : size->second;
    }
    if (total == entry.S) continue;
    addBroken(report, "",
              "size mismatch (" + std::to_string(total) + " of " + std::to_string(entry.S) + " bytes)", {file}, plan,
              brokenFiles);
  }
}

}  // namespace

Result<VerifyReport> verifyEntries(const Client& client, const std::vector<Entry>& entries,
                                   const std::vector<std::string>& selection, Progress* progress) {
  VerifyReport report;
  std::vector<bool> brokenFiles;
  ChunkPlan plan = planChunks(entries, selection, report, brokenFiles);
  if (progress) progress->expect(static_cast<int64_t>(plan.chunks.size()), 0, false);
  // The first chunk that cannot be fetched ends the verify, and with it the
  // fetches under way, retries and all.
  UnfetchedStop fetching(client);
  // Each chunk on its own: a damaged or missing chunk gives up no other.
  std::vector<std::vector<std::string>> singles;
  for (const std::string& name : plan.chunks) singles.push_back({name});
  FetchAhead fetched(fetching, std::move(singles));
  std::unordered_map<std::string, int64_t> sizes;
  for (size_t i = 0; i < plan.chunks.size(); ++i) {
    const std::string& name = plan.chunks[i];
    const std::vector<size_t>& users = plan.users[name];
    if (progress) progress->start(plan.files[users[0]]->P);
    auto content = fetched.next(i, name);
    // The stop, or a chunk that could not be fetched, which stopped the rest.
    if (!content && !chunkAtFault(content.error())) {
      if (auto first = fetching.first()) {
        return failWrap(unfetchedText(first->first) + ", so the verify stopped after " +
                            std::to_string(report.Chunks) + " of " + std::to_string(plan.chunks.size()) + " chunks",
                        first->second);
      }
      return fail(Error("the verify was interrupted", std::make_shared<Stopped>()));
    }
    // A chunk the server says is missing never arrived to be checked.
    if (content || content.error().find<DamagedChunk>()) ++report.Chunks;
    if (!content) {
      addBroken(report, name, content.error().message(), users, plan, brokenFiles);
    } else {
      auto size = static_cast<int64_t>(content->size());
      sizes[name] = size;
      report.Bytes += size;
      if (progress) progress->advance(size);
    }
    if (progress) progress->finish();
  }
  checkSizes(report, plan, sizes, brokenFiles);
  return report;
}

namespace {

std::string brokenLine(const VerifyReport::Broken& broken) {
  std::string line = "  " + (broken.chunk.empty() ? std::string() : "chunk " + broken.chunk.substr(0, 12) + "\xe2\x80\xa6: ") +
                     broken.problem + "; it breaks " + join(broken.files, ", ");
  if (broken.fileCount > static_cast<int64_t>(broken.files.size())) {
    line += " (and " + std::to_string(broken.fileCount - static_cast<int64_t>(broken.files.size())) + " more)";
  }
  return line + "\n";
}

// The chunks that broke files (not a file whose size does not add up).
std::vector<std::string> brokenChunks(const VerifyReport& report) {
  std::vector<std::string> chunks;
  for (const VerifyReport::Broken& broken : report.broken) {
    if (!broken.chunk.empty()) chunks.push_back(broken.chunk);
  }
  return chunks;
}

Status repairFrom(const Client& client, const std::string& jobID, const std::vector<std::string>& chunks) {
  auto repaired = repairChunks(client, jobID, chunks);
  if (!repaired) return fail(repaired.error());
  printOut("Sent again " + std::to_string(repaired->mended) + " of " + std::to_string(chunks.size()) +
           " chunk(s), read from this machine's files; `ombrix-backup verify` checks the backup again.\n");
  for (const std::string& name : repaired->unmended) {
    printOut("  chunk " + name.substr(0, 12) + "\xe2\x80\xa6: no file on this machine holds it any more\n");
  }
  if (repaired->unmended.empty()) return {};
  return fail(std::to_string(repaired->unmended.size()) + " chunk(s) could not be sent again");
}

}  // namespace

Status cmdVerify(const Args& args) {
  std::string wanted, snapshotID;
  std::vector<std::string> paths;
  FlagSet flags("verify");
  flags.stringFlag("job", &wanted, "", "job name or id");
  flags.stringFlag("snapshot", &snapshotID, "latest", "snapshot id, or latest");
  flags.listFlag("path", &paths, "verify only this file or folder (as it was backed up; --path again for more)");
  bool repair = false;
  flags.boolFlag("repair", &repair, false, "send again the damaged or missing chunks this machine's files still hold");
  if (auto s = flags.parseAll(args, std::cerr); !s) return s;
  auto chosen = openSnapshot(wanted, snapshotID, &stopOnInterrupt());
  if (!chosen) return fail(chosen.error());
  const Client& client = chosen->client;
  auto entries = manifestEntries(client, chosen->snapshot);
  if (!entries) return fail(entries.error());
  std::vector<std::string> selection = selectionOf(paths);
  if (auto s = checkSelection(*entries, selection); !s) return s;
  Progress progress;
  Result<VerifyReport> report = [&] {
    ProgressLine line(progress, {"chunks", nullptr});
    return verifyEntries(client, *entries, selection, &progress);
  }();
  if (!report) return fail(report.error());
  std::string counts = "Checked " + std::to_string(report->Files) + " files, " + std::to_string(report->Chunks) +
                       " chunks, " + humanBytes(report->Bytes);
  if (report->broken.empty()) {
    printOut(counts + ": every file can be restored.\n");
    return {};
  }
  printOut(counts + ": " + std::to_string(report->BrokenFiles) + " file(s) cannot be restored.\n");
  for (size_t i = 0; i < report->broken.size() && i < kMaxBrokenShown; ++i) printOut(brokenLine(report->broken[i]));
  if (report->broken.size() > kMaxBrokenShown) {
    printOut("  (and " + std::to_string(report->broken.size() - kMaxBrokenShown) + " more)\n");
  }
  std::vector<std::string> chunks = brokenChunks(*report);
  if (repair && !chunks.empty()) return repairFrom(chosen->client, chosen->job.ID, chunks);
  if (!chunks.empty()) {
    printOut("`ombrix-backup verify --repair` sends again those of these chunks that this machine's files still "
             "hold.\n");
  }
  return fail(std::to_string(report->BrokenFiles) + " file(s) cannot be restored");
}

}  // namespace ombrix
