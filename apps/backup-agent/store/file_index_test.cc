#include "file_index.h"

#include <gtest/gtest.h>

#include <map>

namespace ombrix {
namespace {

std::map<std::string, cached> contents(const FileIndex& index) {
  std::map<std::string, cached> out;
  index.forEach([&](std::string_view path, cached record) { out.emplace(path, std::move(record)); });
  return out;
}

TEST(FileIndexTest, RecordsComeBackAsTheyWentIn) {
  std::string longPath = "/" + std::string(600000, 'p');  // past the arena's blocks
  cached full{7, -8, std::vector<std::string>{"c1", "", std::string(64, 'f')}, -9, UINT64_MAX};
  cached bare{0, 0, std::nullopt, std::nullopt, std::nullopt};
  cached emptyList{1, 2, std::vector<std::string>{}, 3, 0};
  FileIndex index;
  index.insert("/full", full);
  index.insert("", bare);
  index.insert(longPath, emptyList);
  EXPECT_EQ(index.size(), 3u);
  EXPECT_EQ(index.find("/full"), full);
  EXPECT_EQ(index.find(""), bare);
  EXPECT_EQ(index.find(longPath), emptyList);
  EXPECT_FALSE(index.find("/ful"));
  EXPECT_EQ(contents(index), (std::map<std::string, cached>{{"/full", full}, {"", bare}, {longPath, emptyList}}));
}

TEST(FileIndexTest, InsertReplacesAndTakeRemoves) {
  FileIndex index;
  EXPECT_FALSE(index.take("/a"));
  index.insert("/a", cached{1, 1, std::vector<std::string>{"x"}});
  index.insert("/a", cached{2, 2, std::vector<std::string>{"y", "z"}});
  EXPECT_EQ(index.size(), 1u);
  EXPECT_EQ(index.find("/a")->Chunks, (std::vector<std::string>{"y", "z"}));
  EXPECT_EQ(index.take("/a")->Size, 2);
  EXPECT_FALSE(index.take("/a"));
  EXPECT_FALSE(index.find("/a"));
  EXPECT_EQ(index.size(), 0u);
  EXPECT_TRUE(contents(index).empty());
  index.insert("/a", cached{3, 3, std::nullopt});  // back again
  EXPECT_EQ(index.size(), 1u);
  EXPECT_EQ(index.find("/a")->Size, 3);
}

// Many paths (the table grows several times), each found again whatever
// was taken before it.
TEST(FileIndexTest, ManyPaths) {
  FileIndex index;
  constexpr int kCount = 50000;
  for (int i = 0; i < kCount; ++i) {
    index.insert("/data/" + std::to_string(i), cached{i, i, std::vector<std::string>{std::to_string(i * 3)}, i, 1});
  }
  ASSERT_EQ(index.size(), size_t{kCount});
  for (int i = 0; i < kCount; i += 2) ASSERT_EQ(index.take("/data/" + std::to_string(i))->Size, i);
  EXPECT_EQ(index.size(), size_t{kCount / 2});
  for (int i = 1; i < kCount; i += 2) {
    auto record = index.find("/data/" + std::to_string(i));
    ASSERT_TRUE(record) << i;
    EXPECT_EQ(record->Chunks->at(0), std::to_string(i * 3));
  }
  FileIndex moved = std::move(index);
  EXPECT_EQ(moved.find("/data/1")->Size, 1);
  EXPECT_EQ(index.size(), 0u);  // left empty, and usable again
  EXPECT_FALSE(index.find("/data/1"));
  index.insert("/again", cached{5, 5, std::nullopt});
  EXPECT_EQ(index.find("/again")->Size, 5);
}

}  // namespace
}  // namespace ombrix
