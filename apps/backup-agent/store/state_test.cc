#include "state.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "config.h"
#include "platform/clock.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "testing/full_disk.h"
#include "testing/temp_dir.h"
#include "util/gzip.h"
#include "util/json.h"

namespace ombrix {
namespace {

class StateTest : public ::testing::Test {
 protected:
  TempDir dir_;
  ScopedEnv home_{"OMBRIX_BACKUP_HOME", dir_.path()};
};

// Writes the index as a run does, in key order.
void saveIndex(const std::string& id, const FileIndex& index) {
  std::map<std::string, cached> sorted;
  index.forEach([&](std::string_view path, cached record) { sorted.emplace(path, std::move(record)); });
  IndexWriter writer(id);
  for (const auto& [path, record] : sorted) writer.add(path, record);
  writer.commit();
}

TEST_F(StateTest, SafeID) {
  EXPECT_EQ(safeID("Job 7/A"), "job_7_a");
  EXPECT_EQ(safeID("a b"), safeID("a_b"));
  EXPECT_EQ(safeID("ABC-9"), safeID("abc-9"));
  EXPECT_EQ(safeID("é\xff"), "__");
}

TEST_F(StateTest, StateFileForm) {
  EXPECT_TRUE(loadState("j").LastRun.isZero());
  jobState s;
  s.LastRun = Time{1714557600, 0};
  s.LastAttempt = Time{1714557600, 500};
  s.LastFailed = true;
  s.LastError = "boom";
  saveState("J", s);
  auto text = readFile(joinPath(stateDir(), "j.json"));
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->starts_with("{\n  \"last_run\": \"2024-05-01T"));
  EXPECT_NE(text->find("\"last_error\": \"boom\",\n"), std::string::npos);
  EXPECT_EQ(text->find("last_request"), std::string::npos);
  EXPECT_TRUE(text->ends_with("\"first_seen\": \"0001-01-01T00:00:00Z\"\n}"));
  jobState back = loadState("j");
  EXPECT_EQ(back.LastAttempt, s.LastAttempt);
  EXPECT_EQ(back.LastError, "boom");
  EXPECT_TRUE(back.FirstSeen.isZero());
  EXPECT_FALSE(pathExists(joinPath(stateDir(), "j.json.tmp")));
}

// A run's problems are kept bounded, and only while there are any: a state
// file without them reads as it did before.
TEST_F(StateTest, ProblemsOfTheLastRunAreKeptBounded) {
  jobState s;
  keepProblems(s, 7, {"a: denied", std::string(1000, 'x'), "c: gone", "d: too many"});
  saveState("j", s);
  jobState back = loadState("j");
  EXPECT_EQ(back.LastProblemCount, 7);
  EXPECT_EQ(back.LastProblems, (std::vector<std::string>{"a: denied", std::string(kKeptProblemBytes, 'x'), "c: gone"}));

  keepProblems(back, 0, {});
  saveState("j", back);
  auto text = readFile(joinPath(stateDir(), "j.json"));
  ASSERT_TRUE(text);
  EXPECT_EQ(text->find("problem"), std::string::npos) << *text;
  EXPECT_TRUE(loadState("j").LastProblems.empty());
}

TEST_F(StateTest, IndexRoundTripAndDamage) {
  EXPECT_FALSE(loadIndex("j"));
  FileIndex index;
  index.insert("/b", cached{5, 123456789012345678, std::vector<std::string>{"c1", "c2"}});
  index.insert("/a \"q\"", cached{0, -5, std::vector<std::string>{}});
  saveIndex("j", index);
  auto back = loadIndex("j");
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), 2u);
  EXPECT_EQ(back->find("/b")->MtimeNs, 123456789012345678);
  EXPECT_EQ(*back->find("/b")->Chunks, (std::vector<std::string>{"c1", "c2"}));
  EXPECT_TRUE(back->find("/a \"q\"")->Chunks.has_value());
  EXPECT_EQ(encodeIndex(index), R"({"/a \"q\"":{"s":0,"m":-5,"c":[]},"/b":{"s":5,"m":123456789012345678,"c":["c1","c2"]}})");

  auto decoded = decodeIndex(R"({"/x":{"S":1,"extra":{"deep":[1,{"a":2}]},"m":2},"/y":null})");
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->find("/x")->Size, 1);
  EXPECT_FALSE(decoded->find("/x")->Chunks);  // no list: the record is never used
  EXPECT_FALSE(decodeIndex(R"({"/x":{"s":"1"}})"));
  EXPECT_FALSE(decodeIndex(R"({"/x":{"c":[1]}})"));
  EXPECT_FALSE(decodeIndex(R"([1])"));

  // Change time and identity travel too; an older index without them reads
  // as before, its records lacking both.
  FileIndex full;
  full.insert("/f", cached{1, 2, std::vector<std::string>{"c"}, -3, UINT64_MAX});
  EXPECT_EQ(encodeIndex(full), R"({"/f":{"s":1,"m":2,"ct":-3,"id":18446744073709551615,"c":["c"]}})");
  auto again = decodeIndex(encodeIndex(full));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->find("/f")->CtimeNs, -3);
  EXPECT_EQ(again->find("/f")->FileID, UINT64_MAX);
  // The upper half of a 128-bit ID goes as a signed number, which an
  // agent that does not know the field passes over (it stands for one here
  // under a name nobody knows); a larger number would reject the index.
  FileIndex wide;
  wide.insert("/f", cached{1, 2, std::vector<std::string>{"c"}, -3, 5, UINT64_MAX - 1});
  std::string wideText = encodeIndex(wide);
  EXPECT_EQ(wideText, R"({"/f":{"s":1,"m":2,"ct":-3,"id":5,"ih":-2,"c":["c"]}})");
  auto wideBack = decodeIndex(wideText);
  ASSERT_TRUE(wideBack);
  EXPECT_EQ(*wideBack->find("/f"), *wide.find("/f"));
  std::string unknownField = wideText;
  unknownField.replace(unknownField.find("\"ih\""), 4, "\"zz\"");
  auto passedOver = decodeIndex(unknownField);
  ASSERT_TRUE(passedOver) << unknownField;
  EXPECT_EQ(passedOver->find("/f")->FileID, 5u);
  EXPECT_FALSE(passedOver->find("/f")->FileIDHigh);
  auto older = decodeIndex(R"({"/f":{"s":1,"m":2,"c":["c"]}})");
  ASSERT_TRUE(older);
  EXPECT_FALSE(older->find("/f")->CtimeNs);
  EXPECT_FALSE(older->find("/f")->FileID);
  EXPECT_FALSE(older->find("/f")->FileIDHigh);

  std::string gz = readFile(indexPath("j")).value();
  ASSERT_TRUE(writeFile(indexPath("j"), gz.substr(0, gz.size() / 2), 0600));
  EXPECT_FALSE(loadIndex("j"));
  ASSERT_TRUE(writeFile(indexPath("j"), "not gzip", 0600));
  EXPECT_FALSE(loadIndex("j"));
  ASSERT_TRUE(writeFile(indexPath("j"), gz + "not gzip", 0600));
  EXPECT_FALSE(loadIndex("j"));
  ASSERT_TRUE(writeFile(indexPath("j"), gz + gz, 0600));
  EXPECT_FALSE(loadIndex("j")) << "two objects";
}

// The index is renamed into place unflushed: after a power cut its name
// may hold nothing, zeros, or its first members and then zeros. Each reads
// as no index (the next run reads every file).
TEST_F(StateTest, WhatAPowerCutLeavesOfTheIndexIsNoIndex) {
  FileIndex index;
  std::string chunk(64, 'c');
  for (int i = 0; i < 20000; ++i) index.insert("/f" + std::to_string(i), cached{i, i, std::vector<std::string>{chunk}});
  saveIndex("j", index);
  std::string gz = readFile(indexPath("j")).value();
  ASSERT_TRUE(loadIndex("j"));
  // Where the second member begins: the first one reads alone.
  size_t firstMember = gz.find("\x1f\x8b\x08", 10);
  while (firstMember != std::string::npos && !gunzip(std::string_view(gz).substr(0, firstMember), 1 << 30)) {
    firstMember = gz.find("\x1f\x8b\x08", firstMember + 1);
  }
  ASSERT_NE(firstMember, std::string::npos) << "the index is written in several members";
  struct Case {
    const char* what;
    std::string content;
  };
  for (const Case& c : {Case{"empty", ""}, Case{"zeros", std::string(gz.size(), '\0')},
                        Case{"a member, then zeros", gz.substr(0, firstMember) + std::string(gz.size() - firstMember, '\0')},
                        Case{"a member", gz.substr(0, firstMember)}}) {
    ASSERT_TRUE(writeFile(indexPath("j"), c.content, 0600));
    EXPECT_FALSE(loadIndex("j")) << c.what;
  }
}

TEST(IndexDepthTest, DeepValuesInUnknownFieldsRejectTheIndex) {
  auto withExtra = [](int depth) {
    return R"({"/x":{"s":1,"extra":)" + std::string(depth, '[') + std::string(depth, ']') + "}}";
  };
  EXPECT_TRUE(decodeIndex(withExtra(kMaxJsonDepth - 2)));  // the map and the record are two levels
  EXPECT_FALSE(decodeIndex(withExtra(kMaxJsonDepth - 1)));
  EXPECT_FALSE(decodeIndex(withExtra(200000)));
}

TEST_F(StateTest, FailedIndexWriteKeepsTheOldIndex) {
  FileIndex index;
  index.insert("/a", cached{1, 1, std::vector<std::string>{"x"}});
  saveIndex("j", index);
  ASSERT_TRUE(makeDirs(indexPath("j") + ".tmp", 0700));
  index.insert("/b", *index.find("/a"));
  saveIndex("j", index);
  EXPECT_EQ(loadIndex("j")->size(), 1u);

  ASSERT_TRUE(unsavedFiles("j").index);

  ASSERT_TRUE(removeDir(indexPath("j") + ".tmp"));
  {
    IndexWriter abandoned("j");  // a run that failed after its walk
    abandoned.add("/b", *index.find("/b"));
  }
  EXPECT_EQ(loadIndex("j")->size(), 1u);
  EXPECT_FALSE(pathExists(indexPath("j") + ".tmp"));
}

// The disk fills while the index is written, after its file was made, and
// stays full for the state: neither leaves a temporary file, the index and
// state file before stay in force, and both failures are told. Once there
// is room again, both are saved.
TEST_F(StateTest, SavesOnAFullDiskLeaveNoTemporaryFiles) {
  FileIndex before;
  before.insert("/a", cached{1, 1, std::vector<std::string>{"x"}});
  saveIndex("j", before);
  jobState next;
  saveState("j", next);
  std::string statePath = joinPath(stateDir(), "j.json");
  std::string stateBefore = readFile(statePath).value();
  next.LastRun = Time{1714557600, 0};
  cached record{1, 1, std::vector<std::string>{std::string(64, 'c')}};
  {
    IndexWriter writer("j");
    FullDisk full;
    if (!full.works()) GTEST_SKIP() << "no way to fill the disk for this process here";
    for (int i = 0; i < 20000; ++i) writer.add("/f" + std::to_string(i), record);  // more than one member
    writer.commit();
    saveState("j", next);
  }
  EXPECT_FALSE(pathExists(indexPath("j") + ".tmp"));
  EXPECT_FALSE(pathExists(statePath + ".tmp"));
  EXPECT_EQ(loadIndex("j")->size(), 1u);
  EXPECT_EQ(readFile(statePath).value_or(""), stateBefore);
  EXPECT_EQ(loadState("j").LastRun, next.LastRun) << "kept in memory";
  UnsavedFiles unsaved = unsavedFiles("j");
  ASSERT_TRUE(unsaved.state && unsaved.index);
  EXPECT_NE(unsaved.state->find<SysError>(), nullptr) << unsaved.state->message();
  EXPECT_NE(unsaved.index->find<SysError>(), nullptr) << unsaved.index->message();

  saveIndex("j", before);
  saveState("j", next);
  unsaved = unsavedFiles("j");
  EXPECT_FALSE(unsaved.state || unsaved.index);
  EXPECT_NE(readFile(statePath).value_or(""), stateBefore);
}

TEST(UnsavedWarningTest, SaysWhatCouldNotBeSavedAndWhatFollows) {
  Error full("write /home/state/j.json.tmp: No space left on device");
  struct Case {
    UnsavedFiles unsaved;
    std::string warning;
  } cases[] = {
      {{}, ""},
      {{full, std::nullopt},
       "warning: the job state could not be saved: write /home/state/j.json.tmp: No space left on device; `status` "
       "shows the previous run's problems or failure"},
      {{full, full},
       "warning: the job state could not be saved: write /home/state/j.json.tmp: No space left on device; `status` "
       "shows the previous run's problems or failure, and the next run reads again the files this one read"},
      {{std::nullopt, full},
       "warning: the file index could not be saved: write /home/state/j.json.tmp: No space left on device; the next "
       "run reads again the files this one read"},
  };
  for (const Case& c : cases) EXPECT_EQ(unsavedWarning(c.unsaved), c.warning);
}

// The index is written in gzip members while the walk goes on; the text
// they hold together is the one the index always had, so an index written
// by older programs (one member at the default level) still reads, and
// older programs read the new one (their reader is gunzip and decodeIndex).
TEST_F(StateTest, IndexInMembersIsTheSameText) {
  FileIndex index;
  for (int i = 0; i < 5000; ++i) {
    std::vector<std::string> chunks(4, std::string(64, static_cast<char>('a' + i % 26)));
    index.insert("/data/f" + std::to_string(i), cached{i, i * 7, chunks, -i, static_cast<uint64_t>(i)});
  }
  index.insert("/no chunks", cached{1, 2, std::nullopt});
  saveIndex("j", index);
  std::string gz = readFile(indexPath("j")).value();
  EXPECT_NE(gz.find(std::string("\x1f\x8b\x08", 3), 1), std::string::npos) << "one gzip member only";
  EXPECT_EQ(gunzip(gz, SIZE_MAX).value(), encodeIndex(index) + "\n");
  auto back = loadIndex("j");
  ASSERT_TRUE(back);
  EXPECT_EQ(encodeIndex(*back), encodeIndex(index));

  ASSERT_TRUE(writeFile(indexPath("j"), gzipCompress(encodeIndex(index) + "\n", kGzipDefaultLevel), 0600));
  back = loadIndex("j");
  ASSERT_TRUE(back);
  EXPECT_EQ(encodeIndex(*back), encodeIndex(index));

  saveIndex("j", {});
  EXPECT_EQ(gunzip(readFile(indexPath("j")).value(), SIZE_MAX).value(), "{}\n");
}

TEST(LockTest, StaleWhenItsProcessIsGone) {
  int64_t now = timeNow().sec;
  std::string mine = std::to_string(processId()) + " " + formatRFC3339Seconds(Time{now, 0});
  struct Case {
    std::string content;
    int64_t ageSec;
    bool stale;
  } cases[] = {
      {mine, 60, false},                                      // this process holds it
      {"99999999 " + formatRFC3339Seconds(timeNow()), 0, true},  // no such process
      {std::to_string(processId()) + " " + formatRFC3339Seconds(Time{now - 365 * 86400, 0}), 60, true},  // id reused
      {"held by someone", 3600, false},                       // not ours to judge: only its age counts
      {"held by someone", 27 * 3600, true},
      {"", 5, false},  // being written
      {"", 120, true},  // left empty by a crash
      {std::string(40, '\0'), 5, false},
      {std::string(40, '\0'), 120, true},  // its length kept by a power cut, its bytes lost
      {mine, 27 * 3600, true},
  };
  for (const Case& c : cases) EXPECT_EQ(lockIsStale(c.content, now - c.ageSec, now), c.stale) << c.content;
}

TEST(LockTest, TheHoldersStartMarkDecides) {
  int64_t now = timeNow().sec;
  auto mark = processStartMark(processId());
  ASSERT_TRUE(mark);
  EXPECT_EQ(mark->find(' '), std::string::npos);
  std::string pid = std::to_string(processId());
  std::string yearAgo = formatRFC3339Seconds(Time{now - 365 * 86400, 0});
  struct Case {
    std::string content;
    int64_t ageSec;
    bool stale;
  } cases[] = {
      {pid + " " + yearAgo + " " + *mark, 60, false},         // the clock was stepped back meanwhile
      {pid + " " + yearAgo + " " + *mark, 27 * 3600, false},  // a long run, or a clock stepped forward
      {pid + " " + yearAgo + " " + *mark + "0", 60, true},    // the id was reused
      {"99999999 " + yearAgo + " " + *mark, 0, true},         // no such process
      {pid + " " + yearAgo + " ", 3600, false},               // not ours to judge: only its age counts
      {pid + " " + yearAgo + " ", 27 * 3600, true},
  };
  for (const Case& c : cases) EXPECT_EQ(lockIsStale(c.content, now - c.ageSec, now), c.stale) << c.content;
}

// The message of a lock held, from the lock's own time: "(since ...)".
std::string heldMessage(const std::string& lockContent, const std::string& by = "") {
  size_t time = lockContent.find(' ') + 1;
  Time taken = parseRFC3339(lockContent.substr(time, lockContent.find(' ', time) - time)).value();
  return "this backup job is already running (since " + formatLocalMinutes(taken) + by + ")";
}

TEST_F(StateTest, LockAgesAndRelease) {
  auto lock = lockJob("j");
  ASSERT_TRUE(lock);
  auto second = lockJob("J");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), heldMessage(readFile(joinPath(stateDir(), "j.lock")).value()));
  (*lock)();
  EXPECT_FALSE(pathExists(joinPath(stateDir(), "j.lock")));

  auto age = [&](int hours) {
    std::string path = joinPath(stateDir(), "j.lock");
    ASSERT_TRUE(writeFile(path, "1 old", 0600));
    std::filesystem::last_write_time(path, std::filesystem::file_time_type::clock::now() - std::chrono::hours(hours));
  };
  age(25);
  EXPECT_FALSE(lockJob("j"));
  age(27);
  auto fresh = lockJob("j");
  ASSERT_TRUE(fresh);
  auto content = readFile(joinPath(stateDir(), "j.lock")).value();
  EXPECT_TRUE(content.starts_with(std::to_string(processId()) + " ")) << content;
  EXPECT_TRUE(content.ends_with(" " + processStartMark(processId()).value())) << content;
  (*fresh)();
}

// A lock held says since when and by what; status asks the same; a lock
// not of ours gets the written text alone.
TEST_F(StateTest, ALockHeldSaysSinceWhenAndByWhat) {
  setLockHolder("service");
  auto lock = lockJob("j");
  setLockHolder("");
  ASSERT_TRUE(lock);
  std::string path = joinPath(stateDir(), "j.lock");
  std::string content = readFile(path).value();
  EXPECT_TRUE(content.ends_with(" " + processStartMark(processId()).value() + " service")) << content;
  auto second = lockJob("j");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), heldMessage(content, ", by the service"));
  std::string since = second.error().message().substr(second.error().message().find('(') + 1);
  since.pop_back();
  EXPECT_EQ(jobRunning("j"), since);
  (*lock)();
  EXPECT_EQ(jobRunning("j"), std::nullopt);

  ASSERT_TRUE(writeFile(path, "held by someone", 0600));
  EXPECT_EQ(lockJob("j").error().message(), "this backup job is already running");
  setLockHolder("run");
  auto loop = lockBackgroundLoop();
  setLockHolder("");
  ASSERT_TRUE(loop);
  auto another = lockBackgroundLoop();
  ASSERT_FALSE(another);
  EXPECT_TRUE(another.error().message().starts_with("another background loop already works on this home folder (since "))
      << another.error().message();
  EXPECT_TRUE(another.error().message().ends_with(", by `ombrix-backup run`)")) << another.error().message();
  (*loop)();
  auto again = lockBackgroundLoop();
  ASSERT_TRUE(again) << "released";
  (*again)();
}

TEST_F(StateTest, ARunningHolderKeepsItsLockWhateverTheClockDid) {
  auto lock = lockJob("j");
  ASSERT_TRUE(lock);
  std::string path = joinPath(stateDir(), "j.lock");
  // The clock was stepped back a year between the holder's start and its
  // taking the lock, so the lock's time lies before the holder's start.
  std::string content = readFile(path).value();
  size_t time = content.find(' ') + 1;
  content.replace(time, content.find(' ', time) - time, formatRFC3339Seconds(Time{timeNow().sec - 365 * 86400, 0}));
  ASSERT_TRUE(writeFile(path, content, 0600));
  auto second = lockJob("j");
  ASSERT_FALSE(second) << "the lock was taken over while its holder runs";
  EXPECT_EQ(second.error().message(), heldMessage(content));
  // Then stepped forward past the lock's 26 hours.
  std::filesystem::last_write_time(path, std::filesystem::file_time_type::clock::now() - std::chrono::hours(27));
  EXPECT_FALSE(lockJob("j"));
  EXPECT_EQ(readFile(path).value_or(""), content);
  (*lock)();
}

TEST_F(StateTest, ALockThatCannotBeWrittenIsNotKept) {
  ASSERT_TRUE(makeDirs(stateDir(), 0700));
  Result<std::function<void()>> lock = fail("not tried");
  {
    FullDisk full;
    if (!full.works()) GTEST_SKIP() << "no way to fill the disk for this process here";
    lock = lockJob("j");
  }
  ASSERT_FALSE(lock) << "an empty lock was kept";
  EXPECT_NE(lock.error().find<SysError>(), nullptr) << lock.error().message();
  EXPECT_TRUE(lock.error().message().starts_with("write " + joinPath(stateDir(), "j.lock") + ": "))
      << lock.error().message();
  EXPECT_FALSE(pathExists(joinPath(stateDir(), "j.lock")));
  auto later = lockJob("j");
  ASSERT_TRUE(later) << later.error().message();
  (*later)();
}

}  // namespace
}  // namespace ombrix
