// What the tests that run the Windows build under Wine share: polling with a
// limit, and Wine's server kept up for a prefix whose services must outlive
// the tests' short program runs.
#pragma once

#include <chrono>
#include <functional>

#include <gtest/gtest.h>

namespace ombrix {

// Debian's Wine, as scripts/wine-run runs it.
inline constexpr const char* kWineServer = "/usr/lib/wine/wineserver";

// Whether OMBRIX_AGENT names the Windows build.
bool windowsAgent();

// Polls every 100 ms until `ready`, for `limit` at most.
bool eventually(const std::function<bool()>& ready, std::chrono::seconds limit = std::chrono::seconds(30));

// Wine ends every service once the last ordinary process of the prefix has
// ended, unless its server is persistent: one persistent server serves all
// the tests of a program and goes, with every process of the prefix, at the
// end. Set up, it also removes a service that a run cut short left behind.
class PersistentWineServer : public ::testing::Environment {
 public:
  void SetUp() override;
  void TearDown() override;
};

}  // namespace ombrix
