// UTF-8 <-> UTF-16 at the Windows API boundary, and long-path forms.
#pragma once

#include <string>
#include <string_view>

namespace ombrix {

// Invalid UTF-8 becomes U+FFFD; lone surrogates in UTF-16 likewise.
std::wstring toWide(std::string_view s);
std::string fromWide(std::wstring_view w);
// Like fromWide, but a lone surrogate keeps its own three-byte form, which
// is not valid UTF-8: a file name that cannot be written as UTF-8 stays
// recognisable instead of becoming the same text as another name.
std::string fromWideName(std::wstring_view w);

// The absolute path in the \\?\ form, which lifts the 260-character limit:
// "C:\x" becomes "\\?\C:\x" and "\\server\share\x" becomes "\\?\UNC\server\share\x".
std::wstring longPath(const std::string& path);

}  // namespace ombrix
