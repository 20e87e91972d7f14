#include <windows.h>

#include <gtest/gtest.h>

#include "platform/power.h"

namespace ombrix {
namespace {

// The thread's execution state as it is now: setting it answers the one
// before, which is then put back.
EXECUTION_STATE executionState() {
  EXECUTION_STATE was = SetThreadExecutionState(ES_CONTINUOUS);
  SetThreadExecutionState(was);
  return was;
}

TEST(KeepAwakeWin32Test, TheSystemIsRequiredAndTheDisplayIsNot) {
  {
    KeepAwake awake;
    EXPECT_EQ(executionState(), ES_CONTINUOUS | ES_SYSTEM_REQUIRED);
  }
  EXPECT_EQ(executionState() & (ES_SYSTEM_REQUIRED | ES_DISPLAY_REQUIRED), 0u);
}

}  // namespace
}  // namespace ombrix
