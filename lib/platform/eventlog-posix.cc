// No system event log: the program's log says it all.
#include "platform/eventlog.h"

namespace ombrix {

const char* const kEventSource = "Ombrix Backup";

Status registerEventSource(const std::string&) { return {}; }
Status removeEventSource() { return {}; }
void writeEvent(EventKind, uint32_t, std::string_view) {}

}  // namespace ombrix
