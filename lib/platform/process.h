// This process and others: its own program file, starting a helper that
// outlives it, its elevation, and a folder private to the system account
// and the administrators.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "util/error.h"

namespace ombrix {

// The running program file's full path as the system reports it, with
// symbolic links resolved (the path as reported when resolving fails).
Result<std::string> currentExe();

// Starts `program` with `args` as a process of its own that outlives this
// one: no console and its own process group on Windows (window hidden), its
// own session elsewhere; standard input, output and error on the null
// device. Does not wait for it; returns its process id.
Result<long> startDetached(const std::string& program, const std::vector<std::string>& args);

// What a program that ran wrote, and how it ended.
struct ProgramOutput {
  std::string output;
  bool killed = false;  // at the time limit
  int exitCode = 0;     // its exit status; -1 when a signal ended it
};
// Which of its outputs are kept; the others go to the null device.
enum class Capture { standardOutput, outputAndErrors };
// Runs `program` with `args`, standard input on the null device and without
// a window, and waits for its end, killing it at `limit`. An error only when
// it could not be started.
Result<ProgramOutput> runCapturing(const std::string& program, const std::vector<std::string>& args, Capture capture,
                                   std::chrono::milliseconds limit);

// What `program` wrote to standard output, when it ended with status 0
// within `limit`; otherwise an error: it could not start, it ended with
// another status, or it was killed at the limit.
Result<std::string> runForOutput(const std::string& program, const std::vector<std::string>& args,
                                 std::chrono::milliseconds limit);

// Whether this process may change the machine: an elevated token on
// Windows, effective user root elsewhere.
bool processIsElevated();
// What a user who is not elevated should do, as a sentence without full stop.
const char* elevationHint();

// Makes `folder` private before anything is written into it: created so
// when missing (its parents as makeDirs makes them), taken over when it
// exists. Windows: owner the Administrators group and a protected
// permission list, nothing inherited from above, that gives only the system
// account and the administrators full control of the folder and everything
// below it. Elsewhere: owner this process's user, mode 0700. A link in the
// folder's place is refused.
Status makePrivateFolder(const std::string& folder);

}  // namespace ombrix
