#include "limit.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config.h"
#include "log.h"
#include "platform/fs.h"
#include "testing/temp_dir.h"

namespace ombrix {
namespace {

using namespace std::chrono_literals;

TEST(RateTest, ReadAndWritten) {
  struct Case {
    const char* text;
    int64_t bytes;  // -1: refused
    const char* shown;
  } cases[] = {
      {"5MB", 5'000'000, "5 MB/s"},         {"800KiB", 800 * 1024, "800 KiB/s"},
      {"1.5mb/s", 1'500'000, "1.5 MB/s"},   {"2 MiB", 2 << 20, "2 MiB/s"},
      {"64kB", 64'000, "64 kB/s"},          {"250000", 250'000, "250 kB/s"},
      {"1G", -1, ""},                       {"Off", 0, ""},
      {"", -1, ""},                         {"fast", -1, ""},
      {"5 MB per second", -1, ""},          {"999", -1, ""},
      {".5MB", -1, ""},                     {"1.2.3MB", -1, ""},
      {"-5MB", -1, ""},                     {"1048577", 1048577, "1048577 B/s"},
      {"1.25GiB", 1342177280, "1.25 GiB/s"}, {"1536KiB", 1536 << 10, "1.5 MiB/s"},
      {"1000KiB", 1'024'000, "1000 KiB/s"}, {"1.234MB", 1'234'000, "1234 kB/s"},
      {"2.25mb", 2'250'000, "2.25 MB/s"},   {"1.5kB", 1500, "1.5 kB/s"},
      {"5M", 5'000'000, "5 MB/s"},          {"800K", 800'000, "800 kB/s"},
      {"1.5m/s", 1'500'000, "1.5 MB/s"},    {"5 k", 5000, "5 kB/s"},
      {"5Mi", -1, ""},                      {"0.5K", -1, ""},
  };
  for (const Case& c : cases) {
    auto rate = parseRate(c.text);
    if (c.bytes < 0) {
      EXPECT_FALSE(rate) << c.text;
      continue;
    }
    ASSERT_TRUE(rate) << c.text << ": " << rate.error().message();
    EXPECT_EQ(*rate, c.bytes) << c.text;
    if (c.bytes > 0) EXPECT_EQ(rateText(*rate), c.shown) << c.text;
  }
}

TEST(UploadLimitTest, StoredBesideTheConfigurationAndShownByStatus) {
  TempDir dir;
  ScopedEnv home("OMBRIX_BACKUP_HOME", dir.path());
  EXPECT_EQ(loadUploadLimit().value(), 0);
  EXPECT_EQ(uploadLimitLine(), "Upload:   no limit\n");
  ASSERT_TRUE(saveUploadLimit(800 << 10));
  EXPECT_EQ(*readFile(joinPath(dir.path(), "limits.json")), "{\n  \"upload_bytes_per_second\": 819200\n}");
  EXPECT_EQ(loadUploadLimit().value(), 800 << 10);
  EXPECT_EQ(uploadLimitLine(), "Upload:   at most 800 KiB/s\n");
}

TEST(UploadLimitTest, ADamagedSettingIsNamedAndLimitsNothing) {
  TempDir dir;
  ScopedEnv home("OMBRIX_BACKUP_HOME", dir.path());
  struct Case {
    std::string content;
    int64_t rate;       // when sound
    std::string cause;  // why it is ignored, or the start of it; empty: sound
  } cases[] = {
      {"{\"upload_bytes_per_second\": 1000}", 1000, ""},
      {"{\"upload_bytes_per_second\": 1000000000000000}", 1'000'000'000'000'000, ""},
      {"{\"upload_bytes_per_second\": 0}", 0, ""},
      {"{\"other\": 1, \"upload_bytes_per_second\": 5000000}", 5'000'000, ""},  // a later agent's field
      {"{}", 0, ""},
      {"{\"upload_bytes_per_second\": 1}", 0, "the rate 1 B/s is outside"},
      {"{\"upload_bytes_per_second\": 999}", 0, "the rate 999 B/s is outside"},
      {"{\"upload_bytes_per_second\": -5}", 0, "the rate -5 B/s is outside"},
      {"{\"upload_bytes_per_second\": 1000000000000001}", 0, "the rate 1000000000000001 B/s is outside"},
      {"{\"upload_bytes_per_second\": \"fast\"}", 0,
       "json: cannot read string as an integer for key \"upload_bytes_per_second\""},
      {"{\"upload_bytes_per_second\": 1.5e6}", 0,
       "json: cannot read number as an integer for key \"upload_bytes_per_second\""},
      {"\"5MB\"", 0, "cannot read a JSON string as an object"},
      {"{", 0, "[json.exception.parse_error"},
      {"{\"upload_bytes_per_second\": 5000000} and more", 0, "[json.exception.parse_error"},
      {"", 0, "[json.exception.parse_error"},
      {"{\"upload_bytes_per_second\": 5000000}" + std::string(64 << 10, ' '), 0,
       "read " + limitsPath() + ": larger than 65536 bytes"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(writeFile(limitsPath(), c.content, 0600));
    auto rate = loadUploadLimit();
    std::string shown = c.content.substr(0, 60);
    if (c.cause.empty()) {
      ASSERT_TRUE(rate) << shown << ": " << rate.error().message();
      EXPECT_EQ(*rate, c.rate) << shown;
      continue;
    }
    ASSERT_FALSE(rate) << shown;
    const std::string& message = rate.error().message();
    EXPECT_TRUE(message.starts_with("ignoring the upload limit in " + limitsPath() + ": " + c.cause)) << message;
    if (c.cause.ends_with(" is outside")) {
      EXPECT_TRUE(message.ends_with(" is outside what `limit --upload` takes (1 kB/s to 1000000 GB/s, or off)"))
          << message;
    }
    EXPECT_EQ(uploadLimitLine(),
              "Upload:   no limit (" + message + "; set it again with `ombrix-backup limit --upload RATE`)\n");
  }
  // Nothing a file can be read from: a folder in its place.
  ASSERT_TRUE(removeFile(limitsPath()));
  ASSERT_TRUE(makeDirs(limitsPath(), 0700));
  auto folder = loadUploadLimit();
  ASSERT_FALSE(folder);
  EXPECT_TRUE(folder.error().message().starts_with("ignoring the upload limit in " + limitsPath() + ": "))
      << folder.error().message();
}

// Simulated time: a wait moves the clock on by its span, or ends at once
// when the stop is given.
class FakeClock : public PaceClock {
 public:
  std::chrono::nanoseconds now() override { return at; }
  bool waitFor(std::chrono::nanoseconds span, const StopSignal* stop) override {
    if (stop && stop->requested()) return true;
    at += span;
    longest = std::max(longest, span);
    return false;
  }
  std::chrono::nanoseconds at{0};
  std::chrono::nanoseconds longest{0};  // the longest single wait
};

double seconds(std::chrono::nanoseconds d) { return std::chrono::duration<double>(d).count(); }

// The log lines written while it lives, without their time stamps.
class LogCapture {
 public:
  LogCapture()
      : before_(setLogSink([this](std::string_view line) {
          std::string text(line.substr(20));  // the stamp "2024/05/01 14:30:05 "
          text.pop_back();
          lines.push_back(text);
        })) {}
  ~LogCapture() { setLogSink(before_); }
  std::vector<std::string> lines;

 private:
  LogSink before_;
};

TEST(UploadPacerTest, AChangedSettingHoldsFromTheNextUploadAfterASecond) {
  FakeClock clock;
  int64_t setting = 0;
  int reads = 0;
  UploadPacer pacer(clock, [&]() -> Result<int64_t> { return ++reads, setting; });
  ASSERT_TRUE(pacer.pace(100 << 20, nullptr));
  EXPECT_EQ(clock.at, 0ns);
  setting = 1'000'000;  // `limit --upload 1MB` while uploads go on
  ASSERT_TRUE(pacer.pace(100 << 20, nullptr));
  EXPECT_EQ(clock.at, 0ns) << "the setting is not read again within the second";
  EXPECT_EQ(reads, 1);
  clock.at += 1s;
  ASSERT_TRUE(pacer.pace(2'100'000, nullptr));  // reads the limit; the bucket's 100,000 go, 2 s of debt
  ASSERT_TRUE(pacer.pace(1, nullptr));
  EXPECT_NEAR(std::chrono::duration<double>(clock.at).count(), 3.0, 0.01);
  setting = 0;  // `limit --upload off`
  clock.at += 1s;
  auto before = clock.at;
  ASSERT_TRUE(pacer.pace(100 << 20, nullptr));
  ASSERT_TRUE(pacer.pace(100 << 20, nullptr));
  EXPECT_EQ(clock.at, before);
}

TEST(UploadPacerTest, ALiftedOrRaisedLimitFreesAWaitingUploadWithinASecond) {
  // Two 100 kB bodies at 1 kB/s: the second waits 99.9 s for the first,
  // unless the setting changes 5 s into the wait.
  struct Case {
    const char* what;
    int64_t after;
  } cases[] = {{"`limit --upload off`", 0}, {"`limit --upload 1MB`", 1'000'000}};
  for (const Case& c : cases) {
    FakeClock clock;
    UploadPacer pacer(clock, [&]() -> Result<int64_t> { return clock.at < 5s ? 1000 : c.after; });
    ASSERT_TRUE(pacer.pace(100'000, nullptr));
    ASSERT_TRUE(pacer.pace(100'000, nullptr));
    // Seen at the next read (a second at most), then the rest of the debt
    // (94 kB) at the new rate: a tenth of a second at 1 MB/s.
    EXPECT_GE(seconds(clock.at), 5.0) << c.what;
    EXPECT_LE(seconds(clock.at), 6.1) << c.what;
    EXPECT_LE(clock.longest, UploadPacer::kSettingReread) << c.what;
  }
}

TEST(UploadPacerTest, TheStopEndsAWaitAndCountsNothing) {
  FakeClock clock;
  UploadPacer pacer(clock, []() -> Result<int64_t> { return 1000; });
  ASSERT_TRUE(pacer.pace(10'000, nullptr));  // ten seconds of debt, less the bucket's 100 bytes
  StopSignal stop;
  stop.request();
  auto stopped = pacer.pace(10, &stop);
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().find<Stopped>());
  EXPECT_EQ(clock.at, 0ns);
  // The debt is what it was: paid off in 9.9 seconds, no more.
  ASSERT_TRUE(pacer.pace(10, nullptr));
  EXPECT_NEAR(seconds(clock.at), 9.9, 0.01);
}

TEST(UploadPacerTest, ADamagedSettingLimitsNothingAndIsLoggedOncePerDamage) {
  FakeClock clock;
  LogCapture log;
  Result<int64_t> setting = fail("ignoring the upload limit in /h/limits.json: the rate 1 B/s is outside");
  UploadPacer pacer(clock, [&] { return setting; });
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(pacer.pace(100 << 20, nullptr));
    clock.at += 1s;
  }
  EXPECT_EQ(clock.at, 5s) << "no upload waited";
  setting = 1'000'000;
  ASSERT_TRUE(pacer.pace(2'100'000, nullptr));
  ASSERT_TRUE(pacer.pace(1, nullptr));
  EXPECT_NEAR(seconds(clock.at), 7.0, 0.01) << "a sound setting holds again";
  setting = fail("ignoring the upload limit in /h/limits.json: open /h/limits.json: not a regular file");
  clock.at += 1s;
  ASSERT_TRUE(pacer.pace(100 << 20, nullptr));
  ASSERT_TRUE(pacer.pace(100 << 20, nullptr));
  EXPECT_NEAR(seconds(clock.at), 8.0, 0.01);
  const std::string unlimited = "; uploads are not limited (set it again with `ombrix-backup limit --upload RATE`)";
  EXPECT_EQ(log.lines, (std::vector<std::string>{
                           "ignoring the upload limit in /h/limits.json: the rate 1 B/s is outside" + unlimited,
                           "ignoring the upload limit in /h/limits.json: open /h/limits.json: not a regular file" +
                               unlimited,
                       }));
}

TEST(UploadPacerTest, ABodyThatHoldsTheNextBackLongIsTold) {
  FakeClock clock;
  LogCapture log;
  UploadPacer pacer(clock, []() -> Result<int64_t> { return 1000; });
  ASSERT_TRUE(pacer.pace(4 << 20, nullptr));  // a whole chunk at the least rate
  ASSERT_TRUE(pacer.pace(299'000, nullptr));  // paid off after 70 minutes; itself just short of 5
  EXPECT_NEAR(seconds(clock.at), 4194.2, 0.1);
  EXPECT_EQ(log.lines,
            std::vector<std::string>{"upload limit: 4.0 MiB at 1 kB/s: the next upload waits about 70 minutes"});
}

}  // namespace
}  // namespace ombrix
