// The release tool with keys made for each test run; OpenSSL, an
// implementation of its own, reads and writes the same key files.
#include "release_tool.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <sstream>

#include "platform/fs.h"
#include "release.h"
#include "testing/temp_dir.h"
#include "util/base64.h"
#include "util/json.h"
#include "util/sha256.h"

namespace release {
namespace {

using ombrix::TempDir;

// What a shell command printed.
std::string shell(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  pclose(p);
  return out;
}

// The public key OpenSSL derives from a private key file, in base64.
std::string opensslPublicKey(const std::string& keyPath) {
  return shell("openssl pkey -in '" + keyPath + "' -pubout -outform DER | tail -c 32 | openssl base64 -A");
}

ombrix::AgentUpdate offerFrom(const std::string& json) {
  auto j = ombrix::parseJson(json);
  EXPECT_TRUE(j) << json;
  ombrix::AgentUpdate offer;
  if (!j) return offer;
  offer.Version = j->value("version", "");
  offer.URL = j->value("url", "");
  offer.SHA256 = j->value("sha256", "");
  offer.Signature = j->value("signature", "");
  return offer;
}

class ReleaseToolTest : public ::testing::Test {
 protected:
  std::string signed_(const std::string& key, const std::string& asset) {
    std::ostringstream out;
    Status s = sign(key, "1.2.2", asset, file_, out);
    EXPECT_TRUE(s) << s.error().message();
    return out.str();
  }

  TempDir dir_;
  std::string key_ = dir_.file("release.key");
  std::string file_ = dir_.file("ombrix-backup.exe");
  bool written_ = ombrix::writeFile(file_, "the program", 0644).has_value();
};

TEST_F(ReleaseToolTest, KeygenWritesAPrivateKeyOpenSslReadsAndPrintsItsPublicKey) {
  std::ostringstream out;
  ASSERT_TRUE(keygen(key_, out));
  std::string publicKey = out.str();
  ASSERT_TRUE(publicKey.ends_with("=\n")) << publicKey;
  publicKey.pop_back();
  EXPECT_EQ(publicKey.size(), 44u);
  EXPECT_EQ(opensslPublicKey(key_), publicKey);
  struct stat st {};
  ASSERT_EQ(stat(key_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string pem = ombrix::readFile(key_).value_or("");
  EXPECT_TRUE(pem.starts_with("-----BEGIN PRIVATE KEY-----\n")) << pem;

  std::ostringstream again;
  EXPECT_FALSE(keygen(key_, again)) << "an existing key is never replaced";
  EXPECT_EQ(ombrix::readFile(key_).value_or(""), pem);

  std::ostringstream other;
  ASSERT_TRUE(keygen(dir_.file("other.key"), other));
  EXPECT_NE(other.str(), out.str()) << "every key is new";
}

TEST_F(ReleaseToolTest, SignedOffersPassTheAgentsCheck) {
  std::ostringstream out;
  ASSERT_TRUE(keygen(key_, out));
  std::string publicKey = out.str();
  for (std::string asset : {"ombrix-backup-windows-amd64.exe", "ombrix-backup-linux-amd64"}) {
    std::string json = signed_(key_, asset);
    auto j = ombrix::parseJson(json);
    ASSERT_TRUE(j);
    EXPECT_EQ((*j)["asset"], asset);
    EXPECT_EQ((*j)["url"], "/backup/download/" + asset);
    EXPECT_EQ((*j)["sha256"], ombrix::shaHex("the program"));
    Status s = ombrix::verifyRelease(offerFrom(json), asset, publicKey);
    EXPECT_TRUE(s) << s.error().message();
    EXPECT_FALSE(ombrix::verifyRelease(offerFrom(json), asset, ombrix::encodeBase64(std::string(32, 'k'))));
  }
}

TEST_F(ReleaseToolTest, KeysFromOpenSslAndRawSeedsSignAlike) {
  std::string opensslKey = dir_.file("openssl.pem"), seedFile = dir_.file("seed.bin");
  shell("openssl genpkey -algorithm ed25519 -out '" + opensslKey + "' 2>/dev/null");
  auto seed = readPrivateKey(opensslKey);
  ASSERT_TRUE(seed) << seed.error().message();
  ASSERT_TRUE(ombrix::writeFile(seedFile, *seed, 0600));
  std::string asset = "ombrix-backup-linux-amd64";
  std::string fromPem = signed_(opensslKey, asset), fromSeed = signed_(seedFile, asset);
  EXPECT_EQ(fromPem, fromSeed) << "Ed25519 signatures are deterministic";
  EXPECT_TRUE(ombrix::verifyRelease(offerFrom(fromPem), asset, opensslPublicKey(opensslKey)));
  EXPECT_EQ(privateKeyPem(*seed), ombrix::readFile(opensslKey).value_or(""));
}

TEST_F(ReleaseToolTest, RefusesBadInput) {
  std::ostringstream out;
  ASSERT_TRUE(keygen(key_, out));
  std::string notAKey = dir_.file("not-a-key");
  ASSERT_TRUE(ombrix::writeFile(notAKey, "hello", 0600));
  struct Case {
    std::string key, version, asset, file, message;
  } cases[] = {
      {key_, "1.2", "a", file_, "bad version \"1.2\""},
      {key_, "1.2.2", "a/b", file_, "bad asset name \"a/b\""},
      {notAKey, "1.2.2", "a", file_, notAKey + ": not a PKCS#8 PEM private key nor a 32-byte seed"},
      {key_, "1.2.2", "a", dir_.file("missing"), "reading " + dir_.file("missing") + ": "},
  };
  for (const Case& c : cases) {
    std::ostringstream o;
    Status s = sign(c.key, c.version, c.asset, c.file, o);
    ASSERT_FALSE(s) << c.message;
    EXPECT_TRUE(s.error().message().starts_with(c.message)) << s.error().message();
    EXPECT_EQ(o.str(), "");
  }
}

}  // namespace
}  // namespace release
