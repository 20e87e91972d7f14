// The upload limit: a local setting of this machine (limits.json in the
// home folder, written by `limit --upload RATE`) that caps the bytes per
// second of all chunk uploads of a process together. Every process that
// uploads (backup-now, run, the service) reads the setting again at most a
// second after its last look, so a change holds within about a second, for
// an upload that waits too.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "output.h"
#include "util/token_bucket.h"

namespace ombrix {

// "5MB", "1.5MB", "800KiB", "64kB", "250000" (bytes), each per second, with
// an optional "/s"; decimal units are powers of 1000, binary ones of 1024;
// letter case does not matter; "5M" and "800K" are MB and kB. "off" is 0
// (no limit).
Result<int64_t> parseRate(std::string_view text);
// A rate in the unit that writes it exactly in the fewest digits (at most
// two after the point; the larger unit of two as short): "5 MB/s",
// "1.5 MB/s", "64 kB/s", "800 KiB/s", "1048577 B/s".
std::string rateText(int64_t bytesPerSecond);

std::string limitsPath();
// The stored limit in bytes per second; 0 when none is set (no file). A
// file that cannot be read as a limit the command would take (not a small
// regular file, not such JSON, a rate the command refuses) is an error that
// names the file: it is ignored, and uploads are not limited.
Result<int64_t> loadUploadLimit();
Status saveUploadLimit(int64_t bytesPerSecond);
// The line of `status`: "Upload:   at most 5 MB/s", "Upload:   no limit",
// or "no limit" with the reason why the stored setting is ignored.
std::string uploadLimitLine();

// Paces the uploads of this process by the setting that `read` gives,
// asked again once kSettingReread has passed, also while uploads wait.
class UploadPacer {
 public:
  static constexpr std::chrono::seconds kSettingReread{1};
  // A body that holds the uploads after it back this long is told in the
  // log, so that a slow limit is not taken for a hang.
  static constexpr std::chrono::minutes kLongHold{5};

  UploadPacer(PaceClock& clock, std::function<Result<int64_t>()> read)
      : clock_(clock), read_(std::move(read)), bucket_(clock) {}
  // Waits until `bytes` of an upload body may go; fails with stoppedError()
  // when the stop ends the wait.
  Status pace(int64_t bytes, const StopSignal* stop);

 private:
  // Reads the setting when that is due; the time until the next read.
  std::chrono::nanoseconds followSetting();
  void applySetting(const Result<int64_t>& setting);  // under mu_
  void tellLongHold(int64_t bytes);

  PaceClock& clock_;
  std::function<Result<int64_t>()> read_;
  TokenBucket bucket_;
  std::mutex mu_;
  std::chrono::nanoseconds nextRead_{std::chrono::nanoseconds::min()};
  std::string toldDamage_;  // the damage of the setting last logged, so that it is logged once
};

// The process's one pacer over the home folder's setting.
UploadPacer& uploadPacer();

// `limit --upload RATE`; `limit` alone prints the setting as `status` does.
Status cmdLimit(const Args& args);

}  // namespace ombrix
