// Access rights: the elevation of this process, and locking a folder down
// to the system account and the administrators.
#pragma once

#include <string>
#include <vector>

#include "util/error.h"

namespace ombrix {

// Whether this process may change the machine: an elevated token on
// Windows, effective user root elsewhere.
bool processIsElevated();
// What a user who is not elevated should do, as a sentence without full stop.
const char* elevationHint();

// Leaves only the system account and the administrators full control of the
// folder and everything below it: icacls on Windows; elsewhere owner root
// and mode 0700. Errors carry the tool's own output.
Status restrictToAdministrators(const std::string& folder);

}  // namespace ombrix
