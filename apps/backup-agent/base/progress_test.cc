#include "progress.h"

#include <gtest/gtest.h>

namespace ombrix {
namespace {

Progress::View view(int64_t files, int64_t bytes, int64_t totalFiles, int64_t totalBytes, bool estimate,
                    std::string current = "") {
  Progress::View v;
  v.files = files;
  v.bytes = bytes;
  v.transferred = bytes / 2;
  v.totalFiles = totalFiles;
  v.totalBytes = totalBytes;
  v.estimate = estimate;
  v.current = std::move(current);
  return v;
}

TEST(StatusLineTest, ShowsWhatTheTotalsAllow) {
  const ProgressWords backup{"files", "uploaded"}, verify{"chunks", nullptr};
  struct Case {
    Progress::View view;
    double elapsed;
    int width;
    ProgressWords words;
    std::string line;
  } cases[] = {
      // No totals: counts and the rate, no share.
      {view(3, 3 << 20, 0, 0, false, "/a/b.txt"), 2, 120, backup,
       "0:02  3 files  3.0 MiB  1.5 MiB uploaded  1.5 MiB/s  /a/b.txt"},
      // Known totals: the share and the time left; no rate in the first second.
      {view(1, 1 << 20, 4, 4 << 20, false), 10, 120, backup,
       "0:10  25%  1 of 4 files  1.0 MiB of 4.0 MiB  512.0 KiB uploaded  102.4 KiB/s  0:30 left"},
      // The lower share of files and bytes: a large file done first is not most of the work.
      {view(1, 3 << 20, 4, 4 << 20, false), 10, 120, verify,
       "0:10  25%  1 of 4 chunks  3.0 MiB of 4.0 MiB  307.2 KiB/s  0:30 left"},
      {view(0, 0, 4, 4 << 20, false, "x"), 0.5, 120, verify, "0:00  0%  0 of 4 chunks  0 B of 4.0 MiB  x"},
      // All done by the counts but not over: never 100 %.
      {view(4, 4 << 20, 4, 4 << 20, false), 3661, 120, verify,
       "1:01:01  99%  4 of 4 chunks  4.0 MiB of 4.0 MiB  1.1 KiB/s  0:00 left"},
      // An estimate is marked, and dropped once the work has outgrown it.
      {view(1, 100, 2, 400, true), 1, 120, verify, "0:01  ~25%  1 of ~2 chunks  100 B of ~400 B  100 B/s  0:03 left"},
      {view(3, 100, 2, 400, true), 1, 120, verify, "0:01  3 chunks  100 B  100 B/s"},
      // The file in hand is shortened from the left to the width less one.
      {view(3, 3, 0, 0, false, "/very/long/path/name.txt"), 0, 50, backup,
       "0:00  3 files  3 B  1 B uploaded  ...ath/name.txt"},
      {view(3, 3, 0, 0, false, "/d/\xc3\xa9t\xc3\xa9/long.txt"), 0, 48, backup,
       "0:00  3 files  3 B  1 B uploaded  ...\xc3\xa9/long.txt"},
      // Too narrow for a name, then for the counts.
      {view(3, 3, 0, 0, false, "/name"), 0, 36, backup, "0:00  3 files  3 B  1 B uploaded"},
      {view(3, 3, 0, 0, false, "/name"), 0, 12, backup, "0:00  3 fil"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(statusLine(c.view, c.elapsed, c.width, c.words), c.line) << c.line;
  }
}

}  // namespace
}  // namespace ombrix
