/*
 * Takes an update offer through cheap checks of its form, then rebuilds the signed statement from
 * the offer's own fields and tries it against each usable key of the comma-separated setting. The
 * first key that matches accepts the offer. The build note reads the setting through the same
 * parser, so it appears exactly when no offer could pass for want of a key.
 */
#include "release.h"

#include "platform/env.h"
#include "util/base64.h"
#include "util/ed25519.h"
#include "util/release.h"
#include "util/text.h"

namespace ombrix {
namespace {

constexpr const char* kNoKey = "this build has no release key, so it does not update itself";

bool isLowerHexDigest(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

std::string thisReleaseAsset() { return releaseAssetName(kOSName, kArchName); }

std::vector<std::string> trustedKeys(std::string_view setting) {
  std::vector<std::string> keys;
  // With `<=`, an empty setting or a trailing comma yields one last empty piece, which the length
  // check drops.
  for (size_t start = 0; start <= setting.size();) {
    size_t comma = std::min(setting.find(',', start), setting.size());
    auto key = decodeBase64(trimSpace(setting.substr(start, comma - start)));
    if (key && key->size() == kEd25519KeyBytes) keys.push_back(*key);
    start = comma + 1;
  }
  return keys;
}

Status verifyRelease(const AgentUpdate& offer, std::string_view asset, std::string_view keySetting) {
  if (!parseVersion(offer.Version)) return fail("bad version " + quote(offer.Version));
  if (!isLowerHexDigest(offer.SHA256)) return fail("bad SHA-256 " + quote(offer.SHA256));
  if (offer.URL != std::string(kReleaseDownloadPrefix) + std::string(asset)) {
    return fail("unexpected download path " + quote(offer.URL));
  }
  auto signature = decodeBase64(offer.Signature);
  if (!signature || signature->size() != kEd25519SignatureBytes) return fail("the release is not signed");
  std::vector<std::string> keys = trustedKeys(keySetting);
  if (keys.empty()) return fail(kNoKey);
  // The URL is not part of the statement; the exact comparison above ties it to the asset.
  std::string statement = releaseStatement(offer.Version, asset, offer.SHA256);
  for (const std::string& key : keys) {
    if (ed25519Verify(key, statement, *signature)) return {};
  }
  return fail("the release signature does not match Ombrix's release key");
}

std::string releaseKeyNote(std::string_view keySetting) { return trustedKeys(keySetting).empty() ? kNoKey : ""; }

}  // namespace ombrix
