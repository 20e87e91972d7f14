#include "util/base64.h"

#include <gtest/gtest.h>

namespace ombrix {
namespace {

TEST(Base64Test, RoundTripsEveryPaddingLength) {
  for (std::string bytes : {"", "f", "fo", "foo", "foob", "fooba", "foobar", "\xff\xfe"}) {
    EXPECT_EQ(decodeBase64(encodeBase64(bytes)), bytes) << bytes;
  }
  EXPECT_EQ(encodeBase64("foobar"), "Zm9vYmFy");
  EXPECT_EQ(encodeBase64("fooba"), "Zm9vYmE=");
  EXPECT_EQ(encodeBase64("\xfb\xff"), "+/8=");
}

TEST(Base64Test, OnlyTheStandardPaddedFormDecodes) {
  for (const char* bad : {"Zm9vYmE", "Zm9vYmE==", "-_8=", "+/8", "Zm9v YmFy", "Zm9vYmFy\n", "Zg=a", "Z===",
                          "=Zg=", "Zm9=YmFy"}) {
    EXPECT_FALSE(decodeBase64(bad)) << bad;
  }
  EXPECT_EQ(decodeBase64("+/8="), "\xfb\xff");
}

}  // namespace
}  // namespace ombrix
