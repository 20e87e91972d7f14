#include "progress.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <vector>

#include "output.h"
#include "util/text.h"

namespace ombrix {
namespace {

std::string repeat(const std::string& text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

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
  const ProgressWords backup{"files", "uploaded"}, verify{"chunks", nullptr}, limited{"files", "uploaded", "2 MB/s"};
  struct Case {
    Progress::View view;
    double elapsed;
    int width;
    ProgressWords words;
    std::string line;
  } cases[] = {
      // No totals: counts and the rate of what was uploaded, no share.
      {view(3, 3 << 20, 0, 0, false, "/a/b.txt"), 2, 120, backup,
       "0:02  3 files  3.0 MiB  1.5 MiB uploaded  768.0 KiB/s  /a/b.txt"},
      // Known totals: the share and the time left; no rate in the first second.
      {view(1, 1 << 20, 4, 4 << 20, false), 10, 120, backup,
       "0:10  25%  1 of 4 files  1.0 MiB of 4.0 MiB  512.0 KiB uploaded  51.2 KiB/s  0:30 left"},
      // Unchanged files looked at make no upload rate; the limit beside the rate.
      {[] { auto v = view(9, 100 << 20, 0, 0, false); v.transferred = 0; return v; }(), 4, 120, limited,
       "0:04  9 files  100.0 MiB  0 B uploaded  0 B/s  limit 2 MB/s"},
      {view(1, 1 << 20, 4, 4 << 20, false), 0.5, 120, limited,
       "0:00  25%  1 of 4 files  1.0 MiB of 4.0 MiB  512.0 KiB uploaded  limit 2 MB/s"},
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
      // Columns as the terminal draws them: wide characters and emoji take two.
      {view(3, 3, 0, 0, false, "/\xe5\x86\x99\xe7\x9c\x9f/\xe6\x97\xa5\xe6\x9c\xac\xe3\x81\xae\xe5\xa4\x8f.jpg"), 0, 50, backup,
       "0:00  3 files  3 B  1 B uploaded  ...\xe6\x97\xa5\xe6\x9c\xac\xe3\x81\xae\xe5\xa4\x8f.jpg"},
      {view(3, 3, 0, 0, false, "/" + repeat("\xf0\x9f\x98\x80", 8) + ".png"), 0, 50, backup,
       "0:00  3 files  3 B  1 B uploaded  ..." + repeat("\xf0\x9f\x98\x80", 4) + ".png"},
      // Control characters escaped, so that the name neither breaks the line nor commands the terminal.
      {view(3, 3, 0, 0, false, "/d/esc\x1b[2J\x1b[H"), 0, 120, backup,
       R"(0:00  3 files  3 B  1 B uploaded  "/d/esc\x1b[2J\x1b[H")"},
      {view(3, 3, 0, 0, false, "/d/two\nlines.txt"), 0, 50, backup, R"(0:00  3 files  3 B  1 B uploaded  ...\nlines.txt")"},
      {view(3, 3, 0, 0, false, "/d/back\rspace"), 0, 120, backup, R"(0:00  3 files  3 B  1 B uploaded  "/d/back\rspace")"},
      // Too narrow for a name, then for the counts.
      {view(3, 3, 0, 0, false, "/name"), 0, 36, backup, "0:00  3 files  3 B  1 B uploaded"},
      {view(3, 3, 0, 0, false, "/name"), 0, 12, backup, "0:00  3 fil"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(statusLine(c.view, c.elapsed, c.width, c.words), c.line) << c.line;
  }
}

// A terminal whose width the test sets, keeping every text written to it
// in order. Drawings are the texts on standard error that begin with a
// carriage return and do not end with one (a clearing does).
class FakeTerminal : public Terminal {
 public:
  struct Text {
    bool err;
    std::string text;
  };
  static constexpr auto kPatience = std::chrono::seconds(20);

  explicit FakeTerminal(int width) : width_(width) {}
  int width() override {
    std::lock_guard lock(mu_);
    return width_;
  }
  void out(std::string_view text) override { add(false, text); }
  void err(std::string_view text) override { add(true, text); }

  void setWidth(int width) {
    std::lock_guard lock(mu_);
    width_ = width;
  }
  static bool isDrawing(const Text& t) { return t.err && t.text.starts_with('\r') && !t.text.ends_with('\r'); }
  // Waits (at most kPatience) for a drawing of `columns` columns, and tells whether one came.
  bool waitForDrawing(size_t columns) {
    std::unique_lock lock(mu_);
    return written_.wait_for(lock, kPatience, [&] {
      return !texts_.empty() && isDrawing(texts_.back()) && displayWidth(texts_.back().text) == columns;
    });
  }
  std::vector<Text> texts() {
    std::lock_guard lock(mu_);
    return texts_;
  }

 private:
  void add(bool err, std::string_view text) {
    std::lock_guard lock(mu_);
    texts_.push_back({err, std::string(text)});
    written_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable written_;
  int width_;
  std::vector<Text> texts_;
};

constexpr std::chrono::milliseconds kQuickRedraw{1};
const ProgressWords kBackupWords{"files", "uploaded"};

std::string clearing(size_t columns) { return "\r" + std::string(columns, ' ') + "\r"; }

TEST(ProgressLineTest, FollowsTheWidthOfTheTerminalAndShowsNoControlCharacter) {
  Progress progress;
  progress.start("/d/esc\x1b[2J\x1b[H\n\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e/" + std::string(60, 'x'));
  FakeTerminal terminal(100);
  {
    ProgressLine line(progress, kBackupWords, terminal, kQuickRedraw);
    ASSERT_TRUE(terminal.waitForDrawing(99));
    terminal.setWidth(40);
    ASSERT_TRUE(terminal.waitForDrawing(39));
    terminal.setWidth(70);
    ASSERT_TRUE(terminal.waitForDrawing(69));
    terminal.setWidth(30);
    ASSERT_TRUE(terminal.waitForDrawing(29));
  }
  std::vector<FakeTerminal::Text> texts = terminal.texts();
  // Cleared as wide as the terminal is at the end, which does not wrap.
  EXPECT_EQ(texts.back().text, clearing(29));
  for (const auto& t : texts) {
    for (char c : t.text) EXPECT_TRUE(c == '\r' || static_cast<unsigned char>(c) >= 0x20) << t.text;
  }
}

TEST(ProgressLineTest, WhatIsPrintedMeanwhileClearsTheLineFirst) {
  Progress progress;
  progress.start("/d/a.txt");
  FakeTerminal terminal(60);
  // As a retry notice of the client reads.
  std::string notice = "cannot reach https://b.example (connection refused); trying again in 4 s (attempt 2 of 6)\n";
  {
    ProgressLine line(progress, kBackupWords, terminal, kQuickRedraw);
    ASSERT_TRUE(terminal.waitForDrawing(59));
    // From another thread, as a retry of an upload worker prints.
    std::thread([&] { printErr(notice); }).join();
    ASSERT_TRUE(terminal.waitForDrawing(59));
    printOut("Restored a.txt\n");
    ASSERT_TRUE(terminal.waitForDrawing(59));
  }
  std::vector<FakeTerminal::Text> texts = terminal.texts();
  std::vector<std::string> printed;
  for (size_t i = 0; i < texts.size(); ++i) {
    if (FakeTerminal::isDrawing(texts[i]) || texts[i].text == clearing(59)) continue;
    printed.push_back((texts[i].err ? "err: " : "out: ") + texts[i].text);
    // Never glued to a drawing: the line was taken off the screen just before.
    ASSERT_GT(i, 0u);
    EXPECT_EQ(texts[i - 1].text, clearing(59)) << texts[i].text;
  }
  EXPECT_EQ(printed, (std::vector<std::string>{"err: " + notice, "out: Restored a.txt\n"}));
  // Once the line has ended, prints go to the streams again.
  printErr("");
  EXPECT_EQ(terminal.texts().size(), texts.size());
}

}  // namespace
}  // namespace ombrix
