// Restores requested on the website: claimed on the server, carried out
// back to the places the files came from or into a chosen folder, and
// reported. They run inside the service with the highest rights, into
// folders that ordinary users can write, so no link, junction or other
// non-folder on the way to an item is ever passed through: from the drive
// root (or "/") down for the original places (from the job's path down,
// where no one else could have changed the way to it), from the chosen
// folder down otherwise.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "api.h"
#include "output.h"

namespace ombrix {

inline constexpr size_t kMaxReportErrors = 50;

// Claims the offered request, carries it out and reports it; a machine with
// website restores turned off answers it with a refusal. Logs, prints
// nothing.
void runWebRestore(const Client& client, const WebRestore& offer);

// The `web-restore on|off` command.
Status cmdWebRestore(const Args& args);

}  // namespace ombrix
