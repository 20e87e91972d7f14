#include "release_tool.h"

#include <gcrypt.h>

#include "platform/fs.h"
#include "util/base64.h"
#include "util/gcrypt_init.h"
#include "util/ed25519.h"
#include "util/json.h"
#include "util/release.h"
#include "util/sha256.h"
#include "util/text.h"

namespace release {
namespace {

using ombrix::fail;

constexpr std::string_view kPemBegin = "-----BEGIN PRIVATE KEY-----";
constexpr std::string_view kPemEnd = "-----END PRIVATE KEY-----";
// RFC 8410: the DER of an Ed25519 private key is this prefix and the seed.
constexpr std::string_view kPkcs8Prefix("\x30\x2e\x02\x01\x00\x30\x05\x06\x03\x2b\x65\x70\x04\x22\x04\x20", 16);

Result<std::string> seedFromPem(std::string_view text) {
  size_t begin = text.find(kPemBegin), end = text.find(kPemEnd);
  if (begin == std::string_view::npos || end == std::string_view::npos || end < begin) {
    return fail("not a PKCS#8 PEM private key nor a 32-byte seed");
  }
  std::string body;
  for (char c : text.substr(begin + kPemBegin.size(), end - begin - kPemBegin.size())) {
    if (c != '\n' && c != '\r') body += c;
  }
  auto der = ombrix::decodeBase64(body);
  if (!der || der->size() != kPkcs8Prefix.size() + ombrix::kEd25519KeyBytes || !der->starts_with(kPkcs8Prefix)) {
    return fail("the PEM key is not an Ed25519 private key");
  }
  return der->substr(kPkcs8Prefix.size());
}

Result<std::string> fileDigest(const std::string& file) {
  auto in = ombrix::openForReading(file, ombrix::FinalLink::follow);
  if (!in) return fail(in.error());
  ombrix::Sha256 sha;
  std::string buf(1 << 20, '\0');
  for (;;) {
    auto n = (*in)->read(buf.data(), buf.size());
    if (!n) return fail(n.error());
    if (*n == 0) return sha.hex();
    sha.add(std::string_view(buf.data(), *n));
  }
}

// A release key is made once, by hand, and guards every agent: its seed
// comes from the strongest source libgcrypt has, however long it gathers.
std::string newKeySeed() {
  ombrix::initGcrypt();
  std::string seed(ombrix::kEd25519KeyBytes, '\0');
  gcry_randomize(seed.data(), seed.size(), GCRY_VERY_STRONG_RANDOM);
  return seed;
}

}  // namespace

std::string privateKeyPem(const std::string& seed) {
  std::string b64 = ombrix::encodeBase64(std::string(kPkcs8Prefix) + seed);
  return std::string(kPemBegin) + "\n" + b64 + "\n" + std::string(kPemEnd) + "\n";
}

Status keygen(const std::string& keyPath, std::ostream& out) {
  std::string seed = newKeySeed();
  auto publicKey = ombrix::ed25519PublicKey(seed);
  if (!publicKey) return fail(publicKey.error());
  if (auto s = ombrix::createExclusive(keyPath, privateKeyPem(seed), 0600); !s) {
    return ombrix::failWrap("writing " + keyPath, s.error());
  }
  out << ombrix::encodeBase64(*publicKey) << "\n";
  return {};
}

Result<std::string> readPrivateKey(const std::string& keyPath) {
  auto text = ombrix::readFile(keyPath);
  if (!text) return fail(text.error());
  if (text->size() == ombrix::kEd25519KeyBytes) return *text;
  auto seed = seedFromPem(*text);
  if (!seed) return ombrix::failWrap(keyPath, seed.error());
  return seed;
}

Status sign(const std::string& keyPath, const std::string& version, const std::string& asset,
            const std::string& file, std::ostream& out) {
  if (!ombrix::parseVersion(version)) return fail("bad version " + ombrix::quote(version));
  if (asset.empty() || asset.find_first_of("/\\?#") != std::string::npos) {
    return fail("bad asset name " + ombrix::quote(asset));
  }
  auto seed = readPrivateKey(keyPath);
  if (!seed) return fail(seed.error());
  auto digest = fileDigest(file);
  if (!digest) return ombrix::failWrap("reading " + file, digest.error());
  auto signature = ombrix::ed25519Sign(*seed, ombrix::releaseStatement(version, asset, *digest));
  if (!signature) return fail(signature.error());
  ombrix::OrderedJson offer;
  offer["version"] = version;
  offer["asset"] = asset;
  offer["url"] = std::string(ombrix::kReleaseDownloadPrefix) + asset;
  offer["sha256"] = *digest;
  offer["signature"] = ombrix::encodeBase64(*signature);
  out << ombrix::writeJson(offer, {.indent = 2}) << "\n";
  return {};
}

}  // namespace release
