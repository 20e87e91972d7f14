// Text helpers shared by every unit: UTF-8 decoding, quoting for messages,
// text as a terminal shows it (its columns, names made safe to print), and
// Unicode lower-casing and case-insensitive comparison that give the
// same answer on every platform (tables generated from the Unicode data).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ombrix {

// U+FFFD, given for every byte that is not part of valid UTF-8.
inline constexpr char32_t kReplacementChar = 0xFFFD;

// Decodes one character at s[pos]. `size` is the number of bytes used; an
// invalid or truncated sequence gives kReplacementChar with size 1.
char32_t decodeRune(std::string_view s, size_t pos, size_t* size);
void appendUtf8(std::string& out, char32_t r);
// Whether every byte of s belongs to a valid UTF-8 character (surrogates
// and overlong forms are not valid).
bool isValidUtf8(std::string_view s);

// The text in double quotes with backslash escapes for quotes, backslashes,
// control and non-printable characters, and invalid bytes as \xNN.
std::string quote(std::string_view s);

// The text as one line on a terminal: unchanged when it holds no control
// character (C0, DEL, C1, the bidirectional controls that reorder what
// follows) and no byte that is not UTF-8; otherwise quote(s), where each
// of them is a backslash escape. A name printed this way is one line, and
// nothing in it reaches the terminal as a command.
std::string terminalText(std::string_view s);

// The columns a terminal gives the text, as wcwidth counts them: two for
// each East Asian wide or full-width character (most emoji among them, and
// a character followed by U+FE0F, the emoji form), none for combining marks
// and format characters, one for the rest, a byte that is not UTF-8 too.
// Control characters count none: give terminalText's form.
size_t displayWidth(std::string_view s);
// The longest end of s that takes at most `columns` columns. It starts at
// a whole character, never at a mark whose base was left out.
std::string_view lastColumns(std::string_view s, size_t columns);

// Full lower-casing, character by character (invalid bytes stay as they are).
std::string toLower(std::string_view s);
// Simple upper-casing, one character for one (no "SS" for "ß"; invalid
// bytes stay as they are).
std::string toUpper(std::string_view s);
// Whether a and b are equal under Unicode simple case folding.
bool equalFold(std::string_view a, std::string_view b);
// A key that two texts share when they differ only in letter case and
// accents ("Réunions Équipe" and "reunions equipe", an accent written as a
// combining mark too): each character's base letter, case-folded, with
// marks that take no column left out.
std::string looseKey(std::string_view s);

// The longest prefix of s of at most maxBytes bytes that does not cut a
// UTF-8 character in two.
std::string_view cutUtf8(std::string_view s, size_t maxBytes);

// Trims ASCII white space (the protocol's own separators) at both ends.
std::string trimSpace(std::string_view s);
// Trims Unicode white space (no-break and ideographic spaces, line and
// paragraph separators...) at both ends: what people may type or paste.
std::string trimUnicodeSpace(std::string_view s);
std::string trimRight(std::string_view s, char c);
std::string join(const std::vector<std::string>& parts, std::string_view sep);

// A byte count for people: "1023 B", "1.5 KiB", "5.0 GiB".
std::string humanBytes(int64_t n);

}  // namespace ombrix
