// What the tests that run the Windows build as a service of Wine's own
// service manager add to testing/wine.h: the probe that reads back what the
// manager keeps.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "testing/wine.h"

namespace ombrix {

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
  // The event source in the Application log: "file=PROGRAM types=N", or "none".
  std::string eventSource() const;

 private:
  std::string run(const std::vector<std::string>& args) const;
  std::vector<std::string> command_;
};

// Running, accepting stop, shutdown and preshutdown.
inline const std::string kRunning = "state=4 accepted=261 win32=0 specific=0";
inline const std::string kStopped = "state=1 accepted=0 win32=0 specific=0";

}  // namespace ombrix
