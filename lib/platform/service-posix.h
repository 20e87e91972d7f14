// How systemd's answers are read, apart so that tests can see it.
#pragma once

#include <string_view>

#include "platform/service.h"

namespace ombrix {

// The state that `systemctl show --property=LoadState,ActiveState` printed.
ServiceState serviceStateFromSystemd(std::string_view shown);

}  // namespace ombrix
