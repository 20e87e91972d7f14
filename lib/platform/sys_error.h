// Turns operating-system error codes into Error values with a SysError.
#pragma once

#include <string>

#include "util/error.h"

namespace ombrix {

// "<op> <path>: <system text>", for example "open /x: no such file or directory".
Error errnoError(const std::string& op, const std::string& path, int err);
#if defined(_WIN32)
Error windowsError(const std::string& op, const std::string& path, unsigned long code);
std::string windowsErrorText(unsigned long code);
#endif

}  // namespace ombrix
