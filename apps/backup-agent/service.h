// The background service as the user sees it.
#pragma once

#include <string>

namespace ombrix {

// One line on the service's state, for `status`: "running", "stopped",
// "not installed (run `ombrix-backup install`)", "unknown", ...
std::string serviceStatus();

}  // namespace ombrix
