#include "testing/cutfs/journal.h"

#include <gtest/gtest.h>

#include <set>

#include "testing/temp_dir.h"

namespace ombrix::cutfs {
namespace {

// "old" at /f, made durable; then "new" written to /f.tmp (id 3) and
// renamed over /f, with or without the flushes a durable replacement makes.
std::vector<Record> replacement(bool flushData, bool flushFolder) {
  std::vector<Record> j = {
      {.op = Op::create, .id = 2, .path = "/f", .mode = 0600},
      {.op = Op::write, .id = 2, .data = "old"},
      {.op = Op::checkpoint},
      {.op = Op::create, .id = 3, .path = "/f.tmp", .mode = 0600},
      {.op = Op::write, .id = 3, .data = "new"},
  };
  if (flushData) j.push_back({.op = Op::fsync, .id = 3});
  j.push_back({.op = Op::rename, .path = "/f.tmp", .to = "/f"});
  if (flushFolder) j.push_back({.op = Op::fsyncdir, .path = "/"});
  return j;
}

std::map<std::string, std::string> contents(const Tree& tree) {
  std::map<std::string, std::string> out;
  for (const auto& [path, data] : tree.files()) out[path] = *data;
  return out;
}

std::string at(const Tree& tree, const std::string& path) {
  auto files = contents(tree);
  return files.contains(path) ? files[path] : "(none)";
}

TEST(JournalTest, ACutKeepsOnlyWhatWasMadeDurable) {
  using N = Cut::Names;
  using D = Cut::Data;
  struct Case {
    bool flushData, flushFolder;
    N names;
    D data;
    std::string f;
  };
  const Case cases[] = {
      {false, false, N::kept, D::lost, ""},  // the rename without its data
      {false, false, N::kept, D::zeros, std::string(3, '\0')},
      {false, false, N::kept, D::kept, "new"},
      {false, false, N::dropped, D::lost, "old"},
      {true, false, N::kept, D::lost, "new"},
      {true, false, N::dropped, D::lost, "old"},
      {true, true, N::dropped, D::lost, "new"},  // committed by the folder's flush
      {false, true, N::dropped, D::zeros, std::string(3, '\0')},
  };
  for (const Case& c : cases) {
    auto j = replacement(c.flushData, c.flushFolder);
    Tree disk = Replay(j).survivor(Cut{.at = j.size(), .names = c.names, .data = c.data});
    EXPECT_EQ(at(disk, "/f"), c.f) << c.flushData << c.flushFolder << int(c.names) << int(c.data);
  }
}

TEST(JournalTest, ACutBeforeAChangeKeepsTheStateBeforeIt) {
  auto j = replacement(true, true);
  Replay replay(j);
  ASSERT_EQ(replay.start(), 3u);
  EXPECT_EQ(contents(replay.survivor(Cut{.at = replay.start()})), (std::map<std::string, std::string>{{"/f", "old"}}));
  EXPECT_EQ(contents(replay.survivor(Cut{.at = replay.start() + 1, .data = Cut::Data::kept})),
            (std::map<std::string, std::string>{{"/f", "old"}, {"/f.tmp", ""}}));
}

TEST(JournalTest, RandomNamesKeepSomeChangesAndDropOthers) {
  std::vector<Record> j = {{.op = Op::checkpoint}};
  for (int i = 0; i < 16; ++i) {
    j.push_back({.op = Op::mkdir, .id = uint64_t(2 + i), .path = "/d" + std::to_string(i), .mode = 0700});
  }
  std::set<size_t> counts;
  for (uint64_t seed = 0; seed < 8; ++seed) {
    Tree disk = Replay(j).survivor(Cut{.at = j.size(), .names = Cut::Names::random, .seed = seed});
    counts.insert(disk.node(1)->children.size());
  }
  EXPECT_GT(counts.size(), 1u);
}

TEST(JournalTest, TheJournalReadsBackAndDropsATornLastRecord) {
  TempDir dir;
  std::string path = dir.file("journal");
  auto j = replacement(true, true);
  std::FILE* out = std::fopen(path.c_str(), "wb");
  ASSERT_NE(out, nullptr);
  for (const Record& r : j) appendRecord(out, r);
  std::fputs("\x05", out);
  std::fclose(out);
  auto back = readJournal(path);
  ASSERT_EQ(back.size(), j.size());
  EXPECT_EQ(back[4].data, "new");
  EXPECT_EQ(back[6].to, "/f");
  EXPECT_EQ(back[0].mode, 0600u);
}

}  // namespace
}  // namespace ombrix::cutfs
