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

TEST(TerminalTextTest, QuotesOnlyWhatATerminalWouldActOn) {
  struct Case {
    std::string in, out;
  } cases[] = {
      // Printed as they are, quotes, backslashes and all.
      {"/home/ann/notes.txt", "/home/ann/notes.txt"},
      {"C:\\Users\\ann\\\"x\"", "C:\\Users\\ann\\\"x\""},
      {"\xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80 caf\xc3\xa9\xe3\x80\x80\xe2\x80\x8b",
       "\xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80 caf\xc3\xa9\xe3\x80\x80\xe2\x80\x8b"},
      // Quoted whole, as the log's messages quote.
      {"two\nlines", R"("two\nlines")"},
      {"over\rwrite", R"("over\rwrite")"},
      {"esc\x1b[2J\x1b[H", R"("esc\x1b[2J\x1b[H")"},
      {"del\x7f", R"("del\x7f")"},
      {"csi\xc2\x9b" "2J", R"("csi\u009b2J")"},
      {"evil\xe2\x80\xaetxt.exe", R"("evil\u202etxt.exe")"},
      {"\xe2\x81\xa6x\xe2\x81\xa9", R"("\u2066x\u2069")"},
      {"latin1 \xe9t\xe9", R"("latin1 \xe9t\xe9")"},
      {"say \"\t\"", R"("say \"\t\"")"},
  };
  for (const Case& c : cases) EXPECT_EQ(terminalText(c.in), c.out) << c.out;
}

TEST(DisplayWidthTest, ColumnsAsATerminalDrawsThem) {
  struct Case {
    std::string text;
    size_t columns;
  } cases[] = {
      {"", 0},
      {"notes.txt", 9},
      {"caf\xc3\xa9", 4},                          // é, one character
      {"cafe\xcc\x81", 4},                         // e and a combining acute accent
      {"\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e", 6},  // 日本語
      {"\xed\x95\x9c\xea\xb8\x80", 4},              // 한글
      {"\xef\xbc\xa1", 2},                          // a full-width A
      {"\xe3\x80\x80", 2},                          // the ideographic space
      {"\xf0\x9f\x98\x80", 2},                      // 😀
      {"\xe2\x9d\xa4\xef\xb8\x8f", 2},              // ❤ with the emoji selector
      {"\xe2\x9d\xa4", 1},                          // ❤ alone
      {"a\xe2\x80\x8b" "b", 2},                     // a zero-width space
      {"\xf0\xa0\x80\x80", 2},                      // plane 2, CJK extension B
      {"\xe1\x84\x80\xe1\x85\xa1", 2},              // a Hangul syllable in conjoining jamo
      {"bad\xff", 4},                               // an invalid byte shows as one replacement character
  };
  for (const Case& c : cases) EXPECT_EQ(displayWidth(c.text), c.columns) << c.text;
}

TEST(DisplayWidthTest, TheEndThatFitsStartsAtAWholeCharacter) {
  struct Case {
    std::string text;
    size_t columns;
    std::string end;
  } cases[] = {
      {"/a/notes.txt", 5, "s.txt"},
      {"/a/notes.txt", 40, "/a/notes.txt"},
      {"/a/notes.txt", 0, ""},
      // A wide character that does not fit whole is left out.
      {"/\xe6\x97\xa5\xe6\x9c\xac.txt", 5, ".txt"},
      {"/\xe6\x97\xa5\xe6\x9c\xac.txt", 6, "\xe6\x9c\xac.txt"},
      {"/\xe6\x97\xa5\xe6\x9c\xac.txt", 7, "\xe6\x9c\xac.txt"},
      {"/\xe6\x97\xa5\xe6\x9c\xac.txt", 8, "\xe6\x97\xa5\xe6\x9c\xac.txt"},
      {"x\xf0\x9f\x98\x80\xf0\x9f\x98\x80", 3, "\xf0\x9f\x98\x80"},
      // A mark stays with its base or goes with it.
      {"cafe\xcc\x81", 1, "e\xcc\x81"},
      {"a\xe6\x97\xa5\xcc\x81", 1, ""},
      {"x\xe2\x9d\xa4\xef\xb8\x8f", 2, "\xe2\x9d\xa4\xef\xb8\x8f"},
      {"x\xe2\x9d\xa4\xef\xb8\x8f", 1, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(lastColumns(c.text, c.columns), c.end) << c.text << " " << c.columns;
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

TEST(LooseKeyTest, OnlyCaseAndAccentsAreLeftOut) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"R\xc3\xa9unions \xc3\x89quipe", "reunions equipe", true},
      {"Re\xcc\x81unions", "R\xc3\xa9unions", true},  // a combining acute, and the composed letter
      {"\xc7\x96", "U", true},                          // u with diaeresis and macron
      {"Stra\xc3\x9f" "e", "strasse", false},            // a letter of its own, not an accent
      {"Projets", "Projet", false},
      {"caf\xc3\xa9/x", "cafe/x", true},
      {"\xe6\x97\xa5", "\xe6\x97\xa5", true},
  };
  for (const Case& c : cases) EXPECT_EQ(looseKey(c.a) == looseKey(c.b), c.same) << c.a << " " << c.b;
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
