#include "limit.h"

#include <gtest/gtest.h>

#include "config.h"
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
  EXPECT_EQ(loadUploadLimit(), 0);
  EXPECT_EQ(uploadLimitLine(), "Upload:   no limit\n");
  ASSERT_TRUE(saveUploadLimit(800 << 10));
  EXPECT_EQ(*readFile(joinPath(dir.path(), "limits.json")), "{\n  \"upload_bytes_per_second\": 819200\n}");
  EXPECT_EQ(loadUploadLimit(), 800 << 10);
  EXPECT_EQ(uploadLimitLine(), "Upload:   at most 800 KiB/s\n");
  // A file this program cannot read as a limit limits nothing.
  ASSERT_TRUE(writeFile(limitsPath(), "{\"upload_bytes_per_second\": \"fast\"}", 0600));
  EXPECT_EQ(loadUploadLimit(), 0);
}

// Simulated time: a wait moves the clock on by its span.
class FakeClock : public PaceClock {
 public:
  std::chrono::nanoseconds now() override { return at; }
  bool waitFor(std::chrono::nanoseconds span, const StopSignal*) override {
    at += span;
    return false;
  }
  std::chrono::nanoseconds at{0};
};

TEST(UploadPacerTest, AChangedSettingHoldsFromTheNextUploadAfterASecond) {
  FakeClock clock;
  int64_t setting = 0;
  int reads = 0;
  UploadPacer pacer(clock, [&] { return ++reads, setting; });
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

}  // namespace
}  // namespace ombrix
