// The console's event handler on Windows, apart so that tests can give it
// the events they cannot cause (closing the window, log-off, shut-down).
#pragma once

#include <chrono>
#include <functional>

#include "util/stop.h"

namespace ombrix {

// Calls `handler`; for a close, log-off or shut-down event, after which
// Windows ends the process as soon as this returns, then waits until
// `carriedOut` is given, at most `grace`.
void handleConsoleEvent(unsigned long event, const std::function<void()>& handler, const StopSignal& carriedOut,
                        std::chrono::milliseconds grace);

}  // namespace ombrix
