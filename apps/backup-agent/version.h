// The program's version, sent to the server and shown to users.
#pragma once

namespace ombrix {

inline constexpr const char* kVersion = "1.2.1";

}  // namespace ombrix
