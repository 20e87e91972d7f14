#include "util/text.h"

#include <algorithm>
#include <cstdio>
#include <iterator>

namespace ombrix {
namespace {

struct CodePair {
  char32_t first, second;
};
#include "unicode_tables.inc"

char32_t lookup(const CodePair* begin, const CodePair* end, char32_t r) {
  auto it = std::lower_bound(begin, end, r, [](const CodePair& p, char32_t v) { return p.first < v; });
  return (it != end && it->first == r) ? it->second : r;
}

char32_t lowerRune(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + 32 : r;
  return lookup(std::begin(kLowerTable), std::end(kLowerTable), r);
}

char32_t upperRune(char32_t r) {
  if (r < 0x80) return (r >= 'a' && r <= 'z') ? r - 32 : r;
  return lookup(std::begin(kUpperTable), std::end(kUpperTable), r);
}

char32_t foldRune(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + 32 : r;
  return lookup(std::begin(kFoldTable), std::end(kFoldTable), r);
}

template <size_t N>
bool inRanges(const CodePair (&ranges)[N], char32_t r) {
  auto it = std::upper_bound(std::begin(ranges), std::end(ranges), r,
                             [](char32_t v, const CodePair& p) { return v < p.first; });
  if (it == std::begin(ranges)) return false;
  --it;
  return r <= it->second;
}

bool isPrint(char32_t r) { return inRanges(kPrintRanges, r); }

const char kHex[] = "0123456789abcdef";

void appendHex(std::string& out, uint32_t v, int digits) {
  for (int i = digits - 1; i >= 0; --i) out += kHex[(v >> (4 * i)) & 0xF];
}

}  // namespace

char32_t decodeRune(std::string_view s, size_t pos, size_t* size) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char b0 = byte(pos);
  *size = 1;
  if (b0 < 0x80) return b0;
  int n;
  char32_t r, min;
  if (b0 >= 0xC2 && b0 <= 0xDF) { n = 2; r = b0 & 0x1F; min = 0x80; }
  else if (b0 >= 0xE0 && b0 <= 0xEF) { n = 3; r = b0 & 0x0F; min = 0x800; }
  else if (b0 >= 0xF0 && b0 <= 0xF4) { n = 4; r = b0 & 0x07; min = 0x10000; }
  else return kReplacementChar;
  if (pos + n > s.size()) return kReplacementChar;
  for (int i = 1; i < n; ++i) {
    unsigned char b = byte(pos + i);
    if ((b & 0xC0) != 0x80) return kReplacementChar;
    r = (r << 6) | (b & 0x3F);
  }
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return kReplacementChar;
  *size = n;
  return r;
}

bool isValidUtf8(std::string_view s) {
  for (size_t i = 0, n; i < s.size(); i += n) {
    if (decodeRune(s, i, &n) == kReplacementChar && n == 1) return false;
  }
  return true;
}

void appendUtf8(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

std::string quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0, n; i < s.size(); i += n) {
    char32_t r = decodeRune(s, i, &n);
    if (r == kReplacementChar && n == 1) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(s[i]), 2);
      continue;
    }
    switch (r) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
    }
    if (isPrint(r)) {
      out.append(s.substr(i, n));
    } else if (r < 0x80) {
      out += "\\x";
      appendHex(out, r, 2);
    } else if (r < 0x10000) {
      out += "\\u";
      appendHex(out, r, 4);
    } else {
      out += "\\U";
      appendHex(out, r, 8);
    }
  }
  return out + "\"";
}

namespace {

// What a terminal acts on instead of showing: C0, DEL and C1 (escape
// sequences, line ends, CSI as one byte), and the bidirectional controls
// (marks, embeddings, overrides, isolates), which reorder the text after them.
bool isTerminalControl(char32_t r) {
  return r < 0x20 || (r >= 0x7F && r <= 0x9F) || r == 0x61C || r == 0x200E || r == 0x200F ||
         (r >= 0x202A && r <= 0x202E) || (r >= 0x2066 && r <= 0x2069);
}

constexpr char32_t kEmojiSelector = 0xFE0F;

// Columns of one character alone.
int runeColumns(char32_t r) {
  if (r < 0x20 || (r >= 0x7F && r <= 0x9F)) return 0;
  if (r < 0x300) return 1;
  if (inRanges(kZeroWidthRanges, r)) return 0;
  return inRanges(kWideRanges, r) ? 2 : 1;
}

// Calls each(start, columns, joins) for every character of s: where it
// starts, the columns it adds, and whether it is drawn over the one before
// (a mark). The emoji selector makes a narrow character before it wide.
template <class Each>
void forEachCharacter(std::string_view s, Each each) {
  int before = 0;
  for (size_t i = 0, n; i < s.size(); i += n) {
    char32_t r = decodeRune(s, i, &n);
    int alone = runeColumns(r);
    int columns = r == kEmojiSelector && before == 1 ? 1 : alone;
    each(i, columns, alone == 0);
    before = alone == 0 ? before + columns : alone;
  }
}

}  // namespace

std::string terminalText(std::string_view s) {
  for (size_t i = 0, n; i < s.size(); i += n) {
    char32_t r = decodeRune(s, i, &n);
    if ((r == kReplacementChar && n == 1) || isTerminalControl(r)) return quote(s);
  }
  return std::string(s);
}

size_t displayWidth(std::string_view s) {
  size_t width = 0;
  forEachCharacter(s, [&](size_t, int columns, bool) { width += static_cast<size_t>(columns); });
  return width;
}

std::string_view lastColumns(std::string_view s, size_t columns) {
  struct Character {
    size_t start;
    int columns;
    bool joins;
  };
  std::vector<Character> characters;
  forEachCharacter(s, [&](size_t start, int n, bool joins) { characters.push_back({start, n, joins}); });
  size_t first = characters.size(), used = 0;
  while (first > 0 && used + static_cast<size_t>(characters[first - 1].columns) <= columns) {
    used += static_cast<size_t>(characters[--first].columns);
  }
  while (first < characters.size() && characters[first].joins) ++first;
  return first < characters.size() ? s.substr(characters[first].start) : std::string_view();
}

namespace {

// Each character of s through `map`; invalid bytes stay as they are.
std::string mapRunes(std::string_view s, char32_t (*map)(char32_t)) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0, n; i < s.size(); i += n) {
    char32_t r = decodeRune(s, i, &n);
    if (r == kReplacementChar && n == 1) {
      out += s[i];
    } else {
      appendUtf8(out, map(r));
    }
  }
  return out;
}

}  // namespace

std::string toLower(std::string_view s) { return mapRunes(s, lowerRune); }
std::string toUpper(std::string_view s) { return mapRunes(s, upperRune); }

bool equalFold(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    size_t na, nb;
    char32_t ra = decodeRune(a, i, &na), rb = decodeRune(b, j, &nb);
    if (ra != rb && foldRune(ra) != foldRune(rb)) return false;
    i += na;
    j += nb;
  }
  return i == a.size() && j == b.size();
}

std::string looseKey(std::string_view s) {
  std::string key;
  for (size_t i = 0; i < s.size();) {
    size_t n;
    char32_t r = decodeRune(s, i, &n);
    i += n;
    if (r >= 0x80 && inRanges(kZeroWidthRanges, r)) continue;
    appendUtf8(key, foldRune(lookup(std::begin(kBaseTable), std::end(kBaseTable), r)));
  }
  return key;
}

std::string_view cutUtf8(std::string_view s, size_t maxBytes) {
  if (s.size() <= maxBytes) return s;
  size_t end = maxBytes;
  // Step back over continuation bytes to the start of the cut character.
  size_t start = end;
  while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && end - start < 3) --start;
  size_t n;
  decodeRune(s, start, &n);
  return s.substr(0, start + n <= end ? end : start);
}

std::string trimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

namespace {

// Unicode's White_Space property.
bool isUnicodeSpace(char32_t r) {
  return (r >= 0x09 && r <= 0x0D) || r == 0x20 || r == 0x85 || r == 0xA0 || r == 0x1680 || (r >= 0x2000 && r <= 0x200A) ||
         r == 0x2028 || r == 0x2029 || r == 0x202F || r == 0x205F || r == 0x3000;
}

}  // namespace

std::string trimUnicodeSpace(std::string_view s) {
  size_t n;
  while (!s.empty() && isUnicodeSpace(decodeRune(s, 0, &n))) s.remove_prefix(n);
  // The last character starts at the last byte that is not a continuation byte.
  for (size_t start = s.size(); start-- > 0;) {
    if ((static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) continue;
    if (!isUnicodeSpace(decodeRune(s, start, &n)) || start + n != s.size()) break;
    s.remove_suffix(n);
  }
  return std::string(s);
}

std::string trimRight(std::string_view s, char c) {
  while (!s.empty() && s.back() == c) s.remove_suffix(1);
  return std::string(s);
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

std::string humanBytes(int64_t n) {
  if (n < 1024) return std::to_string(n) + " B";
  int unit = 0;
  int64_t divisor = 1024;
  for (int64_t q = n / 1024; q >= 1024; q /= 1024) {
    divisor *= 1024;
    ++unit;
  }
  // printf rounds an exact half to the even digit, as the text wants.
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f %ciB", static_cast<double>(n) / static_cast<double>(divisor), "KMGTPE"[unit]);
  return buf;
}


}  // namespace ombrix
