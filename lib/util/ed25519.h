// Ed25519 signatures (RFC 8032, plain: no pre-hashing, no context) through
// libgcrypt. A private key is its 32-byte seed.
#pragma once

#include <string>
#include <string_view>

#include "util/error.h"

namespace ombrix {

inline constexpr size_t kEd25519KeyBytes = 32;
inline constexpr size_t kEd25519SignatureBytes = 64;

// Whether `signature` is the signature of `message` by `publicKey`; false
// for keys and signatures of the wrong length.
bool ed25519Verify(std::string_view publicKey, std::string_view message, std::string_view signature);

Result<std::string> ed25519PublicKey(std::string_view seed);
Result<std::string> ed25519Sign(std::string_view seed, std::string_view message);

}  // namespace ombrix
