#include "util/release.h"

#include <gtest/gtest.h>

#include "util/ed25519.h"

namespace ombrix {
namespace {

std::string fromHex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return out;
}

TEST(ReleaseTest, VersionTexts) {
  using V = std::array<int64_t, 3>;
  EXPECT_EQ(parseVersion("1.2.3"), (V{1, 2, 3}));
  EXPECT_EQ(parseVersion("01.002.000003"), (V{1, 2, 3}));
  EXPECT_EQ(parseVersion("9999.9999.999999"), (V{9999, 9999, 999999}));
  for (const char* bad : {"1.2", "1.2.3.4", "12345.0.0", "1.2.1234567", "v1.2.3", " 1.2.3", "1.2.3 ", "1.2.3\n", "",
                          "1..3", "1.2.", "1.2.-3", "1.2.3a", "\xd9\xa1.2.3"}) {
    EXPECT_FALSE(parseVersion(bad)) << bad;
  }
}

TEST(ReleaseTest, NewerComparesNumbers) {
  struct Case {
    const char *a, *b;
    bool newer;
  };
  for (Case c : {Case{"1.10.0", "1.9.9", true}, {"1.2.1", "1.2.1", false}, {"1.2.0", "1.2.1", false},
                 {"2.0.0", "2.0", false}, {"2.0", "1.0.0", false}, {"1.2.10", "1.2.9", true}, {"2.0.0", "1.99.99", true},
                 {"1.3.0", "1.2.99", true}, {"01.2.2", "1.2.1", true}}) {
    EXPECT_EQ(newerVersion(c.a, c.b), c.newer) << c.a << " against " << c.b;
  }
}

TEST(ReleaseTest, StatementAndAssetNames) {
  std::string sha(64, 'a');
  std::string s = releaseStatement("1.2.10", "ombrix-backup-windows-amd64.exe", sha);
  EXPECT_EQ(s, "ombrix-backup-update v1\n1.2.10\nombrix-backup-windows-amd64.exe\n" + sha + "\n");
  EXPECT_EQ(s.size(), 128u);
  EXPECT_EQ(releaseAssetName("windows", "amd64"), "ombrix-backup-windows-amd64.exe");
  EXPECT_EQ(releaseAssetName("linux", "amd64"), "ombrix-backup-linux-amd64");
}

// RFC 8032, section 7.1, tests 1 and 2.
TEST(Ed25519Test, StandardVectors) {
  struct Vector {
    const char *seed, *publicKey, *message, *signature;
  };
  for (Vector v : {Vector{"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
                          "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
                          "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
                          "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
                   Vector{"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
                          "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
                          "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
                          "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"}}) {
    std::string seed = fromHex(v.seed), publicKey = fromHex(v.publicKey), message = fromHex(v.message);
    std::string signature = fromHex(v.signature);
    EXPECT_EQ(ed25519PublicKey(seed), publicKey);
    EXPECT_EQ(ed25519Sign(seed, message), signature);
    EXPECT_TRUE(ed25519Verify(publicKey, message, signature));
    std::string changed = signature;
    changed[0] ^= 1;
    EXPECT_FALSE(ed25519Verify(publicKey, message, changed));
    EXPECT_FALSE(ed25519Verify(publicKey, message + "x", signature));
    EXPECT_FALSE(ed25519Verify(publicKey, message, signature.substr(0, 63)));
  }
}

TEST(Ed25519Test, KeysSignAndVerify) {
  std::string seed(32, 's'), other(32, 'o');
  auto publicKey = ed25519PublicKey(seed);
  auto signature = ed25519Sign(seed, "statement");
  ASSERT_TRUE(publicKey && signature);
  EXPECT_TRUE(ed25519Verify(*publicKey, "statement", *signature));
  EXPECT_FALSE(ed25519Verify(*ed25519PublicKey(other), "statement", *signature));
  EXPECT_FALSE(ed25519Sign("short", "statement"));
}

}  // namespace
}  // namespace ombrix
