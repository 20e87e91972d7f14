// The machine's time zone in tests.
#pragma once

#include <optional>
#include <string>

namespace ombrix {

// Makes the IANA zone `name` (such as "Europe/Berlin") the local zone of
// this process for the life of the object, where the platform can switch
// it: POSIX reads TZ anew. The Windows build under Wine takes its zone from
// TZ when the process starts, so there the zone is in effect only when TZ
// already names it.
class ScopedZone {
 public:
  explicit ScopedZone(const std::string& name);
  ~ScopedZone();
  ScopedZone(const ScopedZone&) = delete;
  ScopedZone& operator=(const ScopedZone&) = delete;

  bool active() const { return active_; }

 private:
  bool active_ = false;
  std::optional<std::string> old_;
};

}  // namespace ombrix
