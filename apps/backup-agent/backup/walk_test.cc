#include "walk.h"

#include <gtest/gtest.h>

#include "manifest.h"
#include "platform/fs.h"
#include "readview.h"
#include "state.h"
#include "testing/held_file.h"
#include "testing/standin_snapshots.h"
#include "testing/temp_dir.h"
#include "uploader.h"
#include "util/sha256.h"

namespace ombrix {
namespace {

// The files a dry run would read.
class FilesToRead : public WalkObserver {
 public:
  void file(const std::string& path, int64_t, bool read) override {
    if (read) paths.push_back(path);
  }
  std::vector<std::string> paths;
};

// A file that its program holds open without sharing it (a mail store) is
// read by the backup through the volume's snapshot, where the hold does not
// reach: the dry run, which opens the live file, has no problem with it
// either and counts it to read.
TEST(DryRunTest, AFileHeldOpenByItsProgramIsNoProblem) {
  TempDir home, live, copy;
  ScopedEnv homeSetting("OMBRIX_BACKUP_HOME", home.path());
  for (const TempDir* dir : {&live, &copy}) {
    ASSERT_TRUE(makeDirs(dir->file("docs"), 0700));
    ASSERT_TRUE(writeFile(joinPath(dir->file("docs"), "mail.pst"), "mail", 0600));
  }
  std::string held = joinPath(live.file("docs"), "mail.pst");
  HeldFile hold(held);
  if (!hold.works()) GTEST_SKIP() << "POSIX opens know no other program's hold";
  ASSERT_FALSE(openForReading(held)) << "the live file cannot be read";
  Job job;
  job.ID = "job1";
  job.Paths = {live.file("docs")};

  Client client("http://127.0.0.1:9", "token");  // nothing is sent: the data stays below one batch
  Uploader uploader(client);
  IndexWriter index(job.ID);
  StandInSnapshots snapshots(live.path(), copy.path());
  ReadView view(snapshots, job.Paths, nullptr);
  auto backup = build(job, jobRoots(job), uploader, nullptr, index, view.paths());
  ASSERT_TRUE(backup) << backup.error().message();
  EXPECT_EQ(backup->Errors, std::vector<std::string>{});

  FilesToRead toRead;
  auto dry = dryRun(job, nullptr, toRead, nullptr);
  ASSERT_TRUE(dry) << dry.error().message();
  EXPECT_EQ(dry->Errors, backup->Errors);
  EXPECT_EQ(toRead.paths, std::vector<std::string>{held});
}

// A file saved as editors save it (a new file renamed over the old) after
// its folder was listed is read again, as the file now at its path.
TEST(WalkTest, AFileSavedByRenameBeforeItIsReadIsReadAsSaved) {
  TempDir home, docs;
  ScopedEnv homeSetting("OMBRIX_BACKUP_HOME", home.path());
  std::string doc = docs.file("doc.txt");
  ASSERT_TRUE(writeFile(doc, "as listed", 0600));
  struct SaveOnFirstRead : WalkObserver {
    std::string path;
    bool saved = false;
    void reading(const std::string& p) override {
      if (p != path || saved) return;
      saved = writeFile(path + ".tmp", "as saved", 0600) && renameReplace(path + ".tmp", path);
    }
  } editor;
  editor.path = doc;
  Job job;
  job.ID = "job1";
  job.Paths = {docs.path()};
  Client client("http://127.0.0.1:9", "token");  // nothing is sent: the data stays below one batch
  Uploader uploader(client);
  IndexWriter index(job.ID);
  int pauses = 0;
  RereadPolicy reread{.pause = [&] { return ++pauses, false; }};
  auto result = build(job, jobRoots(job), uploader, nullptr, index, ReadPaths(), &editor, reread);
  ASSERT_TRUE(result) << result.error().message();
  ASSERT_TRUE(editor.saved);
  EXPECT_EQ(result->Errors, std::vector<std::string>{});
  EXPECT_EQ(pauses, 1);
  index.commit();
  auto records = loadIndex(job.ID);
  ASSERT_TRUE(records);
  ASSERT_TRUE(records->find(manifestForm(doc)));
  EXPECT_EQ(*records->find(manifestForm(doc))->Chunks, std::vector<std::string>{shaHex("as saved")});
}

// A job path whose variable is not set, or that is empty, would name another
// folder than the one meant (the parent, a whole drive, the working folder
// of the service): it is a problem of that path, and the others stand.
TEST(WalkTest, AJobPathThatWouldNameAnotherFolderIsAProblem) {
  TempDir docs;
  ScopedEnv unset("OMBRIX_TEST_UNSET", std::nullopt);
  ScopedEnv empty("OMBRIX_TEST_EMPTY", "");
  Job job;
  job.Paths = {"${OMBRIX_TEST_UNSET}", joinPath(docs.path(), "%OMBRIX_TEST_UNSET%"), "$OMBRIX_TEST_EMPTY", " ",
               docs.path()};
  JobRoots roots = jobRoots(job);
  ASSERT_EQ(roots.size(), job.Paths.size());
  for (size_t i = 0; i < 2; ++i) {
    ASSERT_FALSE(roots[i]) << *roots[i];
    EXPECT_EQ(roots[i].error().message(), "the environment variable OMBRIX_TEST_UNSET is not set");
  }
  for (size_t i = 2; i < 4; ++i) {
    ASSERT_FALSE(roots[i]) << *roots[i];
    EXPECT_EQ(roots[i].error().message(), "the path is empty");
  }
  ASSERT_TRUE(roots[4]) << roots[4].error().message();
  EXPECT_EQ(*roots[4], docs.path());
}

}  // namespace
}  // namespace ombrix
