// SHA-256 through libgcrypt, written as 64 lower-case hexadecimal digits.
#pragma once

#include <string>
#include <string_view>

struct gcry_md_handle;  // libgcrypt's, kept out of this header

namespace ombrix {

std::string shaHex(std::string_view data);

// A digest taken piece by piece, for data too large to hold at once.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void add(std::string_view data);
  // The digest of everything added; call once, at the end.
  std::string hex();

 private:
  ::gcry_md_handle* md_ = nullptr;
};

}  // namespace ombrix
