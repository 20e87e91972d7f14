#include "group_commit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <set>
#include <thread>

namespace devserver {
namespace {

using ombrix::Status;

// The first commit stays open until the test lets it go, so that the
// callers started meanwhile queue up behind it.
class GroupCommitTest : public ::testing::Test {
 protected:
  // A caller whose part counts that it ran.
  Status call() {
    return commits_.run([this]() -> Status {
      ++partsRun_;
      return {};
    });
  }
  std::future<Status> start() {
    return std::async(std::launch::async, [this] { return call(); });
  }

  // One caller committing (and held), then `n` queued behind it.
  std::future<Status> startHeldGroup(std::vector<std::future<Status>>& queued, size_t n) {
    auto first = start();
    entered_.get_future().wait();
    for (size_t i = 0; i < n; ++i) queued.push_back(start());
    while (commits_.queued() < n) std::this_thread::yield();
    return first;
  }

  std::promise<void> entered_, release_;
  std::set<size_t> failing_;    // the commits, counted from 0, that fail
  std::vector<size_t> groups_;  // the number of parts of each commit
  std::atomic<int> partsRun_{0};
  GroupCommit commits_{[this](const std::vector<const GroupCommit::Part*>& parts) -> Status {
    size_t index = groups_.size();
    groups_.push_back(parts.size());
    if (index == 0) {
      entered_.set_value();
      release_.get_future().wait();
    }
    for (const GroupCommit::Part* part : parts) {
      if (auto s = (*part)(); !s) return s;
    }
    if (failing_.contains(index)) return ombrix::fail("disk full");
    return {};
  }};
};

TEST_F(GroupCommitTest, CallersThatComeDuringACommitShareTheNextOne) {
  std::vector<std::future<Status>> rest;
  auto first = startHeldGroup(rest, 5);
  release_.set_value();
  EXPECT_TRUE(first.get());
  for (auto& r : rest) EXPECT_TRUE(r.get());
  EXPECT_EQ(partsRun_, 6);
  EXPECT_EQ(groups_, (std::vector<size_t>{1, 5}));
}

TEST_F(GroupCommitTest, AFailedCommitFailsEveryCallerInItAndNoOther) {
  failing_ = {1};
  std::vector<std::future<Status>> rest;
  auto first = startHeldGroup(rest, 3);
  release_.set_value();
  EXPECT_TRUE(first.get());
  for (auto& r : rest) {
    Status s = r.get();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "disk full");
  }
  EXPECT_TRUE(start().get()) << "the next commit goes through";
  EXPECT_EQ(groups_, (std::vector<size_t>{1, 3, 1}));
}

TEST_F(GroupCommitTest, EveryPartOfManyCallersIsCommittedOnce) {
  release_.set_value();
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        if (!call()) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(partsRun_, 1600);
  size_t committed = 0;
  for (size_t n : groups_) committed += n;
  EXPECT_EQ(committed, 1600u);
}

}  // namespace
}  // namespace devserver
