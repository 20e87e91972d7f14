// The release tool's work, for the people who publish releases: make a key
// pair, and sign a release file into the offer the server hands to agents.
#pragma once

#include <ostream>
#include <string>

#include "util/error.h"

namespace release {

using ombrix::Result;
using ombrix::Status;

// Writes a new Ed25519 private key to `keyPath` as PKCS#8 PEM, mode 0600,
// never over an existing file, and prints the standard base64 public key
// (for OMBRIX_RELEASE_KEYS) and a line end to `out`.
Status keygen(const std::string& keyPath, std::ostream& out);

// The 32-byte seed of a private key file: PKCS#8 PEM as keygen and OpenSSL
// write it, or the raw 32 bytes.
Result<std::string> readPrivateKey(const std::string& keyPath);
// The PKCS#8 PEM text of a seed.
std::string privateKeyPem(const std::string& seed);

// Prints the offer for `file` as release `version` under the asset name
// `asset`: one JSON object with "version", "asset", "url", "sha256" and
// "signature", and a line end.
Status sign(const std::string& keyPath, const std::string& version, const std::string& asset,
            const std::string& file, std::ostream& out);

}  // namespace release
