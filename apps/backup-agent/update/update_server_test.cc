// Offers taken all the way against the development server in this process:
// the file really downloaded from it, the trial run and the program folder
// under the tests' control.
#include <gtest/gtest.h>

#include "platform/fs.h"
#include "platform/power.h"
#include "testing/harness.h"
#include "update.h"
#include "util/base64.h"
#include "util/ed25519.h"
#include "util/release.h"
#include "util/sha256.h"

namespace ombrix {
namespace {

const Time kNow{1714557600, 0};

// Runs maybeUpdate with a real client, signature check and download. The trial run is replaced by
// a recorder, and the program is a one-letter file in a temporary folder.
class UpdateServerTest : public ::testing::Test {
 protected:
  UpdateServerTest() {
    system_.version = "1.2.1";
    // The public key that belongs to seed_, with which offer() signs, so that verifyRelease
    // accepts the offers made here.
    system_.releaseKeys = encodeBase64(*ed25519PublicKey(seed_));
    system_.currentExe = [this]() -> Result<std::string> { return exe_; };
    system_.tryRun = [this](const std::string& path, const std::string& version) -> Status {
      // Keeps the content of the side file at the moment of the trial, which shows exactly what
      // would have run.
      trials_.push_back(readFile(path).value_or("(none)") + " as " + version);
      awakeDuringTrial_ = keepAwakeHolders();
      return trialError_ ? Status(fail(*trialError_)) : Status{};
    };
    EXPECT_TRUE(makeDirs(dir_.file("home"), 0700));
    EXPECT_TRUE(writeFile(exe_, "A", 0755));
  }

  // Offers `served` as release 1.2.2, signed for the bytes `signedBytes`.
  AgentUpdate offer(const std::string& served, const std::string& signedBytes) {
    EXPECT_TRUE(writeFile(dir_.file("release"), served, 0644));
    // The digest comes from signedBytes, not from the file served: when the two differ, the
    // signature still holds and it is the digest check after the download that refuses.
    AgentUpdate o{"1.2.2", std::string(kReleaseDownloadPrefix) + system_.asset, shaHex(signedBytes), ""};
    o.Signature = encodeBase64(*ed25519Sign(seed_, releaseStatement(o.Version, system_.asset, o.SHA256)));
    Json json = {{"asset", system_.asset}, {"version", o.Version}, {"sha256", o.SHA256}, {"signature", o.Signature}};
    EXPECT_TRUE(writeFile(dir_.file("offer.json"), json.dump(), 0600));
    server_.admin({"publish-release", "--offer", dir_.file("offer.json"), "--file", dir_.file("release")});
    return o;
  }
  std::string folder() const {
    std::string out;
    for (const char* tag : {"new", "old", "bad"}) out += std::string(tag) + "=" + readFile(sidePath(exe_, tag)).value_or("-") + " ";
    return "exe=" + readFile(exe_).value_or("-") + " " + out;
  }

  TempDir dir_;
  // Points update.json at the temporary folder; it must stay declared after dir_, whose path it
  // needs.
  ScopedEnv home_{"OMBRIX_BACKUP_HOME", dir_.file("home")};
  DevServer server_{dir_.file("server")};
  Client client_{server_.url(), ""};
  std::string seed_ = std::string(32, 's');  // tests sign with fixed keys
  std::string exe_ = dir_.file("ombrix-backup.exe");
  UpdateSystem system_;
  std::vector<std::string> trials_;
  std::optional<std::string> trialError_;
  int awakeDuringTrial_ = -1;
};

TEST_F(UpdateServerTest, AGenuineReleaseIsTriedRecordedAndSwappedIn) {
  EXPECT_TRUE(maybeUpdate(client_, offer("B", "B"), kNow, system_));
  EXPECT_EQ(trials_, std::vector<std::string>{"B as 1.2.2"});
  EXPECT_EQ(folder(), "exe=B new=- old=A bad=- ");
  updateState s = loadUpdateState();
  ASSERT_TRUE(s.Pending);
  EXPECT_EQ(s.Pending->From, "1.2.1");
  EXPECT_EQ(s.Pending->To, "1.2.2");
  EXPECT_EQ(s.Pending->Exe, exe_);
  EXPECT_EQ(s.Pending->At, kNow);
  EXPECT_EQ(s.Pending->Starts, 0);
  // system_ still says 1.2.1, so the offer counts as newer; it is the pending record that turns it
  // away.
  EXPECT_FALSE(maybeUpdate(client_, offer("B", "B"), kNow, system_)) << "one update at a time";
}

// The download, the trial and the swap hold the system awake; the hold
// ends with the update however it ends.
TEST_F(UpdateServerTest, TheSystemIsKeptAwakeUntilTheUpdateEnds) {
  StopSignal stopped;
  stopped.request();
  struct Case {
    const char* what;
    std::function<void()> arrange;
    int awakeDuringTrial;  // -1: no trial
  } cases[] = {
      {"applied", [] {}, 1},
      {"refused by its trial", [&] { trialError_ = "the new program says \"\""; }, 1},
      {"damaged", [&] { (void)offer("B, changed", "B"); }, -1},
      {"stopped", [&] { client_ = client_.withStop(&stopped); }, -1},
  };
  // The order matters: the stopped client stays in place, so its case comes last. The damaged case
  // publishes other bytes after `o` was made, and the trialError_ left by the case before it is
  // not reached.
  for (const Case& c : cases) {
    // The applied case leaves B in the program's place, so each round starts from A again, and
    // without update.json, whose pending record or wait would turn the next offer away.
    EXPECT_TRUE(writeFile(exe_, "A", 0755));
    (void)removeFile(updateStatePath());
    AgentUpdate o = offer("B", "B");
    c.arrange();
    // A case that ends before the trial would otherwise show the value of the case before it.
    awakeDuringTrial_ = -1;
    (void)maybeUpdate(client_, o, kNow, system_);
    EXPECT_EQ(awakeDuringTrial_, c.awakeDuringTrial) << c.what;
    EXPECT_EQ(keepAwakeHolders(), 0) << c.what;
    (void)removeFile(sidePath(exe_, "old"));
  }
}

TEST_F(UpdateServerTest, NothingRunsUnlessItsDigestIsTheSignedOne) {
  EXPECT_FALSE(maybeUpdate(client_, offer("B, changed", "B"), kNow, system_));
  // Empty because applyUpdate compares the digests before it calls tryRun.
  EXPECT_TRUE(trials_.empty());
  EXPECT_EQ(folder(), "exe=A new=- old=- bad=- ");
  updateState s = loadUpdateState();
  EXPECT_FALSE(s.Pending);
  EXPECT_EQ(s.LastError, "the download is damaged or was changed (SHA-256 " + shaHex("B, changed") + ", expected " +
                             shaHex("B") + ")");
}

TEST_F(UpdateServerTest, FailuresAfterTheDownloadLeaveNoSideFile) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::string error;
  } cases[] = {
      {"trial run", [&] { trialError_ = "the new program says \"\", expected version 1.2.2"; },
       "the new program says \"\", expected version 1.2.2"},
      {"swap", [&] {
         trialError_.reset();
         system_.files.rename = [](const std::string&, const std::string&) -> Status { return fail("locked"); };
       },
       "cannot replace " + exe_ + ": locked"},
      {"withdrawn", [&] { server_.admin({"withdraw-release"}); }, "download: download said 404"},
  };
  // The withdrawn release still has a valid offer, but the server answers 404, and download makes
  // the side file only for a 200. The rename replaced in the swap case stays replaced, but is not
  // reached then.
  for (const Case& c : cases) {
    AgentUpdate o = offer("B", "B");
    c.arrange();
    // Clears the failure of the case before, which set NextTry to 30 minutes after kNow and would
    // make maybeUpdate return without trying.
    saveUpdateState({});
    EXPECT_FALSE(maybeUpdate(client_, o, kNow, system_)) << c.what;
    EXPECT_EQ(folder(), "exe=A new=- old=- bad=- ") << c.what;
    updateState s = loadUpdateState();
    EXPECT_FALSE(s.Pending) << c.what;
    EXPECT_EQ(s.LastError, c.error) << c.what;
  }
}

}  // namespace
}  // namespace ombrix
