// The `files` command: the entries of one backup, from its manifest alone.
#include <cstdio>
#include <iostream>

#include "commands.h"
#include "flags.h"
#include "inspect.h"
#include "platform/clock.h"
#include "restore.h"
#include "util/json.h"
#include "util/text.h"
#include "util/timefmt.h"

namespace ombrix {

namespace {

std::string kindWord(const Entry& entry) {
  if (entry.T == "f") return "file";
  if (entry.T == "d") return "folder";
  if (entry.T == "l") return "link";
  // A kind this agent does not know (a newer agent's, a damaged list) is
  // said to be unknown, never passed on as it came.
  return "unknown";
}

// RFC 3339 writes the year in four digits: a time whose local form would
// need more, or a sign, is given as the last or the first second they can
// write, in UTC.
std::string modifiedText(int64_t sec) {
  constexpr int64_t kFirst = -62167219200, kLast = 253402300799;  // 0000-01-01T00:00:00Z, 9999-12-31T23:59:59Z
  constexpr int64_t kDay = 86400;  // more than any zone's offset; further out the zone is not asked
  int64_t local = sec < kFirst - kDay || sec > kLast + kDay ? sec : localSeconds(Time{sec, 0}, localOffsetSeconds);
  if (local < kFirst) return "0000-01-01T00:00:00Z";
  if (local > kLast) return "9999-12-31T23:59:59Z";
  return formatRFC3339Seconds(Time{sec, 0});
}

std::string modeText(uint32_t mode) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04o", mode & 07777);
  return buf;
}

}  // namespace

std::string entryJson(const Entry& entry) {
  OrderedJson line{{"path", entry.P},
                   {"kind", kindWord(entry)},
                   {"size", entry.S},
                   {"modified", modifiedText(entry.M)},
                   {"mode", modeText(entry.Mode)}};
  if (entry.T == "l") line["target"] = entry.Target;
  return writeJson(line);
}

std::string entryLongLine(const Entry& entry) {
  std::string line = kindWord(entry);
  line.resize(std::max<size_t>(line.size(), 6), ' ');
  // The size ends in column 20 after a kind of any length ("unknown" is
  // one longer than "folder").
  char size[32];
  std::snprintf(size, sizeof size, "%*lld", static_cast<int>(20 - line.size()), static_cast<long long>(entry.S));
  line += std::string(size) + "  " + formatLocalMinutes(Time{entry.M, 0}) + "  " + modeText(entry.Mode) + "  " +
          terminalText(entry.P);
  if (entry.T == "l") line += " -> " + terminalText(entry.Target);
  return line;
}

Status cmdFiles(const Args& args) {
  std::string wanted, snapshotID;
  std::vector<std::string> paths;
  bool longForm = false, json = false;
  FlagSet flags("files");
  flags.stringFlag("job", &wanted, "", "job name or id");
  flags.stringFlag("snapshot", &snapshotID, "latest", "snapshot id, or latest");
  flags.listFlag("path", &paths, "list only this file or folder (as it was backed up) and what is below it; --path again for more");
  flags.boolFlag("long", &longForm, false, "also show kind, size, modification time and mode");
  flags.boolFlag("json", &json, false, "one JSON object per line");
  if (auto s = flags.parseAll(args, std::cerr); !s) return s;
  auto chosen = openSnapshot(wanted, snapshotID, nullptr);
  if (!chosen) return fail(chosen.error());
  auto entries = manifestEntries(chosen->client, chosen->snapshot);
  if (!entries) return fail(entries.error());
  std::vector<std::string> selection = selectionOf(paths);
  if (auto s = checkSelection(*entries, selection); !s) return s;
  BlockOutput out;
  for (const Entry& entry : *entries) {
    if (!selectedFor(entry.P, selection)) continue;
    out.add((json ? entryJson(entry) : longForm ? entryLongLine(entry) : terminalText(entry.P)) + "\n");
  }
  return {};
}

}  // namespace ombrix
