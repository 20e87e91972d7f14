// The `files` command: the entries of one backup, from its manifest alone.
#include <cstdio>
#include <iostream>

#include "commands.h"
#include "flags.h"
#include "inspect.h"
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
  return entry.T;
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
                   {"modified", formatRFC3339Seconds(Time{entry.M, 0})},
                   {"mode", modeText(entry.Mode)}};
  if (entry.T == "l") line["target"] = entry.Target;
  return writeJson(line);
}

std::string entryLongLine(const Entry& entry) {
  char size[32];
  std::snprintf(size, sizeof size, "%14lld", static_cast<long long>(entry.S));
  std::string line = kindWord(entry);
  line.resize(std::max<size_t>(line.size(), 6), ' ');
  line += std::string(size) + "  " + formatLocalMinutes(Time{entry.M, 0}) + "  " + modeText(entry.Mode) + "  " + entry.P;
  if (entry.T == "l") line += " -> " + entry.Target;
  return line;
}

Status cmdFiles(const Args& args) {
  std::string wanted, snapshotID, prefix;
  bool longForm = false, json = false;
  FlagSet flags("files");
  flags.stringFlag("job", &wanted, "", "job name or id");
  flags.stringFlag("snapshot", &snapshotID, "latest", "snapshot id, or latest");
  flags.stringFlag("path", &prefix, "", "list only this file or folder (as it was backed up) and what is below it");
  flags.boolFlag("long", &longForm, false, "also show kind, size, modification time and mode");
  flags.boolFlag("json", &json, false, "one JSON object per line");
  if (auto s = flags.parseAll(args, std::cerr); !s) return s;
  auto chosen = openSnapshot(wanted, snapshotID, nullptr);
  if (!chosen) return fail(chosen.error());
  auto entries = manifestEntries(chosen->client, chosen->snapshot);
  if (!entries) return fail(entries.error());
  if (auto s = checkSelection(*entries, prefix); !s) return s;
  BlockOutput out;
  for (const Entry& entry : *entries) {
    if (!underPrefix(entry.P, prefix)) continue;
    out.add((json ? entryJson(entry) : longForm ? entryLongLine(entry) : entry.P) + "\n");
  }
  return {};
}

}  // namespace ombrix
