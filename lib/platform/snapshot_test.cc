#include "platform/snapshot.h"

#include <gtest/gtest.h>

#include <deque>
#include <map>

#include "platform/fs.h"

namespace ombrix {
namespace {

constexpr bool kWindowsNames = kPathSeparator == '\\';

TEST(ReadPathsTest, EachPathIsReadBelowTheInnermostVolumeThatHoldsIt) {
  const std::string copy1 = "\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy1\\";
  const std::string copy12 = "\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy12\\";
  ReadPaths windows({{"C:\\", copy1}, {"C:\\mnt\\data\\", copy12}});
  ReadPaths posix({{"/", "/snap/root/"}, {"/srv/data/", "/snap/data/"}});
  const std::string longName(300, 'n');
  struct Case {
    const ReadPaths* paths;
    std::string original, read;
  } cases[] = {
      {&windows, "C:\\Users\\ann\\mail.pst", copy1 + "Users\\ann\\mail.pst"},
      {&windows, "C:\\", copy1},                                  // a whole drive
      {&windows, "C:\\mnt\\data\\db\\a.mdf", copy12 + "db\\a.mdf"},  // a volume mounted in a folder
      {&windows, "C:\\mnt\\data", copy12},                        // the mount folder itself: that volume's root
      {&windows, "C:\\mnt\\database\\x", copy1 + "mnt\\database\\x"},  // only the start of a name in common
      {&windows, "C:\\mnt", copy1 + "mnt"},
      {&windows, "C:\\" + longName + "\\" + longName, copy1 + longName + "\\" + longName},
      {&windows, "D:\\x", "D:\\x"},                               // no copy of that volume: live
      {&windows, "\\\\server\\share\\x", "\\\\server\\share\\x"},  // a network share: live
      // The file system ignores letter case on Windows only.
      {&windows, "c:\\MNT\\Data\\f", kWindowsNames ? copy12 + "f" : "c:\\MNT\\Data\\f"},
      {&posix, "/srv/data/x", "/snap/data/x"},
      {&posix, "/srv/data", "/snap/data/"},
      {&posix, "/srv/datax", "/snap/root/srv/datax"},
      {&posix, "/", "/snap/root/"},
      {&posix, "/SRV/data/x", kWindowsNames ? "/snap/data/x" : "/snap/root/SRV/data/x"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.paths->readPath(c.original), c.read) << c.original;

  EXPECT_TRUE(ReadPaths().live());
  EXPECT_EQ(ReadPaths().readPath("C:\\x"), "C:\\x");
  EXPECT_FALSE(windows.live());
}

TEST(ReadPathsTest, TextsNameTheOriginalPathsAgain) {
  ReadPaths paths({{"C:\\", "\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy1\\"},
                   {"C:\\mnt\\data\\", "\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy12\\"}});
  EXPECT_EQ(paths.originalText("open \\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy12\\db\\a.mdf: denied; "
                               "open \\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy1\\x: denied"),
            "open C:\\mnt\\data\\db\\a.mdf: denied; open C:\\x: denied");
  EXPECT_EQ(paths.originalText("the file changed while it was read"), "the file changed while it was read");
}

// The service's answers as a table: each path's volume, the volumes it
// refuses, the failures each step gives in turn (one per attempt, then
// success) and the writers' status after each gathering. It writes down
// every call, so that a test sees what the requester asked and in which
// order.
class TableCalls : public ShadowCopyCalls {
 public:
  std::map<std::string, Result<std::optional<VolumeOfPath>>> places;  // by path
  std::map<std::string, std::string> unsupported;                     // by volume: why
  std::map<std::string, std::deque<Error>> failures;                  // by step: "begin", "add E:\", ...
  std::deque<Result<std::vector<WriterStatus>>> writerAnswers;        // one per gathering
  std::vector<std::string> calls;

  Result<std::optional<VolumeOfPath>> volumeOf(const std::string& path) override {
    auto it = places.find(path);
    if (it == places.end()) return fail("no such path in the table: " + path);
    return it->second;
  }
  Result<std::unique_ptr<ShadowCopySession>> begin(const StopSignal*) override {
    if (auto s = step("begin"); !s) return fail(s.error());
    return std::make_unique<Session>(*this);
  }

 private:
  Status step(const std::string& name) {
    calls.push_back(name);
    auto& queue = failures[name];
    if (queue.empty()) return {};
    Error e = queue.front();
    queue.pop_front();
    return fail(e);
  }

  class Session : public ShadowCopySession {
   public:
    explicit Session(TableCalls& table) : table_(table) {}
    ~Session() override { table_.calls.push_back(made_ ? "complete" : "abort"); }
    Status supports(const VolumeOfPath& v) override {
      table_.calls.push_back("supports " + v.mountPoint);
      auto it = table_.unsupported.find(v.volume);
      if (it != table_.unsupported.end()) return fail(it->second);
      return {};
    }
    Status startSet() override { return table_.step("startSet"); }
    Result<std::string> add(const VolumeOfPath& v) override {
      if (auto s = table_.step("add " + v.mountPoint); !s) return fail(s.error());
      return v.volume;
    }
    Status prepare(const StopSignal*) override { return table_.step("prepare"); }
    Result<std::vector<WriterStatus>> writers(const StopSignal*) override {
      table_.calls.push_back("writers");
      if (table_.writerAnswers.empty()) return std::vector<WriterStatus>{};
      auto answer = table_.writerAnswers.front();
      table_.writerAnswers.pop_front();
      return answer;
    }
    Status makeCopies(const StopSignal*) override {
      if (auto s = table_.step("makeCopies"); !s) return s;
      made_ = true;
      return {};
    }
    Result<std::string> device(const std::string& copy) override {
      return "\\\\?\\GLOBALROOT\\Device\\Copy-" + copy + "\\";
    }

   private:
    TableCalls& table_;
    bool made_ = false;
  };
};

Error failure(const std::string& text, SnapshotFailure::Kind kind) {
  return Error(text, std::make_shared<SnapshotFailure>(kind));
}

VolumeOfPath volume(const std::string& mountPoint, const std::string& name) { return {mountPoint, name}; }

// Waits that only count: no test sleeps through a back-off.
struct CountedWaits {
  std::vector<std::chrono::seconds> waited;
  StopSignal* stopAt = nullptr;  // given during the first wait when set
  ShadowCopyRetries retries() {
    ShadowCopyRetries r;
    r.wait = [this](std::chrono::seconds d, const StopSignal* stop) {
      waited.push_back(d);
      if (stopAt) stopAt->request();
      return stop && stop->requested();
    };
    return r;
  }
};

TEST(ShadowCopiesTest, EachVolumeIsPlannedOnItsOwnAndTheOnesThatCannotBeCopiedAreReadLive) {
  TableCalls table;
  table.places = {
      {"C:\\Users\\ann", volume("C:\\", "c")},
      {"C:\\Users\\bob", volume("C:\\", "c")},  // the same volume: one copy
      {"C:\\mnt\\data\\db", volume("C:\\mnt\\data\\", "d")},
      {"E:\\photos", volume("E:\\", "e")},  // a USB stick
      {"E:\\music", volume("E:\\", "e")},   // named once
      {"F:\\x", volume("F:\\", "f")},
      {"S:\\work", fail("its volume was not found: The parameter is incorrect.")},  // a subst drive
      {"\\\\server\\share\\x", std::nullopt},  // a network share: live, without a word
  };
  table.unsupported["e"] = "the volume (FAT32) does not support shadow copies";
  table.failures["add F:\\"].push_back(failure("adding F:\\: the volume does not support them (0x8004230c)",
                                                SnapshotFailure::Kind::other));
  std::vector<std::string> paths;
  for (const auto& [path, place] : table.places) paths.push_back(path);

  CountedWaits waits;
  auto set = takeShadowCopies(table, paths, nullptr, waits.retries());
  ASSERT_TRUE(set) << set.error().message();
  const ReadPaths& read = (*set)->paths();
  const std::string copies = "\\\\?\\GLOBALROOT\\Device\\Copy-";
  EXPECT_EQ(read.readPath("C:\\Users\\ann\\mail.pst"), copies + "c\\Users\\ann\\mail.pst");
  EXPECT_EQ(read.readPath("C:\\mnt\\data\\db"), copies + "d\\db");
  for (const char* live : {"E:\\photos\\a.jpg", "F:\\x", "S:\\work\\a", "\\\\server\\share\\x"}) {
    EXPECT_EQ(read.readPath(live), live);
  }
  EXPECT_EQ(read.problems(),
            (std::vector<std::string>{
                "S:\\work: read live, without a shadow copy: its volume was not found: The parameter is incorrect.",
                "E:\\: read live, without a shadow copy: the volume (FAT32) does not support shadow copies",
                "F:\\: read live, without a shadow copy: adding F:\\: the volume does not support them (0x8004230c)",
            }));
  EXPECT_EQ(table.calls, (std::vector<std::string>{"begin", "supports C:\\", "supports C:\\mnt\\data\\",
                                                   "supports E:\\", "supports F:\\", "startSet", "add C:\\",
                                                   "add C:\\mnt\\data\\", "add F:\\", "prepare", "writers",
                                                   "makeCopies", "writers"}));
  EXPECT_TRUE(waits.waited.empty());
  set->reset();
  EXPECT_EQ(table.calls.back(), "complete");
}

TEST(ShadowCopiesTest, WithNoVolumeToCopyNoSetIsStartedAndOnlyShares) {
  TableCalls table;
  table.places = {{"E:\\photos", volume("E:\\", "e")}, {"\\\\nas\\x", std::nullopt}};
  table.unsupported["e"] = "the volume (exFAT) does not support shadow copies";
  auto set = takeShadowCopies(table, {"E:\\photos", "\\\\nas\\x"}, nullptr);
  ASSERT_TRUE(set) << set.error().message();
  EXPECT_TRUE((*set)->paths().live());
  EXPECT_EQ((*set)->paths().problems(),
            std::vector<std::string>{
                "E:\\: read live, without a shadow copy: the volume (exFAT) does not support shadow copies"});
  set->reset();
  EXPECT_EQ(table.calls, (std::vector<std::string>{"begin", "supports E:\\", "abort"}));

  // Paths on shares alone ask the service nothing.
  TableCalls shares;
  shares.places = {{"\\\\nas\\x", std::nullopt}};
  auto none = takeShadowCopies(shares, {"\\\\nas\\x"}, nullptr);
  ASSERT_TRUE(none);
  EXPECT_TRUE((*none)->paths().live());
  EXPECT_TRUE((*none)->paths().problems().empty());
  EXPECT_TRUE(shares.calls.empty());
}

// A writer that failed after the preparation or after the copies is one
// problem, however often it is seen failed; writers that did their part
// are not named.
TEST(ShadowCopiesTest, FailedWritersAreNamedOnceEach) {
  TableCalls table;
  table.places = {{"C:\\data", volume("C:\\", "c")}};
  table.writerAnswers = {
      std::vector<WriterStatus>{{"System Writer", ""}, {"SqlServerWriter", "while preparing the backup"}},
      std::vector<WriterStatus>{{"SqlServerWriter", "while freezing its files"},
                                {"Outlook Writer", "while freezing its files: it failed (0x800423f4)"}},
  };
  auto set = takeShadowCopies(table, {"C:\\data"}, nullptr);
  ASSERT_TRUE(set) << set.error().message();
  EXPECT_FALSE((*set)->paths().live());
  EXPECT_EQ((*set)->paths().problems(),
            (std::vector<std::string>{
                "the shadow copy's writer \"SqlServerWriter\" failed: while preparing the backup; its files are "
                "read as they were on the disk",
                "the shadow copy's writer \"Outlook Writer\" failed: while freezing its files: it failed "
                "(0x800423f4); its files are read as they were on the disk",
            }));

  // Writers that cannot be asked do not spoil the copies.
  TableCalls silent;
  silent.places = table.places;
  silent.writerAnswers = {fail("asking the writers: the writer infrastructure is not operating properly")};
  auto copies = takeShadowCopies(silent, {"C:\\data"}, nullptr);
  ASSERT_TRUE(copies);
  EXPECT_FALSE((*copies)->paths().live());
  EXPECT_EQ((*copies)->paths().problems(),
            std::vector<std::string>{"the shadow copy's writers could not be asked how they did: asking the writers: "
                                     "the writer infrastructure is not operating properly"});

  // The stop while they are asked ends the set.
  TableCalls stopped;
  stopped.places = table.places;
  stopped.writerAnswers = {fail(stoppedError())};
  auto none = takeShadowCopies(stopped, {"C:\\data"}, nullptr);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().find<Stopped>());
  EXPECT_EQ(stopped.calls.back(), "abort");
}

// A passing failure starts the whole set again after a wait, a bounded
// number of times; any other failure, or the stop, ends the tries at once.
TEST(ShadowCopiesTest, PassingFailuresAreTriedAgainABoundedNumberOfTimes) {
  using std::chrono::seconds;
  using Kind = SnapshotFailure::Kind;
  struct Case {
    std::string name, step;
    std::vector<Kind> failures;  // in turn, one per attempt
    bool stopInWait;
    std::string error;                // empty: the set is made
    std::vector<seconds> waited;
    int attempts;
  } cases[] = {
      {"another set in progress, then free", "startSet", {Kind::passing, Kind::passing}, false, "",
       {seconds(10), seconds(30)}, 3},
      {"writes not held back in time, for good", "makeCopies",
       {Kind::passing, Kind::passing, Kind::passing, Kind::passing, Kind::passing}, false, "makeCopies failed",
       {seconds(10), seconds(30), seconds(60)}, 4},
      {"a provider's veto when adding", "add C:\\", {Kind::passing}, false, "", {seconds(10)}, 2},
      {"a lasting failure", "prepare", {Kind::other}, false, "prepare failed", {}, 1},
      {"no rights", "begin", {Kind::unavailable}, false, "begin failed", {}, 1},
      {"the stop during the wait", "startSet", {Kind::passing}, true, "stopped", {seconds(10)}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TableCalls table;
    table.places = {{"C:\\data", volume("C:\\", "c")}};
    for (Kind kind : c.failures) table.failures[c.step].push_back(failure(c.step + " failed", kind));
    StopSignal stop;
    CountedWaits waits;
    if (c.stopInWait) waits.stopAt = &stop;
    auto set = takeShadowCopies(table, {"C:\\data"}, &stop, waits.retries());
    EXPECT_EQ(waits.waited, c.waited);
    EXPECT_EQ(std::count(table.calls.begin(), table.calls.end(), "begin"), c.attempts);
    if (c.error.empty()) {
      ASSERT_TRUE(set) << set.error().message();
      EXPECT_FALSE((*set)->paths().live());
      EXPECT_TRUE((*set)->paths().problems().empty());
      set->reset();
    } else {
      ASSERT_FALSE(set);
      EXPECT_EQ(set.error().message(), c.error);
      EXPECT_EQ(set.error().find<Stopped>() != nullptr, c.stopInWait);
    }
    // Every attempt's requester is released: aborted unless its copies were made.
    int ended = static_cast<int>(std::count(table.calls.begin(), table.calls.end(), "abort") +
                                 std::count(table.calls.begin(), table.calls.end(), "complete"));
    EXPECT_EQ(ended, c.attempts - (c.step == "begin" ? 1 : 0));
  }
}

}  // namespace
}  // namespace ombrix
