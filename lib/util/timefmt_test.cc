#include "util/timefmt.h"

#include <gtest/gtest.h>

#include "platform/clock.h"

namespace ombrix {
namespace {

TEST(TimeTest, ZeroTimeIsWrittenInUtc) {
  EXPECT_EQ(formatRFC3339(Time{}), "0001-01-01T00:00:00Z");
  auto t = parseRFC3339("0001-01-01T00:00:00Z");
  ASSERT_TRUE(t);
  EXPECT_TRUE(t->isZero());
}

TEST(TimeTest, ParsesOffsetsAndFractions) {
  struct Case {
    const char* text;
    int64_t sec;
    int32_t nsec;
  } cases[] = {
      {"2024-05-01T10:00:00Z", 1714557600, 0},
      {"2024-05-01T12:00:00+02:00", 1714557600, 0},
      {"2024-05-01T09:30:00.5-00:30", 1714557600, 500000000},
      {"2024-05-01T10:00:00.123456789Z", 1714557600, 123456789},
  };
  for (const Case& c : cases) {
    auto t = parseRFC3339(c.text);
    ASSERT_TRUE(t) << c.text;
    EXPECT_EQ(t->sec, c.sec) << c.text;
    EXPECT_EQ(t->nsec, c.nsec) << c.text;
  }
  for (const char* bad : {"", "2024-05-01", "2024-05-01 10:00:00Z", "2024-13-01T10:00:00Z", "2024-05-01T10:00:00"}) {
    EXPECT_FALSE(parseRFC3339(bad)) << bad;
  }
}

TEST(TimeTest, RoundTripsWithTheLocalOffset) {
  Time t{1714557600, 120000000};
  std::string text = formatRFC3339(t);
  EXPECT_NE(text.find(".12"), std::string::npos) << text;
  EXPECT_EQ(text.find(".120"), std::string::npos) << text;  // no trailing zero digits
  auto back = parseRFC3339(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, t);
  EXPECT_EQ(formatRFC3339Seconds(t).find('.'), std::string::npos);
  if (localOffsetSeconds(t.sec) == 0) {
    EXPECT_EQ(text, "2024-05-01T10:00:00.12Z");
    EXPECT_EQ(formatLocalMinutes(t), "2024-05-01 10:00");
    EXPECT_EQ(formatLogStamp(t), "2024/05/01 10:00:00");
  }
}

}  // namespace
}  // namespace ombrix
