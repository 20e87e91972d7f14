// The systemd unit and how systemd's answers are read, apart so that tests
// can see them.
#pragma once

#include <string>
#include <string_view>

#include "platform/service.h"

namespace ombrix {

// The unit file of the service: the program with `run`, the home folder in
// its environment when the definition names one, restarted on failure.
std::string systemdUnit(const ServiceDefinition& definition);

// The state that `systemctl show --property=LoadState,ActiveState` printed.
ServiceState serviceStateFromSystemd(std::string_view shown);

}  // namespace ombrix
