/*
 * Checks how one manifest entry is written, as a JSON line by entryJson and as a text line by
 * entryLongLine. Entries are built in memory by a helper, so no backup, server or file is
 * involved. The JSON tests parse the line back and look at single fields, while the long form is
 * compared character by character. Between them they cover unknown kinds, times beyond the
 * four-digit years, a zone ahead of UTC, and names holding control characters.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <regex>

#include "inspect.h"
#include "platform/clock.h"
#include "testing/zone.h"
#include "util/json.h"
#include "util/timefmt.h"

namespace ombrix {
namespace {

// Size 6 and mode 0600 are the same for all entries, which is where the "6" and "0600" in the
// expected long lines come from.
Entry entry(std::string path, std::string kind, int64_t modified = 1000002, std::string target = "") {
  Entry e;
  e.P = std::move(path);
  e.T = std::move(kind);
  e.S = 6;
  e.M = modified;
  e.Mode = 0600;
  e.Target = std::move(target);
  return e;
}

Json lineOf(const Entry& e) { return parseJson(entryJson(e)).value(); }

TEST(FilesJsonTest, AKindOutsideTheKnownOnesIsUnknown) {
  struct Case {
    const char* kind;
    // The last kind is a terminal escape sequence: a kind comes from the manifest and must not
    // reach the output as it stands.
    const char* word;
  } cases[] = {{"f", "file"}, {"d", "folder"}, {"l", "link"}, {"", "unknown"}, {"p", "unknown"}, {"\x1b[2J", "unknown"}};
  for (const Case& c : cases) EXPECT_EQ(lineOf(entry("/d/x", c.kind))["kind"], c.word) << c.kind;
}

TEST(FilesJsonTest, ModifiedIsRFC3339WhateverTheTime) {
  constexpr int64_t kFirst = -62167219200, kLast = 253402300799, kDay = 86400;
  const std::regex rfc3339(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))");
  struct Case {
    int64_t modified;
    // The rows two days outside the range lie beyond the one-day margin within which modifiedText
    // still asks for the local zone. The int64_t limits check that such far values are clamped as
    // well.
    std::string text;  // empty: as formatRFC3339Seconds writes it
  } cases[] = {
      {1000002, ""},
      {0, ""},
      {Time::kZeroSec, "0001-01-01T00:00:00Z"},
      {kLast + 2 * kDay, "9999-12-31T23:59:59Z"},
      {std::numeric_limits<int64_t>::max(), "9999-12-31T23:59:59Z"},
      {kFirst - 2 * kDay, "0000-01-01T00:00:00Z"},
      {std::numeric_limits<int64_t>::min(), "0000-01-01T00:00:00Z"},
  };
  for (const Case& c : cases) {
    std::string modified = lineOf(entry("/d/x", "f", c.modified))["modified"];
    EXPECT_EQ(modified, c.text.empty() ? formatRFC3339Seconds(Time{c.modified, 0}) : c.text) << c.modified;
    EXPECT_TRUE(std::regex_match(modified, rfc3339)) << modified;
  }
}

TEST(FilesJsonTest, ModifiedInAZoneAheadOfUTC) {
  constexpr int64_t kLast = 253402300799;
  // The last second of 9999 in UTC is already in the year 10000 in Tokyo.
  ScopedZone tokyo("Asia/Tokyo");
  if (!tokyo.active()) GTEST_SKIP() << "the local zone cannot be switched here; run with TZ=Asia/Tokyo";
  // An hour before the end is 22:59:59 in UTC but 07:59:59 of the next day in Tokyo, in the year
  // 10000, so the UTC limit is given. Ten hours before it is 13:59:59 in UTC and 22:59:59 in
  // Tokyo, still in 9999, so the local form stands.
  EXPECT_EQ(lineOf(entry("/d/x", "f", kLast - 3600))["modified"], "9999-12-31T23:59:59Z");
  EXPECT_EQ(lineOf(entry("/d/x", "f", kLast - 10 * 3600))["modified"], "9999-12-31T22:59:59+09:00");
}

TEST(FilesLongTest, OneLineAnEntryAndNothingATerminalWouldActOn) {
  // Built with the program's own formatter because the local time depends on the zone of the
  // machine running the test.
  std::string when = "  " + formatLocalMinutes(Time{1000002, 0}) + "  0600  ";
  // The kind is padded to 6 columns and the size right-aligned to end in column 20: "file" leaves
  // 14 columns for the size, "unknown" takes 7 and leaves 13. A name with a control character is
  // shown quoted and escaped, while plain quotes and UTF-8 text stay as they are.
  struct Case {
    Entry entry;
    std::string line;
  } cases[] = {
      {entry("/d/sub/b.txt", "f"), "file               6" + when + "/d/sub/b.txt"},
      {entry("/d/\xe6\x97\xa5\xe6\x9c\xac \"x\"", "d"), "folder             6" + when + "/d/\xe6\x97\xa5\xe6\x9c\xac \"x\""},
      {entry("/d/two\nlines", "f"), "file               6" + when + R"("/d/two\nlines")"},
      {entry("/d/link", "l", 1000002, "\x1b[2J\x1b[H"), "link               6" + when + R"(/d/link -> "\x1b[2J\x1b[H")"},
      {entry("/d/back\rspace", "l", 1000002, "a.txt"), "link               6" + when + R"("/d/back\rspace" -> a.txt)"},
      // The size ends in the same column after the longer word.
      {entry("/d/fifo", "p"), "unknown            6" + when + "/d/fifo"},
  };
  for (const Case& c : cases) EXPECT_EQ(entryLongLine(c.entry), c.line);
}

}  // namespace
}  // namespace ombrix
