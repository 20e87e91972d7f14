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

TEST(LongPathTest, AbsolutePathsKeepTheirNamesAsTheyAre) {
  struct Case {
    std::string path;
    std::wstring expected;
  } cases[] = {
      {"C:\\data\\report.", L"\\\\?\\C:\\data\\report."},
      {"C:\\data\\notes ", L"\\\\?\\C:\\data\\notes "},
      {"C:\\data\\a.\\b", L"\\\\?\\C:\\data\\a.\\b"},
      {"C:/data/x", L"\\\\?\\C:\\data\\x"},
      {"C:\\", L"\\\\?\\C:\\"},
      {"\\\\server\\share\\x.", L"\\\\?\\UNC\\server\\share\\x."},
      {"\\\\?\\C:\\x.", L"\\\\?\\C:\\x."},
      // Elements that only Win32's making of a full path resolves.
      {"C:\\data\\..\\x", L"\\\\?\\C:\\x"},
      {"C:\\data\\.\\x", L"\\\\?\\C:\\data\\x"},
      {"C:\\data\\\\x", L"\\\\?\\C:\\data\\x"},
  };
  for (const Case& c : cases) EXPECT_EQ(longPath(c.path), c.expected) << c.path;
}

}  // namespace
}  // namespace ombrix
