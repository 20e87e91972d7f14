// SHA-256 through libgcrypt, written as 64 lower-case hexadecimal digits.
#pragma once

#include <string>
#include <string_view>

namespace ombrix {

std::string shaHex(std::string_view data);

// For data that arrives in pieces.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::string_view data);
  std::string hexDigest();

 private:
  void* handle_;
};

}  // namespace ombrix
