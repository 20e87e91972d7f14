// The program's version and its release keys: the two things fixed when the
// program is built (build_info.cc, from the CMake settings OMBRIX_VERSION and
// OMBRIX_RELEASE_KEYS), so that builds that differ only there share every
// other object.
#pragma once

namespace ombrix {

// Sent to the server, shown to users, compared by the self-update.
extern const char* const kVersion;
// Comma-separated standard base64 Ed25519 public keys whose signatures the
// self-update accepts; empty in a build that never updates itself.
extern const char* const kReleaseKeys;

}  // namespace ombrix
