// The system's event log, which administrators and their monitoring read:
// on Windows the Application log, from the source "Ombrix Backup", whose
// texts Event Viewer finds in the message table built into the program
// (one message per event id, each the event's own text). Elsewhere there
// is none: the program's log has the same lines.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "util/error.h"

namespace ombrix {

enum class EventKind { information, warning, error };

// "Ombrix Backup".
extern const char* const kEventSource;

// Registers the source in the Application log with `program` as the file
// that holds its messages (Windows; nothing elsewhere).
Status registerEventSource(const std::string& program);
// Removes the source; one that is not there is no error.
Status removeEventSource();
// Writes one event; a log that cannot take it loses it (the program's own
// log keeps the line).
void writeEvent(EventKind kind, uint32_t id, std::string_view text);

}  // namespace ombrix
