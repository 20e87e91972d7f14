// The stop's watches: what closes a blocking call from another thread.
#include "util/stop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace ombrix {
namespace {

TEST(StopWatchTest, RunsOnceAtTheStopAndNeverAfterItEnds) {
  StopSignal stop;
  std::atomic<int> watched{0}, ended{0};
  {
    StopSignal::Watch gone(stop, [&] { ++ended; });
  }
  StopSignal::Watch watch(stop, [&] { ++watched; });
  EXPECT_EQ(watched, 0);
  std::thread giver([&] { stop.request(); });
  giver.join();
  stop.request();
  EXPECT_EQ(watched, 1);
  EXPECT_EQ(ended, 0);
  StopSignal::Watch late(stop, [&] { ++watched; });  // the stop was given before
  EXPECT_EQ(watched, 2);
}

// A part's stop ends the part alone; the outer stop ends the part too.
TEST(PartStopTest, EndsThePartAloneOrWithTheWhole) {
  StopSignal outer;
  PartStop alone(&outer), withTheWhole(&outer), withoutOuter(nullptr);
  std::atomic<int> watched{0};
  StopSignal::Watch watch(withTheWhole.signal(), [&] { ++watched; });
  alone.request();
  EXPECT_TRUE(alone.signal().requested());
  EXPECT_FALSE(outer.requested());
  EXPECT_FALSE(withTheWhole.signal().requested());
  std::thread giver([&] { outer.request(); });
  giver.join();
  EXPECT_TRUE(withTheWhole.signal().requested());
  EXPECT_EQ(watched, 1);
  EXPECT_FALSE(withoutOuter.signal().requested());
}

// The use it is made for: a call blocked until another thread ends it.
TEST(StopWatchTest, EndsAWaitThatOnlyAnotherThreadCanEnd) {
  StopSignal stop, closed;
  StopSignal::Watch watch(stop, [&] { closed.request(); });
  std::thread giver([&] { stop.request(); });
  EXPECT_TRUE(closed.waitFor(std::chrono::seconds(10)));
  giver.join();
}

}  // namespace
}  // namespace ombrix
