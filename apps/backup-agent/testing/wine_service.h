// Helpers of the tests that run the Windows build as a service of Wine's own
// service manager: waiting for a condition, one persistent Wine server for
// a test program, and the probe that reads back what the manager keeps.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace ombrix {

// Polls every 100 ms until `ready`, for `limit` at most.
bool eventually(const std::function<bool()>& ready, std::chrono::seconds limit = std::chrono::seconds(30));

// Wine ends every service once the last ordinary process of the prefix has
// ended, unless its server is persistent: one persistent server serves all
// the tests of a program and goes, with every process of the prefix, at the
// end. Register it with ::testing::AddGlobalTestEnvironment.
class PersistentWineServer : public ::testing::Environment {
 public:
  void SetUp() override;
  void TearDown() override;
};

// The service as the service manager keeps it (testing/service_probe.cc,
// named by OMBRIX_SERVICE_PROBE).
class ServiceProbe {
 public:
  ServiceProbe();
  std::map<std::string, std::string> config() const;
  // "state=N accepted=N win32=N specific=N", or "error N".
  std::string status() const;
  std::string control(int code) const;
  // Sends the stop and watches the states until stopped: the states in the
  // order seen ("4,3,1") and the milliseconds it took.
  std::pair<std::string, int> stop() const;
  std::string start() const;

 private:
  std::string run(const std::vector<std::string>& args) const;
  std::vector<std::string> command_;
};

inline const std::string kRunning = "state=4 accepted=5 win32=0 specific=0";
inline const std::string kStopped = "state=1 accepted=0 win32=0 specific=0";

}  // namespace ombrix
