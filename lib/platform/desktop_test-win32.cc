/*
 * Decodes the template by hand and compares it with the expected header, first control and code
 * field. Small helpers read little-endian values at a byte offset, and the code field's offset is
 * worked out from where the first control ends.
 */
#include "platform/desktop-win32.h"

#include <gtest/gtest.h>

namespace ombrix {
namespace {

uint32_t at16(const std::vector<uint8_t>& b, size_t i) { return b[i] | b[i + 1] << 8; }
uint32_t at32(const std::vector<uint8_t>& b, size_t i) { return at16(b, i) | at16(b, i + 2) << 16; }
// Collects 16-bit units up to the terminating zero, which is not part of the result.
std::u16string textAt(const std::vector<uint8_t>& b, size_t i) {
  std::u16string s;
  for (; at16(b, i) != 0; i += 2) s += static_cast<char16_t>(at16(b, i));
  return s;
}

TEST(CodeDialogTemplateTest, HeaderAndControlsAreInTheClassicForm) {
  std::vector<uint8_t> b = codeDialogTemplate("Connect \xF0\x9F\x98\x80");  // a character beyond 16 bits
  EXPECT_EQ(b.size() % 4, 0u);
  EXPECT_EQ(at32(b, 0), 0x80C80AC0u);
  EXPECT_EQ(at32(b, 4), 0u);
  EXPECT_EQ(at16(b, 8), 5u);
  EXPECT_EQ(at16(b, 14), 260u);
  EXPECT_EQ(at16(b, 16), 104u);
  EXPECT_EQ(at32(b, 18), 0u) << "no menu, the standard class";
  // 19 units and a terminator take 40 bytes, so the point size follows at 62.
  EXPECT_EQ(textAt(b, 22), u"Ombrix Backup setup");
  EXPECT_EQ(at16(b, 62), 9u);
  EXPECT_EQ(textAt(b, 64), u"Segoe UI");

  // The first control starts on the 4-byte boundary after the face.
  size_t item = 84;
  EXPECT_EQ(at32(b, item), 0x50000000u) << "child, visible, left-aligned static";
  EXPECT_EQ(at16(b, item + 8), 10u);
  EXPECT_EQ(at16(b, item + 10), 8u);
  EXPECT_EQ(at16(b, item + 12), 240u);
  EXPECT_EQ(at16(b, item + 14), 18u);
  EXPECT_EQ(at16(b, item + 16), 0xFFFFu);
  EXPECT_EQ(at16(b, item + 18), 0xFFFFu);
  EXPECT_EQ(at16(b, item + 20), 0x0082u);
  EXPECT_EQ(textAt(b, item + 22), u"Connect \U0001F600");
  // After 22 bytes come 8 units for "Connect ", a surrogate pair and the terminator: 84 + 22 + 22
  // = 128. With the 2 bytes of creation data, the next control rounds up from 130 to 132.
  size_t end = item + 22 + 2 * (8 + 2 + 1);
  EXPECT_EQ(at16(b, end), 0u) << "no creation data";

  // The code field: border, tab stop, scrolling, upper case.
  item = (end + 2 + 3) / 4 * 4;
  EXPECT_EQ(at32(b, item), 0x50810088u);
  EXPECT_EQ(at16(b, item + 16), static_cast<uint32_t>(kCodeEditId));
  EXPECT_EQ(at16(b, item + 20), 0x0081u);
}

}  // namespace
}  // namespace ombrix
