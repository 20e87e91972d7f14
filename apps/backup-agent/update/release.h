// Whether a release offer is genuine and well formed before anything is
// spent on it: the version and digest have their shapes, the download path
// is the one releases come from, and the signature over the release
// statement is made by one of the release keys built into the program.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "api.h"
#include "util/error.h"
#include "version.h"

namespace ombrix {

// The release file of this build: "ombrix-backup-windows-amd64.exe" on
// Windows, "ombrix-backup-linux-amd64" on Linux.
std::string thisReleaseAsset();

// The 32-byte keys of a release-key setting, in its order; pieces that are
// not standard base64 of 32 bytes are skipped.
std::vector<std::string> trustedKeys(std::string_view setting = kReleaseKeys);

// No error when `offer` passes every check, else the first failing check's
// error: its version, digest and download path (for `asset`), its
// signature's form, the presence of a key, the signature itself.
Status verifyRelease(const AgentUpdate& offer, std::string_view asset, std::string_view keySetting = kReleaseKeys);

// The version command's note for a build without a usable key; empty when
// the build has one.
std::string releaseKeyNote(std::string_view keySetting = kReleaseKeys);

}  // namespace ombrix
