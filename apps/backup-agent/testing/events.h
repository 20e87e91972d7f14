// The events a test's code writes for the system's event log, taken in
// through the log's event sink while the object lives, each as
// "KIND ID text" ("warning 10 Backup ...").
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "log.h"

namespace ombrix {

class RecordedEvents {
 public:
  RecordedEvents() {
    previous_ = setEventSink([this](EventKind kind, EventId id, std::string_view text) {
      const char* kinds[] = {"information", "warning", "error"};
      std::lock_guard lock(mu_);
      events_.push_back(std::string(kinds[static_cast<int>(kind)]) + " " +
                        std::to_string(static_cast<uint32_t>(id)) + " " + std::string(text));
    });
  }
  ~RecordedEvents() { setEventSink(previous_); }
  RecordedEvents(const RecordedEvents&) = delete;
  RecordedEvents& operator=(const RecordedEvents&) = delete;

  std::vector<std::string> all() {
    std::lock_guard lock(mu_);
    return events_;
  }
  void clear() {
    std::lock_guard lock(mu_);
    events_.clear();
  }

 private:
  std::mutex mu_;
  std::vector<std::string> events_;
  EventSink previous_;
};

}  // namespace ombrix
