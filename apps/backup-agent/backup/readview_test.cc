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
  auto result = build(job, uploader, nullptr, index, view.paths());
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
