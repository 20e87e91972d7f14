// What a release is on both sides of an update: its version text and how
// versions compare, the name of its file for each platform, where it is
// downloaded from, and the statement its Ed25519 signature covers. The
// agent checks offers with these, the release tool signs with them, the
// development server offers by them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ombrix {

// Major, minor and patch of a version text that is three runs of ASCII
// digits (1-4, 1-4 and 1-6 long) joined by dots, nothing before or after;
// leading zeros are allowed. None for any other text.
std::optional<std::array<int64_t, 3>> parseVersion(std::string_view text);
// Whether both texts are versions and `a` is the greater, number by number.
bool newerVersion(std::string_view a, std::string_view b);

// "ombrix-backup-windows-amd64.exe", "ombrix-backup-linux-amd64": the release
// file for a system and processor as the agent names them.
std::string releaseAssetName(std::string_view os, std::string_view arch);

// Releases are downloaded from this path followed by the asset name.
inline constexpr std::string_view kReleaseDownloadPrefix = "/backup/download/";

// The signed bytes: four lines, each ended by a line feed: the header
// "ombrix-backup-update v1", the version, the asset name and the SHA-256.
std::string releaseStatement(std::string_view version, std::string_view asset, std::string_view sha256);

}  // namespace ombrix
