/*
 * Runs the release checks on offers signed with keys derived from fixed seeds, without network or
 * files. Tables of altered offers and key settings pin down which message comes out, and so the
 * order of the checks. Further tests call the signature check directly, to show that it depends on
 * each byte of the signed fields, and cover the parsing of the key setting.
 */
#include "release.h"

#include <gtest/gtest.h>

#include "platform/env.h"
#include "util/base64.h"
#include "util/ed25519.h"
#include "util/release.h"

namespace ombrix {
namespace {

constexpr const char* kAsset = "ombrix-backup-windows-amd64.exe";

// A key pair made for this test run, and offers signed with it.
class ReleaseCheckTest : public ::testing::Test {
 protected:
  // The digest of 64 'c' has the right form but belongs to no file; these checks never read one.
  // The signature is made last because it covers the fields set before it.
  AgentUpdate signedOffer(const std::string& version = "1.2.10") const {
    AgentUpdate offer{version, std::string("/backup/download/") + kAsset, std::string(64, 'c'), ""};
    offer.Signature = sign(releaseStatement(offer.Version, kAsset, offer.SHA256));
    return offer;
  }
  std::string sign(const std::string& statement) const { return encodeBase64(*ed25519Sign(seed_, statement)); }
  // Turns the result into plain text, so that a table can hold success and failures alike.
  std::string message(const AgentUpdate& offer, const std::string& keys) const {
    Status s = verifyRelease(offer, kAsset, keys);
    return s ? "ok" : s.error().message();
  }

  // key_ is computed from seed_, so seed_ must be declared first. otherKey_ is well formed but
  // comes from another seed, so it matches none of the signatures made here.
  std::string seed_ = std::string(32, 's');  // tests sign with fixed keys
  std::string key_ = encodeBase64(*ed25519PublicKey(seed_));
  std::string otherKey_ = encodeBase64(*ed25519PublicKey(std::string(32, 'o')));
};

TEST_F(ReleaseCheckTest, ChecksInOrderWithTheirMessages) {
  AgentUpdate good = signedOffer();
  // Changes a copy without signing it again, so a changed version or digest still carries the
  // signature of the original.
  auto with = [&](auto change) {
    AgentUpdate o = good;
    change(o);
    return o;
  };
  // The right length but no real signature: it passes the check of form and reaches the checks
  // after it.
  std::string sig64 = encodeBase64(std::string(64, 's'));
  // The row with both an upper-case digest and no signature must report the digest, which is
  // checked first. A 64-byte signature takes 88 base64 characters, the last two "=": 86 dashes
  // plus "==" has that length and fails on the alphabet alone, while cutting to 86 removes just
  // the padding. In "no valid key", dropping 4 characters of key_ leaves 29 bytes instead of 32,
  // so no key remains.
  struct Case {
    const char* what;
    AgentUpdate offer;
    std::string keys, message;
  } cases[] = {
      {"good", good, key_, "ok"},
      {"second key", good, otherKey_ + ", " + key_, "ok"},
      {"first entry not base64", good, "not*base64, " + key_, "ok"},
      {"entry of 31 bytes", good, encodeBase64(std::string(31, 'k')) + "," + key_, "ok"},
      {"blanks around", good, "  " + key_ + "  ", "ok"},
      {"bad version", with([](AgentUpdate& o) { o.Version = "v1.2.3"; }), key_, "bad version \"v1.2.3\""},
      {"upper-case digest, unsigned", with([](AgentUpdate& o) { o.SHA256 = std::string(64, 'C'), o.Signature = ""; }),
       key_, "bad SHA-256 \"" + std::string(64, 'C') + "\""},
      {"short digest", with([](AgentUpdate& o) { o.SHA256 = std::string(63, 'c'); }), key_,
       "bad SHA-256 \"" + std::string(63, 'c') + "\""},
      {"full address", with([](AgentUpdate& o) { o.URL = "https://backup.ombrix.com" + o.URL; }), key_,
       "unexpected download path \"https://backup.ombrix.com/backup/download/ombrix-backup-windows-amd64.exe\""},
      {"query", with([](AgentUpdate& o) { o.URL += "?x=1"; }), key_,
       "unexpected download path \"/backup/download/ombrix-backup-windows-amd64.exe?x=1\""},
      {"letter case", with([](AgentUpdate& o) { o.URL = "/backup/download/Ombrix-backup-windows-amd64.exe"; }), key_,
       "unexpected download path \"/backup/download/Ombrix-backup-windows-amd64.exe\""},
      {"trailing slash", with([](AgentUpdate& o) { o.URL += "/"; }), key_,
       "unexpected download path \"/backup/download/ombrix-backup-windows-amd64.exe/\""},
      {"no signature", with([](AgentUpdate& o) { o.Signature = ""; }), key_, "the release is not signed"},
      {"URL-safe alphabet", with([](AgentUpdate& o) { o.Signature = std::string(86, '-') + "=="; }), key_,
       "the release is not signed"},
      {"no padding", with([](AgentUpdate& o) { o.Signature.resize(86); }), key_, "the release is not signed"},
      {"63 bytes", with([](AgentUpdate& o) { o.Signature = encodeBase64(std::string(63, 's')); }), key_,
       "the release is not signed"},
      {"65 bytes", with([](AgentUpdate& o) { o.Signature = encodeBase64(std::string(65, 's')); }), key_,
       "the release is not signed"},
      {"no key", good, "", "this build has no release key, so it does not update itself"},
      {"no valid key", with([&](AgentUpdate& o) { o.Signature = sig64; }), "abc, " + key_.substr(4),
       "this build has no release key, so it does not update itself"},
      {"other key", good, otherKey_, "the release signature does not match Ombrix's release key"},
      {"another signature", with([&](AgentUpdate& o) { o.Signature = sig64; }), key_,
       "the release signature does not match Ombrix's release key"},
      {"version changed", with([](AgentUpdate& o) { o.Version = "1.2.11"; }), key_,
       "the release signature does not match Ombrix's release key"},
      {"digest changed", with([](AgentUpdate& o) { o.SHA256[10] = 'd'; }), key_,
       "the release signature does not match Ombrix's release key"},
  };
  for (const Case& c : cases) EXPECT_EQ(message(c.offer, c.keys), c.message) << c.what;
}

TEST_F(ReleaseCheckTest, TheStatementMustBeSignedExactly) {
  AgentUpdate offer = signedOffer();
  std::string lines[] = {"ombrix-backup-update v1", offer.Version, kAsset, offer.SHA256};
  std::string crlf, noFinalNewline, otherAsset = releaseStatement(offer.Version, "ombrix-backup-linux-amd64", offer.SHA256);
  // One pass builds both variants; the second ends every line with "\n" until pop_back takes the
  // last one off.
  for (const std::string& l : lines) crlf += l + "\r\n", noFinalNewline += l + "\n";
  noFinalNewline.pop_back();
  for (const std::string& statement : {crlf, noFinalNewline, otherAsset}) {
    // The right key signs each variant, so only the bytes of the statement can cause the refusal.
    offer.Signature = sign(statement);
    EXPECT_EQ(message(offer, key_), "the release signature does not match Ombrix's release key") << statement;
  }
}

// Every one-byte change of the version, the asset name or the digest after
// signing breaks the signature.
TEST_F(ReleaseCheckTest, EveryByteOfTheSignedFieldsCounts) {
  std::string key = *decodeBase64(key_);
  AgentUpdate offer = signedOffer();
  std::string signature = *decodeBase64(offer.Signature);
  std::string fields[] = {offer.Version, kAsset, offer.SHA256};
  // Calls the signature check itself, because verifyRelease would turn away many of these changes
  // earlier, by their form or path.
  for (int f = 0; f < 3; ++f) {
    for (size_t i = 0; i < fields[f].size(); ++i) {
      std::string changed[] = {fields[0], fields[1], fields[2]};
      // Flipping the lowest bit always gives a different byte: '1' becomes '0', 'c' becomes 'b'
      // and '.' becomes '/'.
      changed[f][i] ^= 0x01;
      EXPECT_FALSE(ed25519Verify(key, releaseStatement(changed[0], changed[1], changed[2]), signature))
          << "field " << f << " byte " << i;
    }
  }
  // The unchanged fields must still verify, or the refusals above would prove nothing.
  EXPECT_TRUE(ed25519Verify(key, releaseStatement(fields[0], fields[1], fields[2]), signature));
}

TEST_F(ReleaseCheckTest, KeysAndTheBuildNote) {
  // Four pieces, of which " x " and the empty one are skipped.
  EXPECT_EQ(trustedKeys(" x ,," + key_ + "," + otherKey_).size(), 2u);
  EXPECT_TRUE(trustedKeys("").empty());
  EXPECT_EQ(releaseKeyNote(""), "this build has no release key, so it does not update itself");
  // These eight letters are valid base64 but decode to 6 bytes, so it is the length that rules
  // them out.
  EXPECT_EQ(releaseKeyNote("nonsense"), "this build has no release key, so it does not update itself");
  EXPECT_EQ(releaseKeyNote(key_), "");
  // The architecture is written out here, so this fails for a build whose kArchName is another.
  EXPECT_EQ(thisReleaseAsset(), releaseAssetName(kOSName, "amd64"));
}

}  // namespace
}  // namespace ombrix
