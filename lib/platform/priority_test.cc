#include "platform/priority.h"

#include <gtest/gtest.h>

#include <thread>

namespace ombrix {
namespace {

struct Modes {
  bool worker = false;
  bool following = false;  // started through atThisPriority
  bool plain = false;      // started as it is
  bool operator==(const Modes&) const = default;
};

TEST(ThreadPriorityTest, ABackgroundThreadHandsItsModeOnThroughAtThisPriority) {
  Modes seen;
  std::thread([&] {
    ASSERT_TRUE(enterBackgroundMode());
    ASSERT_TRUE(enterBackgroundMode()) << "a second time is no failure";
    seen.worker = inBackgroundMode();
    std::thread(atThisPriority([&] { seen.following = inBackgroundMode(); })).join();
    std::thread([&] { seen.plain = inBackgroundMode(); }).join();
  }).join();
  EXPECT_EQ(seen, (Modes{true, true, false}));
  EXPECT_FALSE(inBackgroundMode()) << "the starter of the worker keeps its priority";
  bool normalFollows = true;
  std::thread(atThisPriority([&] { normalFollows = inBackgroundMode(); })).join();
  EXPECT_FALSE(normalFollows);
}

}  // namespace
}  // namespace ombrix
