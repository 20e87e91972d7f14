#include <windows.h>

#include <gtest/gtest.h>

#include <thread>

#include "platform/priority.h"

namespace ombrix {
namespace {

// Background mode, or where the system refuses it (Wine) below-normal
// priority: either way the lowered thread alone runs below normal.
TEST(ThreadPriorityWin32Test, OnlyTheLoweredThreadAndThoseFollowingItRunBelowNormal) {
  int worker = THREAD_PRIORITY_NORMAL, following = THREAD_PRIORITY_NORMAL, plain = THREAD_PRIORITY_ERROR_RETURN;
  std::thread([&] {
    ASSERT_TRUE(enterBackgroundMode());
    worker = GetThreadPriority(GetCurrentThread());
    std::thread(atThisPriority([&] { following = GetThreadPriority(GetCurrentThread()); })).join();
    std::thread([&] { plain = GetThreadPriority(GetCurrentThread()); }).join();
  }).join();
  EXPECT_LT(worker, THREAD_PRIORITY_NORMAL);
  EXPECT_LT(following, THREAD_PRIORITY_NORMAL);
  EXPECT_EQ(plain, THREAD_PRIORITY_NORMAL);
  EXPECT_EQ(GetThreadPriority(GetCurrentThread()), THREAD_PRIORITY_NORMAL);
}

}  // namespace
}  // namespace ombrix
