// The console's events that end the process once their handler returns
// wait for the stop to be carried out; Ctrl+C and Ctrl+Break do not.
#include <windows.h>

#include <gtest/gtest.h>

#include <future>

#include "platform/console-win32.h"

namespace ombrix {
namespace {

TEST(ConsoleEventTest, EventsThatEndTheProcessWaitUntilTheStopIsCarriedOut) {
  struct Case {
    DWORD event;
    bool waits;
  } cases[] = {{CTRL_C_EVENT, false},
               {CTRL_BREAK_EVENT, false},
               {CTRL_CLOSE_EVENT, true},
               {CTRL_LOGOFF_EVENT, true},
               {CTRL_SHUTDOWN_EVENT, true}};
  for (const Case& c : cases) {
    StopSignal stop, carriedOut;
    auto handled = std::async(std::launch::async, [&] {
      handleConsoleEvent(c.event, [&] { stop.request(); }, carriedOut, std::chrono::seconds(30));
    });
    EXPECT_TRUE(stop.waitFor(std::chrono::seconds(10))) << c.event;
    bool returned = handled.wait_for(std::chrono::milliseconds(300)) == std::future_status::ready;
    EXPECT_EQ(returned, !c.waits) << c.event;
    carriedOut.request();  // the command has ended
    EXPECT_EQ(handled.wait_for(std::chrono::seconds(5)), std::future_status::ready) << c.event;
  }
}

TEST(ConsoleEventTest, ACloseWaitsNoLongerThanItsGrace) {
  StopSignal carriedOut;
  auto start = std::chrono::steady_clock::now();
  handleConsoleEvent(CTRL_CLOSE_EVENT, [] {}, carriedOut, std::chrono::milliseconds(200));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(190));
  EXPECT_LT(took, std::chrono::seconds(5));
}

}  // namespace
}  // namespace ombrix
