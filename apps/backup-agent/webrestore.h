// Restores requested on the website: claimed on the server, carried out
// back to the places the files came from or into a chosen folder, and
// reported. They run inside the service with the highest rights, into
// folders that ordinary users can write, so no link, junction or other
// non-folder on the way to an item is ever passed through: from the drive
// root (or "/") down for the original places, from the chosen folder down
// otherwise.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "api.h"
#include "commands.h"

namespace ombrix {

inline constexpr size_t kMaxReportErrors = 50;

// Claims the offered request, carries it out and reports it; a machine with
// website restores turned off answers it with a refusal. Logs, prints
// nothing.
void runWebRestore(const Client& client, const WebRestore& offer);
RestoreReport doWebRestore(const Client& client, const WebRestore& request);

// The non-empty pieces of a manifest path between its separators, "/":
// a backslash there is part of a name (a Windows agent writes its
// backslashes as "/"), never split into folders on any system.
std::vector<std::string> manifestPieces(const std::string& p);
// The first selected path that p lies at or under, as the server gave it.
std::optional<std::string> selectedFor(const std::string& p, const std::vector<std::string>& paths);
// Where p was backed up from on this machine.
Result<std::string> originalPath(const std::string& p);
// Where p lands in the chosen folder: the last piece of the selected path
// and everything below it.
Result<std::string> folderPath(const std::string& target, const std::string& selected, const std::string& p);

// The `web-restore on|off` command.
Status cmdWebRestore(const Args& args);

}  // namespace ombrix
