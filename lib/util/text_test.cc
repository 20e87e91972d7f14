#include "util/text.h"

#include <gtest/gtest.h>

namespace ombrix {
namespace {

TEST(QuoteTest, EscapesWhatCannotBeShown) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", R"("plain")"},
      {"say \"hi\"\\", R"("say \"hi\"\\")"},
      {"tab\tnew\nline\r", R"("tab\tnew\nline\r")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"\x7f", R"("\x7f")"},
      {"caf\xc3\xa9 \xe6\x97\xa5", "\"caf\xc3\xa9 \xe6\x97\xa5\""},
      {"bad \xff\xc3", R"("bad \xff\xc3")"},
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"\xc2\x85", R"("\u0085")"},
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},
  };
  for (const Case& c : cases) EXPECT_EQ(quote(c.in), c.out);
}

TEST(CaseTest, LowerAndFoldAgreeAcrossScripts) {
  EXPECT_EQ(toLower("ÄBC Straße ΣΑΣ İ"), "äbc straße σασ i");
  EXPECT_EQ(toLower("A\xff" "B"), "a\xff" "b");
  // Upper-casing is simple, one character for one.
  EXPECT_EQ(toUpper("\u00e4bc stra\u00dfe \u03c3\u03b1\u03c2 \u212a k \u017f"),
            "\u00c4BC STRA\u00dfE \u03a3\u0391\u03a3 \u212a K S");
  EXPECT_EQ(toUpper("a\xff" "b"), "A\xff" "B");
  EXPECT_TRUE(equalFold("Documents", "dOCUMENTS"));
  EXPECT_TRUE(equalFold("ÉTÉ", "été"));
  EXPECT_TRUE(equalFold("\xe2\x84\xaa", "k"));  // Kelvin sign
  EXPECT_FALSE(equalFold("abc", "abcd"));
  EXPECT_FALSE(equalFold("job-1", "job-2"));
}

TEST(Utf8Test, Validity) {
  EXPECT_TRUE(isValidUtf8(""));
  EXPECT_TRUE(isValidUtf8("plain \xc3\xa9\xe6\x97\xa5\xf0\x9f\x98\x80"));
  EXPECT_TRUE(isValidUtf8("\xef\xbf\xbd"));    // U+FFFD itself is a character
  EXPECT_FALSE(isValidUtf8("bad\xff"));
  EXPECT_FALSE(isValidUtf8("\xed\xa0\x80"));  // a surrogate
  EXPECT_FALSE(isValidUtf8("\xc0\xaf"));       // overlong
  EXPECT_FALSE(isValidUtf8("\xe6\x97"));       // cut short
}

TEST(CutTest, NeverSplitsACharacter) {
  EXPECT_EQ(cutUtf8("abc", 5), "abc");
  EXPECT_EQ(cutUtf8("ab\xc3\xa9", 3), "ab");
  EXPECT_EQ(cutUtf8("ab\xc3\xa9", 4), "ab\xc3\xa9");
  EXPECT_EQ(cutUtf8("a\xe6\x97\xa5z", 3), "a");
  EXPECT_EQ(cutUtf8("a\xf0\x9f\x98\x80", 4), "a");
  EXPECT_EQ(cutUtf8("ab\x80\x80\x80", 4), "ab\x80\x80");  // stray bytes are not a character
}

TEST(TrimTest, UnicodeWhiteSpace) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {" \t\r\n x y \v\f", "x y"},
      {"\u00a0\u2002\u3000x\u202f\u205f\u1680\u2028\u2029\u0085", "x"},
      {"\u200bx\ufeff", "\u200bx\ufeff"},  // zero-width characters are not white space
      {"x\xa0", "x\xa0"},                  // a stray byte is not a no-break space
      {"\xc2\xa0", ""},
      {"\u00e9\u00a0", "\u00e9"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(trimUnicodeSpace(c.in), c.out) << quote(c.in);
  EXPECT_EQ(trimSpace("\u00a0x"), "\u00a0x");  // the protocol's trimming stays ASCII
}

TEST(HumanBytesTest, Examples) {
  struct Case {
    int64_t n;
    const char* text;
  } cases[] = {
      {0, "0 B"},          {1023, "1023 B"},           {1024, "1.0 KiB"},
      {1536, "1.5 KiB"},   {1280, "1.2 KiB"},          {1048575, "1024.0 KiB"},
      {1048576, "1.0 MiB"}, {5LL << 30, "5.0 GiB"},    {int64_t{1} << 60, "1.0 EiB"},
  };
  for (const Case& c : cases) EXPECT_EQ(humanBytes(c.n), c.text) << c.n;
}

}  // namespace
}  // namespace ombrix
