/*
 * Hashes data in one call or piece by piece, with one helper that spells out the digest for both.
 * Either way sets up libgcrypt first, once per process.
 */
#include "util/sha256.h"

#include <gcrypt.h>

#include <mutex>

namespace ombrix {
namespace {

void initGcrypt() {
  static std::once_flag once;
  std::call_once(once, [] {
    gcry_check_version(nullptr);
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
  });
}

std::string hex(const unsigned char* digest) {
  static const char kHex[] = "0123456789abcdef";
  std::string out(64, '0');
  for (int i = 0; i < 32; ++i) {
    // High half first: a byte 0x3a at index 1 puts '3' at position 2 and 'a' at position 3.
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

Sha256::Sha256() : handle_(nullptr) {
  initGcrypt();
  gcry_md_hd_t h = nullptr;
  gcry_md_open(&h, GCRY_MD_SHA256, 0);
  handle_ = h;
}

Sha256::~Sha256() { gcry_md_close(static_cast<gcry_md_hd_t>(handle_)); }

void Sha256::update(std::string_view data) { gcry_md_write(static_cast<gcry_md_hd_t>(handle_), data.data(), data.size()); }

// Reading finalizes the digest, so all updates must come before this call.
std::string Sha256::hexDigest() { return hex(gcry_md_read(static_cast<gcry_md_hd_t>(handle_), GCRY_MD_SHA256)); }

}  // namespace ombrix
