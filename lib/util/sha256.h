// SHA-256 through libgcrypt, written as 64 lower-case hexadecimal digits.
#pragma once

#include <string>
#include <string_view>

namespace ombrix {

std::string shaHex(std::string_view data);

}  // namespace ombrix
