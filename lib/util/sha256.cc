#include "util/sha256.h"

#include <gcrypt.h>

#include "util/gcrypt_init.h"

namespace ombrix {
namespace {

std::string hex(const unsigned char* digest) {
  static const char kHex[] = "0123456789abcdef";
  std::string out(64, '0');
  for (int i = 0; i < 32; ++i) {
    out[2 * i] = kHex[digest[i] >> 4];
    out[2 * i + 1] = kHex[digest[i] & 0xF];
  }
  return out;
}

}  // namespace

std::string shaHex(std::string_view data) {
  initGcrypt();
  unsigned char digest[32];
  gcry_md_hash_buffer(GCRY_MD_SHA256, digest, data.data(), data.size());
  return hex(digest);
}

// Opening a SHA-256 context fails only when the library lacks the
// algorithm, which the program cannot run without anyway.
Sha256::Sha256() {
  initGcrypt();
  gcry_md_open(&md_, GCRY_MD_SHA256, 0);
}

Sha256::~Sha256() { gcry_md_close(md_); }

void Sha256::add(std::string_view data) { gcry_md_write(md_, data.data(), data.size()); }

std::string Sha256::hex() { return ombrix::hex(gcry_md_read(md_, GCRY_MD_SHA256)); }

}  // namespace ombrix
