#include "readview.h"

#include <gtest/gtest.h>

#include "log.h"
#include "platform/fs.h"
#include "state.h"
#include "testing/standin_snapshots.h"
#include "testing/temp_dir.h"
#include "util/sha256.h"
#include "walk.h"

namespace ombrix {
namespace {

class ReadViewTest : public ::testing::Test {
 protected:
  ReadViewTest() {
    previous_ = setLogSink([this](std::string_view line) { log_ += line; });
  }
  ~ReadViewTest() override { setLogSink(previous_); }

  TempDir live_, copy_;
  StandInSnapshots snapshots_{live_.path(), copy_.path()};
  std::string log_;
  LogSink previous_;
};

TEST_F(ReadViewTest, TheSetIsUsedWhileTheViewLastsAndReleasedAtItsEnd) {
  {
    ReadView view(snapshots_, {live_.file("docs")}, nullptr);
    EXPECT_EQ(snapshots_.asked, std::vector<std::string>{live_.file("docs")});
    EXPECT_EQ(view.paths().readPath(live_.file("docs")), copy_.file("docs"));
    EXPECT_EQ(snapshots_.released, 0);
  }
  EXPECT_EQ(snapshots_.made, 1);
  EXPECT_EQ(snapshots_.released, 1);
  EXPECT_EQ(log_, "");
}

TEST_F(ReadViewTest, ASetThatCannotBeMadeMeansLiveFilesAndOneLogLine) {
  snapshots_.refusal = "cannot make a shadow copy: starting: administrator rights are needed (0x80070005)";
  ReadView view(snapshots_, {live_.file("docs")}, nullptr);
  EXPECT_TRUE(view.paths().live());
  EXPECT_EQ(view.paths().readPath(live_.file("docs")), live_.file("docs"));
  ASSERT_TRUE(log_.ends_with(" reading live files: " + *snapshots_.refusal + "\n")) << log_;
  EXPECT_EQ(std::count(log_.begin(), log_.end(), '\n'), 1);
}

// Where no snapshot can be had at all (no administrator rights, a system
// without them) the log line alone tells it; any other failure leaves the
// run one problem that says the live files were read.
TEST_F(ReadViewTest, AFallbackThatShouldNotHaveBeenIsOneProblem) {
  struct Case {
    SnapshotFailure::Kind kind;
    std::string refusal;
    bool problem;
  } cases[] = {
      {SnapshotFailure::Kind::unavailable,
       "cannot make a shadow copy: starting: administrator rights are needed (0x80070005)", false},
      {SnapshotFailure::Kind::other,
       "cannot make a shadow copy: starting: the Volume Shadow Copy service is disabled (0x80070422)", true},
      {SnapshotFailure::Kind::passing,
       "cannot make a shadow copy: starting the set: another shadow copy is being made (0x80042316)", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.refusal);
    log_.clear();
    snapshots_.refusal = c.refusal;
    snapshots_.refusalKind = c.kind;
    ReadView view(snapshots_, {live_.file("docs")}, nullptr);
    EXPECT_TRUE(view.paths().live());
    EXPECT_TRUE(log_.ends_with(" reading live files: " + c.refusal + "\n")) << log_;
    EXPECT_EQ(std::count(log_.begin(), log_.end(), '\n'), 1);
    std::vector<std::string> expected;
    if (c.problem) expected.push_back("reading live files: " + c.refusal);
    EXPECT_EQ(view.paths().problems(), expected);
  }
}

// The set's own problems (a volume read live, a writer that failed) stay
// with its paths for the run to report, and each is a log line.
TEST_F(ReadViewTest, TheSetsProblemsAreLoggedAndKept) {
  snapshots_.problems = {"E:\\: read live, without a shadow copy: the volume (FAT32) does not support shadow copies",
                         "the shadow copy's writer \"SqlServerWriter\" failed: while freezing its files"};
  ReadView view(snapshots_, {live_.file("docs")}, nullptr);
  EXPECT_FALSE(view.paths().live());
  EXPECT_EQ(view.paths().problems(), snapshots_.problems);
  EXPECT_NE(log_.find(" " + snapshots_.problems[0] + "\n"), std::string::npos) << log_;
  EXPECT_NE(log_.find(" " + snapshots_.problems[1] + "\n"), std::string::npos) << log_;
  EXPECT_EQ(std::count(log_.begin(), log_.end(), '\n'), 2);
}

TEST_F(ReadViewTest, AStopDuringTheWaitIsNoFallbackToReport) {
  StopSignal stop;
  stop.request();
  ReadView view(snapshots_, {live_.file("docs")}, &stop);
  EXPECT_TRUE(view.paths().live());
  EXPECT_EQ(log_, "");
}

// The walk lists and reads through the snapshot while the index (and so
// the manifest, written from the same entries) and the problem texts name
// the original paths.
TEST_F(ReadViewTest, TheWalkReadsTheSnapshotAndRecordsTheOriginalPaths) {
  TempDir home;
  ScopedEnv homeSetting("OMBRIX_BACKUP_HOME", home.path());
  for (const TempDir* dir : {&live_, &copy_}) {
    ASSERT_TRUE(makeDirs(joinPath(dir->file("docs"), "sub"), 0700));
  }
  ASSERT_TRUE(writeFile(joinPath(live_.file("docs"), "mail.pst"), "live, held open", 0600));
  ASSERT_TRUE(writeFile(joinPath(copy_.file("docs"), "mail.pst"), "as of the snapshot", 0600));
  ASSERT_TRUE(writeFile(joinPath(copy_.file("docs"), joinPath("sub", "new.txt")), "only in the snapshot", 0600));
  ASSERT_TRUE(writeFile(live_.file("only-live.txt"), "made after the snapshot", 0600));

  Job job;
  job.ID = "job1";
  job.Paths = {live_.file("docs"), live_.file("only-live.txt")};
  Client client("http://127.0.0.1:9", "token");  // nothing is sent: the data stays below one batch
  Uploader uploader(client);
  IndexWriter index(job.ID);
  ReadView view(snapshots_, {live_.file("docs"), live_.file("only-live.txt")}, nullptr);
  auto result = build(job, jobRoots(job), uploader, nullptr, index, view.paths());
  ASSERT_TRUE(result) << result.error().message();
  index.commit();

  auto records = loadIndex(job.ID);
  ASSERT_TRUE(records);
  std::string docs = manifestForm(live_.file("docs"));
  ASSERT_EQ(records->size(), 2u);
  ASSERT_TRUE(records->find(docs + "/mail.pst"));
  EXPECT_EQ(*records->find(docs + "/mail.pst")->Chunks, std::vector<std::string>{shaHex("as of the snapshot")});
  ASSERT_TRUE(records->find(docs + "/sub/new.txt"));
  EXPECT_EQ(*records->find(docs + "/sub/new.txt")->Chunks, std::vector<std::string>{shaHex("only in the snapshot")});

  ASSERT_EQ(result->Errors.size(), 1u);
  const std::string& problem = result->Errors[0];
  EXPECT_TRUE(problem.starts_with(live_.file("only-live.txt") + ": ")) << problem;
  EXPECT_EQ(problem.find(copy_.path()), std::string::npos) << problem;
}

}  // namespace
}  // namespace ombrix
