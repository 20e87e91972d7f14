// Processes and access rights: the elevation of this process, running a
// system tool with its output captured, and locking a folder down to the
// system and administrators.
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

struct CapturedRun {
  int exitCode = 0;
  std::string output;  // standard output and standard error together
};
// Runs a program found on the system path and waits for it to end.
Result<CapturedRun> runCaptured(const std::string& program, const std::vector<std::string>& args);

// Leaves only the system account and the administrators full control of the
// folder and everything below it: icacls on Windows; elsewhere owner root
// and mode 0700. Errors carry the tool's own output.
Status restrictToAdministrators(const std::string& folder);

}  // namespace ombrix
