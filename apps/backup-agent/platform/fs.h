// The file system as the agent uses it. Paths are UTF-8 in the machine's
// own form; on Windows they may be longer than 260 characters. Failures are
// errors carrying a SysError, so callers can tell "not found" and "access
// denied" apart without reading texts.
#pragma once

#include <string>
#include <string_view>

#include "util/error.h"

namespace ombrix {

#if defined(_WIN32)
inline constexpr char kPathSeparator = '\\';
#else
inline constexpr char kPathSeparator = '/';
#endif

// Joins two path pieces with the platform's separator and cleans the result.
std::string joinPath(std::string_view a, std::string_view b);

Result<std::string> readFile(const std::string& path);
// Creates the file (or truncates it) and writes all bytes. `mode` gives the
// permission bits on POSIX and only the read-only attribute on Windows.
Status writeFile(const std::string& path, std::string_view data, int mode);
// Renames, replacing any file at `to`.
Status renameReplace(const std::string& from, const std::string& to);
Status removeFile(const std::string& path);
// Creates the folder and any missing parents; an existing folder is fine.
Status makeDirs(const std::string& path, int mode);
bool pathExists(const std::string& path);

}  // namespace ombrix
