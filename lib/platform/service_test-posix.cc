#include <gtest/gtest.h>

#include "platform/service-posix.h"

namespace ombrix {
namespace {

TEST(ServiceTest, ReadsSystemdStates) {
  struct Case {
    const char* shown;
    ServiceState::Kind kind;
    const char* other;
  } cases[] = {
      {"LoadState=loaded\nActiveState=active\n", ServiceState::kRunning, ""},
      {"ActiveState=inactive\nLoadState=loaded\n", ServiceState::kStopped, ""},
      {"LoadState=loaded\nActiveState=failed\n", ServiceState::kStopped, ""},
      {"LoadState=not-found\nActiveState=inactive\n", ServiceState::kNotInstalled, ""},
      {"LoadState=loaded\nActiveState=activating\n", ServiceState::kOther, "activating"},
      {"LoadState=masked\nActiveState=inactive\n", ServiceState::kUnknown, ""},
      {"LoadState=loaded\n", ServiceState::kUnknown, ""},
      {"", ServiceState::kUnknown, ""},
  };
  for (const Case& c : cases) {
    ServiceState state = serviceStateFromSystemd(c.shown);
    EXPECT_EQ(state.kind, c.kind) << c.shown;
    EXPECT_EQ(state.other, c.other) << c.shown;
  }
}

}  // namespace
}  // namespace ombrix
