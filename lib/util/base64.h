// Standard base64 (RFC 4648 section 4: the alphabet with "+" and "/", and
// "=" padding), as release keys and signatures are written.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ombrix {

std::string encodeBase64(std::string_view bytes);
// The bytes of `text`, or none unless it is in the standard form exactly: a
// length that is a multiple of four, only the standard alphabet, padding
// only at the end. Blanks, line ends and the URL-safe alphabet fail.
std::optional<std::string> decodeBase64(std::string_view text);

}  // namespace ombrix
