#include "limit.h"

#include <array>
#include <cmath>
#include <iostream>
#include <span>

#include "access.h"
#include "config.h"
#include "flags.h"
#include "log.h"
#include "platform/fs.h"
#include "util/json.h"
#include "util/text.h"

namespace ombrix {
namespace {

struct Unit {
  std::string_view name;  // as rateText writes it
  int64_t bytes;
};
// Largest first, so that rateText finds the largest exact unit.
constexpr std::array<Unit, 7> kUnits = {{{"GiB", int64_t{1} << 30},
                                         {"GB", 1'000'000'000},
                                         {"MiB", int64_t{1} << 20},
                                         {"MB", 1'000'000},
                                         {"KiB", int64_t{1} << 10},
                                         {"kB", 1000},
                                         {"B", 1}}};

// What people write for short, as other tools take it: 5M is 5MB, 800K
// 800kB. A rate of gigabytes is no upload cap anyone means, so "G" stays
// unread.
constexpr std::array<Unit, 2> kShortUnits = {{{"M", 1'000'000}, {"K", 1000}}};

constexpr const char* kRateHint = "give the rate per second as 5MB, 800KiB or a number of bytes, or off";
// The rates `limit --upload` takes, besides off.
constexpr int64_t kLeastRate = 1000;
constexpr int64_t kMostRate = 1'000'000'000'000'000;
// What `limit` writes is some 40 bytes; anything far larger was never a
// setting, and is not read into memory.
constexpr size_t kMostSettingBytes = 64 << 10;
constexpr const char* kSetAgain = "set it again with `ombrix-backup limit --upload RATE`";

struct Limits {
  int64_t UploadBytesPerSecond = 0;
  static void readFrom(JsonFields& f, Limits& l) { f.get("upload_bytes_per_second", l.UploadBytesPerSecond); }
};

// A hand-edited file may hold a rate the command would have refused: one
// byte per second would hold a chunk back for days.
Result<int64_t> rateOfSetting(std::string_view text) {
  Limits limits;
  if (auto s = decodeRecord(text, limits); !s) return fail(s.error());
  int64_t rate = limits.UploadBytesPerSecond;
  if (rate != 0 && (rate < kLeastRate || rate > kMostRate)) {
    return fail("the rate " + rateText(rate) + " is outside what `limit --upload` takes (" + rateText(kLeastRate) +
                " to " + rateText(kMostRate) + ", or off)");
  }
  return rate;
}

}  // namespace

Result<int64_t> parseRate(std::string_view text) {
  auto unreadable = [&] { return fail("cannot read the rate " + quote(text) + ": " + kRateHint); };
  std::string t = toLower(trimSpace(std::string(text)));
  if (t == "off") return int64_t{0};
  if (t.ends_with("/s")) t.resize(t.size() - 2);
  size_t digits = 0;
  while (digits < t.size() && (std::isdigit(static_cast<unsigned char>(t[digits])) || t[digits] == '.')) ++digits;
  std::string number = t.substr(0, digits), unit = trimSpace(t.substr(digits));
  char* end = nullptr;
  double value = number.empty() || number.front() == '.' ? -1 : std::strtod(number.c_str(), &end);
  if (value < 0 || end != number.c_str() + number.size()) return unreadable();
  int64_t scale = unit.empty() ? 1 : 0;
  for (const auto& units : {std::span<const Unit>(kUnits), std::span<const Unit>(kShortUnits)}) {
    for (const Unit& u : units) {
      if (unit == toLower(u.name)) scale = u.bytes;
    }
  }
  if (scale == 0) return unreadable();
  double bytes = std::floor(value * static_cast<double>(scale));
  if (bytes < static_cast<double>(kLeastRate)) {
    return fail("the rate " + quote(text) + " is too low; the least is 1kB per second");
  }
  if (bytes > static_cast<double>(kMostRate)) return fail("the rate " + quote(text) + " is too high; " + kRateHint);
  return static_cast<int64_t>(bytes);
}

std::string rateText(int64_t bytesPerSecond) {
  // Of the units that hold the rate at least once and exactly to the
  // hundredth, as people write rates ("1.5MB", "64kB", "2.25GiB"): the one
  // with the shortest number, and of two as short the larger.
  std::string number = std::to_string(bytesPerSecond);
  std::string_view unit = "B";
  for (const Unit& u : kUnits) {
    int64_t rest = bytesPerSecond % u.bytes;
    if (bytesPerSecond < u.bytes || rest * 100 % u.bytes != 0) continue;
    std::string text = std::to_string(bytesPerSecond / u.bytes);
    if (rest != 0) text += "." + trimRight(std::to_string(100 + rest * 100 / u.bytes).substr(1), '0');
    if (text.size() < number.size() || unit == "B") number = text, unit = u.name;
  }
  return number + " " + std::string(unit) + "/s";
}

std::string limitsPath() { return joinPath(homeDir(), "limits.json"); }

Result<int64_t> loadUploadLimit() {
  std::string path = limitsPath();
  // Not followed through a link nor waited on: a pipe in the file's place
  // would hold `status` and every upload for ever.
  auto data = readSmallFile(path, kMostSettingBytes);
  const std::string ignoring = "ignoring the upload limit in " + path;
  if (!data) {
    if (isSysKind(data.error(), SysError::Kind::notFound)) return int64_t{0};
    return failWrap(ignoring, data.error());
  }
  auto rate = rateOfSetting(*data);
  if (!rate) return failWrap(ignoring, rate.error());
  return rate;
}

Status saveUploadLimit(int64_t bytesPerSecond) {
  OrderedJson j;
  j["upload_bytes_per_second"] = bytesPerSecond;
  return writeFileAtomic(limitsPath(), writeJson(j, {.indent = 2}), 0600);
}

std::string uploadLimitLine() {
  auto rate = loadUploadLimit();
  if (!rate) return "Upload:   no limit (" + rate.error().message() + "; " + kSetAgain + ")\n";
  return "Upload:   " + (*rate == 0 ? std::string("no limit") : "at most " + rateText(*rate)) + "\n";
}

Status UploadPacer::pace(int64_t bytes, const StopSignal* stop) {
  for (;;) {
    auto untilRead = followSetting();
    auto wait = bucket_.tryTake(bytes);
    if (wait == std::chrono::nanoseconds::zero()) break;
    // Never waiting past the next read of the setting: a limit lifted or
    // raised meanwhile frees the upload within about a second.
    if (clock_.waitFor(std::min(wait, untilRead), stop)) return fail(stoppedError());
  }
  tellLongHold(bytes);
  return {};
}

std::chrono::nanoseconds UploadPacer::followSetting() {
  std::lock_guard lock(mu_);
  auto now = clock_.now();
  if (now >= nextRead_) {
    applySetting(read_());
    nextRead_ = now + kSettingReread;
  }
  return nextRead_ - now;
}

void UploadPacer::applySetting(const Result<int64_t>& setting) {
  if (setting) {
    toldDamage_.clear();
    bucket_.setRate(*setting);
    return;
  }
  bucket_.setRate(0);
  if (setting.error().message() == toldDamage_) return;
  toldDamage_ = setting.error().message();
  logLine(toldDamage_ + "; uploads are not limited (" + kSetAgain + ")");
}

void UploadPacer::tellLongHold(int64_t bytes) {
  int64_t rate = bucket_.rate();
  if (rate == 0) return;
  std::chrono::duration<double> hold(static_cast<double>(bytes) / static_cast<double>(rate));
  if (hold < kLongHold) return;
  auto minutes = std::chrono::round<std::chrono::minutes>(hold).count();
  logLine("upload limit: " + humanBytes(bytes) + " at " + rateText(rate) + ": the next upload waits about " +
          std::to_string(minutes) + " minutes");
}

UploadPacer& uploadPacer() {
  static UploadPacer pacer(steadyPaceClock(), loadUploadLimit);
  return pacer;
}

Status cmdLimit(const Args& args) {
  std::string upload;
  FlagSet flags("limit");
  flags.stringFlag("upload", &upload, "", "bytes per second of all uploads together (5MB, 800KiB, off)");
  if (auto s = flags.parseAll(args, std::cerr); !s) return s;
  if (args.empty()) return printOut(uploadLimitLine()), Status{};
  if (upload.empty()) {
    return fail("usage: ombrix-backup limit --upload RATE (5MB, 800KiB or off)");
  }
  auto rate = parseRate(upload);
  if (!rate) return fail(rate.error());
  if (auto s = needAdmin(); !s) return s;
  if (auto s = makeDirs(homeDir(), 0700); !s) return s;
  if (auto s = saveUploadLimit(*rate); !s) return s;
  printOut(*rate == 0 ? "Uploads are no longer limited.\n" : "Uploads are now limited to " + rateText(*rate) + ".\n");
  return {};
}

}  // namespace ombrix
