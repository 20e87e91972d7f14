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

void printOut(std::string_view text);
void printErr(std::string_view text);

// What a second interrupt does: end a command at once (the user insists),
// or nothing (the loop of `run`, which stops within seconds anyway and must
// not be cut off by a service manager that repeats its signal).
enum class SecondInterrupt { endsAtOnce, ignored };

// The stop given by the first interrupt (Ctrl+C, SIGTERM, the console's
// close events). The first call installs the handler, before the command
// starts any thread.
const StopSignal& stopOnInterrupt(SecondInterrupt second = SecondInterrupt::endsAtOnce);

}  // namespace ombrix
