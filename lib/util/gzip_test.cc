#include "util/gzip.h"

#include <gtest/gtest.h>

#include <optional>

namespace ombrix {
namespace {

TEST(GunzipTest, MembersAndTrailingBytes) {
  std::string a = gzipCompress("first ", 1), b = gzipCompress(std::string(100000, 'b'), kGzipDefaultLevel),
              empty = gzipCompress("", 9);
  struct Case {
    std::string data;
    std::optional<std::string> out;  // none: an error
  } cases[] = {
      {a, "first "},
      {a + b, "first " + std::string(100000, 'b')},
      {a + empty + a, "first first "},
      {a + "garbage", std::nullopt},
      {a + std::string(8, '\0'), std::nullopt},
      {a + "\x1f", std::nullopt},
      {a + b.substr(0, b.size() - 4), std::nullopt},
      {a.substr(0, a.size() - 1), std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    auto out = gunzip(c.data, 1 << 20);
    ASSERT_EQ(out.has_value(), c.out.has_value()) << c.data.size() << (out ? "" : out.error().message());
    if (out) {
      EXPECT_EQ(*out, *c.out);
    }
  }
}

TEST(GunzipTest, CapCountsEveryMember) {
  std::string two = gzipCompress("12345", 1) + gzipCompress("67890", 1);
  EXPECT_EQ(gunzip(two, 7).value(), "1234567");
  EXPECT_EQ(gunzip(two + "garbage", 5).value(), "12345");  // nothing past the cap is read
}

}  // namespace
}  // namespace ombrix
