/*
 * Reduces a captured run to its text or an error; the kill is tested before the exit status, so a
 * run ended at the limit reports the time-out.
 */
#include "platform/process.h"

namespace ombrix {

Result<std::string> runForOutput(const std::string& program, const std::vector<std::string>& args,
                                 std::chrono::milliseconds limit) {
  auto run = runCapturing(program, args, Capture::standardOutput, limit);
  if (!run) return fail(run.error());
  if (run->killed) return fail("killed after " + std::to_string(limit.count()) + " ms");
  if (run->exitCode != 0) return fail("exit status " + std::to_string(run->exitCode));
  return run->output;
}

}  // namespace ombrix
