#include "config.h"

#include "access.h"

#include <gtest/gtest.h>

#include "platform/env.h"
#include "platform/fs.h"
#include "testing/temp_dir.h"

namespace ombrix {
namespace {

class ConfigTest : public ::testing::Test {
 protected:
  TempDir dir_;
  ScopedEnv home_{"OMBRIX_BACKUP_HOME", dir_.path()};
};

TEST_F(ConfigTest, FileFormIsExact) {
  Config c{"https://s.example", "d1", "Ann's \"PC\"", "tok", false};
  EXPECT_EQ(encodeConfig(c),
            "{\n  \"server\": \"https://s.example\",\n  \"device_id\": \"d1\",\n  \"name\": \"Ann's \\\"PC\\\"\",\n"
            "  \"token\": \"tok\"\n}");
  c.NoWebRestore = true;
  EXPECT_TRUE(encodeConfig(c).ends_with("\"token\": \"tok\",\n  \"no_web_restore\": true\n}"));
}

TEST_F(ConfigTest, SaveAndLoadRoundTrip) {
  Config c{"https://s.example", "d1", "pc", "tok", true};
  ASSERT_TRUE(saveConfig(c));
  EXPECT_EQ(configPath(), joinPath(dir_.path(), "config.json"));
  EXPECT_FALSE(pathExists(configPath() + ".tmp"));
  auto back = loadConfig();
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->Server, c.Server);
  EXPECT_EQ(back->Name, c.Name);
  EXPECT_EQ(back->Token, c.Token);
  EXPECT_TRUE(back->NoWebRestore);
}

// The jobs this machine last heard of belong to its setup: a change of a
// setting keeps them, a setup with another server or as another machine
// starts without them.
TEST_F(ConfigTest, TheJobsLastHeardOfGoWithTheSetup) {
  AgentConfig heard;
  heard.JobsText = R"([{"id":"job_1","name":"Docs","paths":["/d"]}])";
  Config first{"https://s.example", "d1", "pc", "tok", false};
  struct Case {
    std::string what;
    Config next;
    bool kept;
  } cases[] = {
      {"web restores turned off", {"https://s.example", "d1", "pc", "tok", true}, true},
      {"a new token", {"https://s.example", "d1", "pc", "tok2", false}, true},
      {"another machine", {"https://s.example", "d2", "pc", "tok", false}, false},
      {"another server", {"https://t.example", "d1", "pc", "tok", false}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(saveConfig(first));
    saveKnownJobs(heard);
    ASSERT_TRUE(loadKnownJobs());
    ASSERT_TRUE(saveConfig(c.next));
    auto known = loadKnownJobs();
    EXPECT_EQ(known.has_value(), c.kept);
    if (known) EXPECT_EQ(known->jobs.at(0).Name, "Docs");
  }
}

TEST_F(ConfigTest, LoadMessages) {
  auto missing = loadConfig();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "this machine is not set up yet: run `ombrix-backup enroll --code <code>` with the setup code from the "
            "Backups page");
  struct Case {
    std::string content, message;
  } cases[] = {
      {"{}", configPath() + " is incomplete; set this machine up again"},
      {R"({"server":"https://s"})", configPath() + " is incomplete; set this machine up again"},
      {"not json", configPath() + " is damaged: "},
      {R"({"server":1})", configPath() + " is damaged: "},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(writeFile(configPath(), c.content, 0600));
    auto r = loadConfig();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with(c.message)) << r.error().message();
    if (c.message.ends_with(": ")) {
      EXPECT_NE(r.error().cause(), nullptr);
      EXPECT_GT(r.error().message().size(), c.message.size());
    }
  }
}

TEST_F(ConfigTest, OnlyAMissingFileIsNotSetUp) {
  ASSERT_TRUE(writeFile(dir_.file("plain"), "x", 0600));
  ScopedEnv fileHome("OMBRIX_BACKUP_HOME", dir_.file("plain"));
  auto r = loadConfig();
  ASSERT_FALSE(r);
  if (std::string(kOSName) != "windows") {  // Windows calls a path through a file "not found"
    EXPECT_EQ(r.error().message(), "open " + configPath() + ": not a directory");
  }
  ASSERT_TRUE(writeFile(dir_.file("config.json"), std::string(200000, '[') + std::string(200000, ']'), 0600));
  ScopedEnv home("OMBRIX_BACKUP_HOME", dir_.path());
  auto deep = loadConfig();
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message(), configPath() + " is damaged: json: nesting deeper than 256 levels");
}

TEST_F(ConfigTest, HomeFolderChoice) {
  EXPECT_EQ(homeDir(), dir_.path());
  EXPECT_TRUE(needAdmin());   // a home folder of one's own choosing is neither tested
  EXPECT_TRUE(secureHome());  // nor locked down
  {
    // One clean, absolute form however the setting is written.
    ScopedEnv trailing("OMBRIX_BACKUP_HOME", dir_.path() + kPathSeparator + "." + kPathSeparator);
    EXPECT_EQ(homeDir(), dir_.path());
  }
  ScopedEnv empty("OMBRIX_BACKUP_HOME", "");
  EXPECT_FALSE(homeFromEnvironment());
  EXPECT_NE(homeDir(), "");
  EXPECT_NE(homeDir(), dir_.path());
  if (std::string(kOSName) == "windows") {
    // The known folder, whatever the variable says: a service may be given
    // another ProgramData than the shell that enrolled the machine.
    EXPECT_EQ(homeDir(), "C:\\ProgramData\\Ombrix Backup");
    ScopedEnv unset("ProgramData", std::nullopt);
    EXPECT_EQ(homeDir(), "C:\\ProgramData\\Ombrix Backup");
    ScopedEnv other("ProgramData", "C:\\users\\Public");
    EXPECT_EQ(homeDir(), "C:\\ProgramData\\Ombrix Backup");
  }
}

TEST_F(ConfigTest, FailedWriteKeepsTheOldFile) {
  std::string path = dir_.file("state.json");
  ASSERT_TRUE(writeFileAtomic(path, "old", 0600));
  ASSERT_TRUE(makeDirs(path + ".tmp", 0700));  // the temporary name cannot be written
  EXPECT_FALSE(writeFileAtomic(path, "new", 0600));
  EXPECT_EQ(readFile(path).value(), "old");

  std::string folder = dir_.file("occupied");  // a rename onto a non-empty folder fails
  ASSERT_TRUE(makeDirs(joinPath(folder, "inner"), 0700));
  EXPECT_FALSE(writeFileAtomic(folder, "new", 0600));
  EXPECT_TRUE(pathExists(joinPath(folder, "inner")));
}

}  // namespace
}  // namespace ombrix
