#include "platform/power.h"

#include <gtest/gtest.h>

#include <thread>

namespace ombrix {
namespace {

TEST(KeepAwakeTest, HeldWhileAGuardOfAThreadLivesNestedOrNot) {
  EXPECT_EQ(keepAwakeHolders(), 0);
  {
    KeepAwake outer;
    EXPECT_EQ(keepAwakeHolders(), 1);
    {
      KeepAwake inner;
      EXPECT_EQ(keepAwakeHolders(), 1) << "a thread holds once";
    }
    EXPECT_EQ(keepAwakeHolders(), 1) << "the inner guard must not release the outer one";
    std::thread([] {
      KeepAwake other;
      EXPECT_EQ(keepAwakeHolders(), 2);
    }).join();
    EXPECT_EQ(keepAwakeHolders(), 1);
  }
  EXPECT_EQ(keepAwakeHolders(), 0);
}

}  // namespace
}  // namespace ombrix
