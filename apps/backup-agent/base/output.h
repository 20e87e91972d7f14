// What every command shares: the words of its command line, its output and
// errors, each text written whole and at once (lines end with "\n" alone on
// every system), and the stop that an interrupt gives.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "util/stop.h"

namespace ombrix {

// A command's words after its name.
using Args = std::vector<std::string>;

// Standard output and standard error, each text written whole. While a
// status line is drawn (`ProgressLine`) both go through it, from any
// thread, so that nothing printed meanwhile lands on the line.
void printOut(std::string_view text);
void printErr(std::string_view text);
// The streams themselves, for what printOut and printErr go through.
void writeOut(std::string_view text);
void writeErr(std::string_view text);

// What printOut and printErr hand their texts to instead of the streams
// while it is set. It is called under a lock that keeps it from being
// replaced meanwhile: it must not call printOut or printErr itself.
class PrintRoute {
 public:
  virtual void out(std::string_view text) = 0;
  virtual void err(std::string_view text) = 0;

 protected:
  ~PrintRoute() = default;
};
// Sets the route (nullptr: the streams) and gives the one set before; once
// it returns, the route before is no longer called.
PrintRoute* routePrints(PrintRoute* route);

// What a second interrupt does: end a command at once (the user insists),
// or nothing (the loop of `run`, which stops within seconds anyway and must
// not be cut off by a service manager that repeats its signal).
enum class SecondInterrupt { endsAtOnce, ignored };

// The stop given by the first interrupt (Ctrl+C, SIGTERM, the console's
// close events). The first call installs the handler, before the command
// starts any thread.
const StopSignal& stopOnInterrupt(SecondInterrupt second = SecondInterrupt::endsAtOnce);

}  // namespace ombrix
