#include "platform/utf16-win32.h"

#include <gtest/gtest.h>

#include "util/text.h"

namespace ombrix {
namespace {

TEST(Utf16Test, LoneSurrogatesStayRecognisableInNames) {
  const std::wstring lone = {L'a', static_cast<wchar_t>(0xD800), L'b'};
  const std::wstring pair = {static_cast<wchar_t>(0xD83D), static_cast<wchar_t>(0xDE00)};
  EXPECT_EQ(fromWide(lone), "a\xef\xbf\xbd" "b");  // U+FFFD, as for any text
  EXPECT_FALSE(isValidUtf8(fromWideName(lone)));     // not the same name as "a\uFFFDb"
  EXPECT_NE(fromWideName(lone), fromWide(lone));
  EXPECT_EQ(fromWideName(pair), "\xf0\x9f\x98\x80");
  EXPECT_TRUE(isValidUtf8(fromWideName(pair)));
}

}  // namespace
}  // namespace ombrix
