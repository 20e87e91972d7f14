// Side-file names, the trial run of a stand-in program
// (testing/fake_release.cc, named by OMBRIX_FAKE_RELEASE), and the swap and
// the swap back failing at each of their file operations.
#include "swap.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <thread>

#include "platform/env.h"
#include "testing/temp_dir.h"

namespace ombrix {
namespace {

// The tag goes before a final .exe and after anything else. In C:\a.b\prog a backslash follows the
// last dot, so that dot belongs to a folder and the name has no extension; prog.exe.bak ends in
// .bak, so the tag goes last there too.
TEST(SidePathTest, Names) {
  struct Case {
    const char *path, *tag, *side;
  } cases[] = {
      {"C:\\Program Files\\Ombrix Backup\\ombrix-backup.exe", "new",
       "C:\\Program Files\\Ombrix Backup\\ombrix-backup.new.exe"},
      {"C:\\x\\PROG.EXE", "old", "C:\\x\\PROG.old.exe"},
      {"C:\\a.b\\prog", "old", "C:\\a.b\\prog.old"},
      {"prog.exe.bak", "old", "prog.exe.bak.old"},
      {"/opt/a.d/ombrix-backup", "bad", "/opt/a.d/ombrix-backup.bad"},
      {"/opt/ombrix-backup.Exe", "new", "/opt/ombrix-backup.new.exe"},
  };
  for (const Case& c : cases) EXPECT_EQ(sidePath(c.path, c.tag), c.side) << c.path;
}

class TrialRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (program_.empty()) GTEST_SKIP() << "OMBRIX_FAKE_RELEASE names no stand-in program";
  }
  // Runs one real trial against the fixed version 1.2.2 and gives its Status as text. The four
  // variables stay set until the return, so they cover the whole of tryRun.
  std::string outcome(const std::string& out, const std::string& err, const std::string& exit,
                      std::chrono::milliseconds limit = kTrialRunLimit, const std::string& waitMs = "") {
    ScopedEnv o("FAKE_OUT", out), e("FAKE_ERR", err), x("FAKE_EXIT", exit), w("FAKE_WAIT_MS", waitMs);
    Status s = tryRun(program_, "1.2.2", limit);
    return s ? "ok" : s.error().message();
  }
  std::string program_ = getEnv("OMBRIX_FAKE_RELEASE").value_or("");
};

TEST_F(TrialRunTest, TheSecondWordMustBeTheVersion) {
  EXPECT_EQ(outcome("ombrix-backup 1.2.2 windows/amd64\n", "", ""), "ok");
  EXPECT_EQ(outcome("ombrix-backup 1.2.2 linux/amd64\nthis build has no release key\n", "", ""), "ok");
  EXPECT_EQ(outcome("1.2.2\n", "", ""), "the new program says \"1.2.2\", expected version 1.2.2");
  EXPECT_EQ(outcome("", "ombrix-backup 1.2.2 windows/amd64\n", ""), "the new program says \"\", expected version 1.2.2");
  // The version is compared as a whole word, so 1.2.20 does not pass for 1.2.2; the message quotes
  // the output with its outer blanks trimmed.
  EXPECT_EQ(outcome(" ombrix-backup 1.2.20 windows/amd64 \n", "", ""),
            "the new program says \"ombrix-backup 1.2.20 windows/amd64\", expected version 1.2.2");
}

TEST_F(TrialRunTest, AProgramThatFailsOrHangsDoesNotRunHere) {
  // The output is right here, but the exit status decides first: tryRun returns the run's error
  // before it splits any words.
  EXPECT_EQ(outcome("ombrix-backup 1.2.2 windows/amd64\n", "", "3"),
            "the new program does not run here: exit status 3");
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(outcome("ombrix-backup 1.2.2", "", "", std::chrono::milliseconds(300), "60000"),
            "the new program does not run here: killed after 300 ms");
  // The program was told to wait 60 seconds, so ending below 20 shows that it was killed, with
  // room left for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  program_ += ".missing";
  EXPECT_TRUE(outcome("", "", "").starts_with("the new program does not run here: ")) << outcome("", "", "");
}

// The program leaves a child that holds its output open for two minutes:
// the trial judges the program by its own end and output, within its time,
// and ends the child with it.
TEST_F(TrialRunTest, AChildHoldingTheOutputNeitherDelaysNorOutlivesTheTrial) {
  TempDir dir;
  std::string pidFile = dir.file("child");
  ScopedEnv c("FAKE_CHILD_MS", "120000"), p("FAKE_CHILD_PIDFILE", pidFile);
  struct Case {
    std::string waitMs;
    std::chrono::milliseconds limit;
    std::string outcome;
  } cases[] = {
      {"", std::chrono::seconds(8), "ok"},
      {"60000", std::chrono::seconds(1), "the new program does not run here: killed after 1000 ms"},
  };
  for (const Case& k : cases) {
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(outcome("ombrix-backup 1.2.2 windows/amd64\n", "", "", k.limit, k.waitMs), k.outcome);
    // Four seconds lies below the first case's limit of 8 and far below the child's 120, so a
    // trial that waited for either would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4)) << k.outcome;
    long child = std::stol(readFile(pidFile).value_or("0"));
    ASSERT_GT(child, 0);
    // The system may take a moment to let go of a process that was ended.
    for (int i = 0; i < 100 && processRunningSince(child, INT64_MAX); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_FALSE(processRunningSince(child, INT64_MAX)) << "the trial left its child running";
  }
}

// The program folder: exe, and its new, old and bad side files.
class SwapTest : public ::testing::Test {
 protected:
  void put(const std::string& tag, const std::string& content) {
    ASSERT_TRUE(writeFile(path(tag), content, 0755));
  }
  std::string path(const std::string& tag) const { return tag == "exe" ? exe_ : sidePath(exe_, tag); }
  // Lists the files present as tag=content in the fixed order exe, new, old, bad, each followed by
  // a space, with absent ones left out: "exe=B old=A ".
  std::string folder() const {
    std::string out;
    for (const char* tag : {"exe", "new", "old", "bad"}) {
      if (auto data = readFile(path(tag))) out += std::string(tag) + "=" + *data + " ";
    }
    return out;
  }
  // File operations of which the `failAt`-th (counting from 1) fails.
  SwapFiles failing(int failAt) {
    SwapFiles files;
    // The count lives in the fixture, so the copies of this lambda in all four operations share
    // one sequence. It is 1 at the first call, so failAt 0 fails nothing. Calls after the failing
    // one work again, which lets putBack do its undoing.
    auto turn = [this, failAt] { return ++calls_ == failAt; };
    files.remove = [turn](const std::string& p) -> Status {
      // The kind must not be notFound: swapIn takes that one as nothing to remove and would go on.
      if (turn()) return fail(Error("cannot delete", std::make_shared<SysError>(SysError::Kind::accessDenied, 5)));
      return removeFile(p);
    };
    files.keepAside = [turn](const std::string& from, const std::string& to) -> Status {
      if (turn()) return fail("cannot rename");
      return keepAside(from, to);
    };
    files.rename = [turn](const std::string& from, const std::string& to) -> Status {
      if (turn()) return fail("cannot rename");
      return renameReplace(from, to);
    };
    files.stat = [turn](const std::string& p) -> Result<FileInfo> {
      if (turn()) return fail("cannot look");
      return statPath(p);
    };
    return files;
  }

  // A fresh program folder for each case of a table.
  void freshFolder(int n) {
    std::string folder = dir_.file(std::to_string(n));
    ASSERT_TRUE(makeDirs(folder, 0700));
    exe_ = joinPath(folder, "ombrix-backup.exe");
    // Without the reset the count would run on from the case before, and failAt would hit the
    // wrong operation.
    calls_ = 0;
  }

  TempDir dir_;
  std::string exe_ = dir_.file("ombrix-backup.exe");
  int calls_ = 0;
};

TEST_F(SwapTest, SwapInAtEveryFailurePoint) {
  struct Case {
    int failAt;  // 0: none; 1 the delete of old, 2 and 3 the renames
    std::string error, after;
  } cases[] = {
      {0, "", "exe=B old=A "},
      {1, "cannot remove OLD: cannot delete", "exe=A new=B old=O "},
      {2, "cannot rename", "exe=A new=B "},
      {3, "cannot rename", "exe=A new=B "},
  };
  for (const Case& c : cases) {
    freshFolder(c.failAt);
    put("exe", "A");
    put("new", "B");
    // Only case 1 has an earlier old program, to show that a refused delete leaves all three files
    // alone; in the others the delete finds nothing, which swapIn accepts.
    if (c.failAt == 1) put("old", "O");
    Status s = swapIn(exe_, path("new"), failing(c.failAt));
    std::string error = s ? "" : s.error().message();
    if (size_t at = error.find(path("old")); at != std::string::npos) error.replace(at, path("old").size(), "OLD");
    EXPECT_EQ(error, c.error) << c.failAt;
    EXPECT_EQ(folder(), c.after) << c.failAt;
  }
}

TEST_F(SwapTest, SwapInReplacesAnEarlierOldProgramAndNeedsNone) {
  put("exe", "A");
  put("new", "B");
  put("old", "Z");
  put("bad", "X");
  // The old Z goes first, then A takes its name and B takes the program's; swapIn does not touch
  // bad.
  ASSERT_TRUE(swapIn(exe_, path("new")));
  EXPECT_EQ(folder(), "exe=B old=A bad=X ");
}

// rollBack calls stat, remove, keepAside and rename in this order. A failed delete of bad is
// ignored, so case 2 ends like case 0; in case 3 exe has not moved, and in case 4 putBack restores
// it.
TEST_F(SwapTest, RollBackAtEveryFailurePoint) {
  struct Case {
    int failAt;  // 0: none; 1 the look at old, 2 the delete of bad, 3 and 4 the renames
    std::string error, after;
  } cases[] = {
      {0, "", "exe=A bad=B "},
      {1, "no previous program to go back to: cannot look", "exe=B old=A bad=X "},
      {2, "", "exe=A bad=B "},
      {3, "cannot rename", "exe=B old=A "},
      {4, "cannot rename", "exe=B old=A "},
  };
  for (const Case& c : cases) {
    freshFolder(c.failAt);
    put("exe", "B");
    put("old", "A");
    // Case 0 shows X giving way to B, and case 1 that bad stays untouched when the look at old
    // fails, because that look comes before the delete.
    if (c.failAt <= 1) put("bad", "X");
    Status s = rollBack(exe_, failing(c.failAt));
    EXPECT_EQ(s ? "" : s.error().message(), c.error) << c.failAt;
    EXPECT_EQ(folder(), c.after) << c.failAt;
  }
}

TEST_F(SwapTest, RollBackWithoutAnOldProgramChangesNothing) {
  put("exe", "B");
  Status s = rollBack(exe_);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().message().starts_with("no previous program to go back to: ")) << s.error().message();
  // The kind must still be found under the text that rollBack puts in front of the error.
  EXPECT_TRUE(isSysKind(s.error(), SysError::Kind::notFound));
  EXPECT_EQ(folder(), "exe=B ");
}

}  // namespace
}  // namespace ombrix
