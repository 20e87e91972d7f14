#include "platform/utf16-win32.h"

#include <windows.h>

#include <algorithm>
#include <cwctype>

#include "util/text.h"

namespace ombrix {

std::wstring toWide(std::string_view s) {
  std::wstring out;
  out.reserve(s.size());
  for (size_t i = 0, n; i < s.size(); i += n) {
    char32_t r = decodeRune(s, i, &n);
    if (r >= 0x10000) {
      r -= 0x10000;
      out += static_cast<wchar_t>(0xD800 + (r >> 10));
      out += static_cast<wchar_t>(0xDC00 + (r & 0x3FF));
    } else {
      out += static_cast<wchar_t>(r);
    }
  }
  return out;
}

namespace {

std::string utf8FromWide(std::wstring_view w, bool keepLoneSurrogates) {
  std::string out;
  out.reserve(w.size());
  for (size_t i = 0; i < w.size(); ++i) {
    char32_t c = static_cast<char16_t>(w[i]);
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < w.size() && w[i + 1] >= 0xDC00 && w[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (static_cast<char16_t>(w[++i]) - 0xDC00);
    } else if (c >= 0xD800 && c <= 0xDFFF && !keepLoneSurrogates) {
      c = kReplacementChar;
    }
    appendUtf8(out, c);
  }
  return out;
}

}  // namespace

std::string fromWide(std::wstring_view w) { return utf8FromWide(w, false); }
std::string fromWideName(std::wstring_view w) { return utf8FromWide(w, true); }

namespace {

// Whether an absolute path can go into the \\?\ form as it is: a drive and
// its root or a network share, then names only (none empty, "." or "..").
// Win32's own making of a full path would drop a name's final dots and
// blanks, and so lead to another file.
bool readyForLongForm(std::wstring_view p) {
  size_t i = 0;
  if (p.size() >= 3 && p[1] == L':' && p[2] == L'\\' && iswalpha(p[0])) {
    i = 3;
    if (i == p.size()) return true;
  } else if (p.starts_with(L"\\\\")) {
    i = 2;
  } else {
    return false;
  }
  for (;;) {
    size_t end = p.find(L'\\', i);
    std::wstring_view name = p.substr(i, end == std::wstring_view::npos ? std::wstring_view::npos : end - i);
    if (name.empty() || name == L"." || name == L"..") return false;
    if (end == std::wstring_view::npos) return true;
    i = end + 1;
  }
}

}  // namespace

std::wstring longPath(const std::string& path) {
  std::wstring wide = toWide(path);
  if (wide.starts_with(L"\\\\?\\")) return wide;
  std::replace(wide.begin(), wide.end(), L'/', L'\\');
  if (readyForLongForm(wide)) {
    if (wide.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + wide.substr(2);
    return L"\\\\?\\" + wide;
  }
  DWORD n = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
  if (n == 0) return wide;
  std::wstring full(n, L'\0');
  n = GetFullPathNameW(wide.c_str(), n, full.data(), nullptr);
  full.resize(n);
  if (full.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

}  // namespace ombrix
