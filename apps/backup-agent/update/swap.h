// The files of a self-update: the release fetched into a side file beside
// the program (capped, with a deadline, its SHA-256 taken on the way), a
// trial run of it, the swap that puts it in the program's place while
// keeping the previous program, and the swap back. Every replacement is a
// rename: Windows lets the file of a running program be renamed, never
// deleted or overwritten. The decisions belong to the update unit.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "api.h"
#include "platform/fs.h"
#include "util/error.h"

namespace ombrix {

// The side file of `path` for `tag`: "C:\...\ombrix-backup.new.exe" for
// "C:\...\ombrix-backup.exe" (an ".exe" of any letter case stays last, in
// lower case), "/opt/ombrix-backup.old" for "/opt/ombrix-backup".
std::string sidePath(std::string_view path, std::string_view tag);

inline constexpr int64_t kMaxReleaseBytes = int64_t{256} << 20;
inline constexpr std::chrono::minutes kDownloadDeadline{15};
using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

// Fetches `path` from the client's server without its token or retries, on
// a fresh transport, into `dest`, and returns the SHA-256 of what was
// written. The body is streamed to disk: at most kMaxReleaseBytes, within
// kDownloadDeadline (measured on `now`), ended early by the client's stop.
// `dest` is created only for a 200 answer, and removed again when the
// transfer fails.
Result<std::string> download(const Client& client, const std::string& path, const std::string& dest,
                             const SteadyClock& now = std::chrono::steady_clock::now);

inline constexpr std::chrono::seconds kTrialRunLimit{30};

// Runs `path version` (killed after `limit`) and fails unless the second
// word of its output is `version`.
Status tryRun(const std::string& path, const std::string& version,
              std::chrono::milliseconds limit = kTrialRunLimit);

// The file operations of a swap; tests fail them one by one.
struct SwapFiles {
  std::function<Status(const std::string&)> remove = removeFile;
  std::function<Status(const std::string&, const std::string&)> keepAside = ombrix::keepAside;
  std::function<Status(const std::string&, const std::string&)> rename = renameReplace;
  std::function<Result<FileInfo>(const std::string&)> stat = statPath;
};

// Puts `newPath` in the place of `exe`, keeping the previous program as
// exe's "old" side file. After a failure `exe` is back in place (unless the
// undoing rename failed too). Where the system allows it (POSIX), `exe`
// names a whole program at every moment, so that a power cut anywhere
// leaves one to start (keepAside).
Status swapIn(const std::string& exe, const std::string& newPath, const SwapFiles& files = {});
// Puts exe's "old" side file back in the place of `exe`, keeping the
// current program as its "bad" side file.
Status rollBack(const std::string& exe, const SwapFiles& files = {});

}  // namespace ombrix
