// Restores requested on the website, carried out by the real client against
// a development server in this process, into real folders (Linux, where
// links can be planted).
#include <gtest/gtest.h>

#include <filesystem>

#include <sys/stat.h>
#include <fstream>

#include "config.h"
#include "log.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/power.h"
#include "testing/events.h"
#include "testing/harness.h"
#include "util/sha256.h"
#include "util/text.h"
#include "webrestore.h"

namespace ombrix {
namespace {

namespace fs = std::filesystem;

std::string read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write(const std::string& path, const std::string& content) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

class WebRestoreServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    oldSink_ = setLogSink([this](std::string_view line) {
      log += line.substr(20);
      if (onLog) onLog(line.substr(20));
    });
    Client anonymous(server.url(), "");
    auto enrolled = anonymous.enroll(server.admin({"create-code"}), "pc", "linux");
    ASSERT_TRUE(enrolled) << enrolled.error().message();
    config = Config{server.url(), enrolled->DeviceID, enrolled->Name, enrolled->Token, false};
    ASSERT_TRUE(saveConfig(config));
    client = std::make_unique<Client>(config.Server, config.Token);
    job = server.admin({"add-job", "--machine", config.DeviceID, "--name", "Docs", "--path", src()});
  }
  void TearDown() override { setLogSink(oldSink_); }

  std::string src(const std::string& rel = "") const { return rel.empty() ? dir.file("src") : dir.file("src/" + rel); }

  // A finished snapshot of src/ with a.txt, sub/b.txt and a link.
  std::string backupOfSource() {
    std::string a = chunk("alpha"), b = chunk("bravo!");
    std::string text = "{\"agent\":\"1.2.1\",\"v\":1}\n" + line(src(), "d", 0, "") + line(src("a.txt"), "f", 5, a) +
                       line(src("sub"), "d", 0, "") + line(src("sub/b.txt"), "f", 6, b) +
                       "{\"p\":\"" + src("link") + "\",\"t\":\"l\",\"m\":1,\"target\":\"a.txt\"}\n";
    return server.store().importSnapshot(job, {text}).value();
  }
  std::string chunk(const std::string& content) {
    std::string name = shaHex(content);
    EXPECT_TRUE(server.store().chunks().put(name, content, "raw"));
    return name;
  }
  static std::string line(const std::string& p, const char* type, int size, const std::string& chunk) {
    std::string out = "{\"p\":\"" + p + "\",\"t\":\"" + type + "\",\"m\":1000000000";
    if (*type == 'f') out += ",\"s\":" + std::to_string(size) + ",\"c\":[\"" + chunk + "\"]";
    return out + "}\n";
  }

  // Offers a restore, lets the agent carry it out, and gives back the
  // report the server holds.
  Json webRestore(const std::string& snapshot, const std::vector<std::string>& paths, const char* to = nullptr,
                  bool overwrite = false) {
    std::vector<std::string> args = {"request-restore", "--machine", config.DeviceID, "--snapshot", snapshot};
    for (const std::string& p : paths) args.insert(args.end(), {"--path", p});
    if (to) args.insert(args.end(), {"--to", to});
    if (overwrite) args.push_back("--overwrite");
    std::string id = server.admin(args);
    runOffered();
    Json restores = server.store().restores().value();
    for (const Json& r : restores) {
      if (r["id"] == id) return r["report"];
    }
    return Json();
  }
  void runOffered() {
    auto offered = client->config();
    ASSERT_TRUE(offered) << offered.error().message();
    for (const WebRestore& offer : offered->Restores) runWebRestore(*client, offer);
  }

  TempDir dir;
  ScopedEnv home{"OMBRIX_BACKUP_HOME", dir.file("home")};
  DevServer server{dir.file("server")};
  Config config;
  std::unique_ptr<Client> client;
  std::string job, log;
  std::function<void(std::string_view)> onLog;

 private:
  LogSink oldSink_;
};

TEST_F(WebRestoreServerTest, BackToTheOriginalPlacesAndIntoAChosenFolder) {
  std::string snap = backupOfSource();
  write(src("a.txt"), "changed");
  Json report = webRestore(snap, {src()});
  EXPECT_EQ(report, Json::parse(R"({"ok":true,"files":1,"bytes":6,"skipped":2,"failed":0,"errors":[],
      "message":"2 item(s) already existed and were left as they were."})"));
  EXPECT_EQ(read(src("a.txt")), "changed");
  EXPECT_EQ(read(src("sub/b.txt")), "bravo!");
  EXPECT_EQ(statPath(src("sub"))->mtime.sec, 1000000000);
  EXPECT_FALSE(fs::exists(src("link")));
  EXPECT_NE(log.find("restoring 1 item(s) to where the files were\n"), std::string::npos) << log;
  EXPECT_NE(log.find("restore finished: 1 files, 2 skipped, 0 failed\n"), std::string::npos) << log;

  report = webRestore(snap, {src("a.txt")}, nullptr, true);
  EXPECT_EQ(report["files"], 1);
  EXPECT_FALSE(report.contains("message"));
  EXPECT_EQ(read(src("a.txt")), "alpha");

  report = webRestore(snap, {src("sub")}, dir.file("chosen").c_str());
  EXPECT_EQ(report["files"], 1);
  EXPECT_EQ(read(dir.file("chosen/sub/b.txt")), "bravo!");
  EXPECT_FALSE(fs::exists(dir.file("chosen/src")));
}

// A link planted where a restore goes, by someone who can write there but
// not outside: nothing is ever written through it.
TEST_F(WebRestoreServerTest, PlantedLinksAreNeverPassedThrough) {
  std::string snap = backupOfSource();
  std::string outside = dir.file("outside");
  struct Case {
    const char* what;
    std::string plantAt;   // replaced by a link into `outside`
    const char* to;        // nullptr: the original places
    std::string refused;   // the folder named in the refusal, "" when the file's link is replaced
  } cases[] = {
      {"folder link at the original place", src("sub"), nullptr, src("sub")},
      {"file link at the original place", src("a.txt"), nullptr, ""},
      {"folder link in the chosen folder", dir.file("chosen/src/sub"), "chosen", dir.file("chosen/src/sub")},
      {"file link in the chosen folder", dir.file("chosen/src/a.txt"), "chosen", ""},
  };
  for (const Case& c : cases) {
    fs::remove_all(src());
    fs::remove_all(dir.file("chosen"));
    fs::remove_all(outside);
    write(outside + "/a.txt", "victim");
    write(outside + "/b.txt", "victim");
    fs::create_directories(fs::path(c.plantAt).parent_path());
    fs::create_symlink(c.refused.empty() ? outside + "/a.txt" : outside, c.plantAt);

    std::string target = c.to ? dir.file(c.to) : "";
    Json report = webRestore(snap, {src()}, c.to ? target.c_str() : nullptr, true);
    EXPECT_EQ(read(outside + "/a.txt"), "victim") << c.what;
    EXPECT_EQ(read(outside + "/b.txt"), "victim") << c.what;
    EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 2) << c.what;
    if (c.refused.empty()) {
      EXPECT_FALSE(fs::is_symlink(c.plantAt)) << c.what;
      EXPECT_EQ(read(c.plantAt), "alpha") << c.what;
      EXPECT_EQ(report["failed"], 0) << c.what;
    } else {
      EXPECT_EQ(report["failed"], 2) << c.what;  // the folder and the file inside it
      EXPECT_EQ(report["errors"][0], c.refused + ": refusing to restore through \"" + c.refused +
                                         "\", which is not a folder")
          << c.what;
    }
  }
}

// A job's path that is a link, or lies below one, was backed up through
// it, and is put back through it, where no one else could have put the
// link there; in a folder that others can write, the link is refused as
// any other on the way (links below the job's path: above).
TEST_F(WebRestoreServerTest, BackInPlaceThroughTheLinksToAJobPath) {
  fs::permissions(dir.path(), fs::perms::owner_all, fs::perm_options::replace);
  std::string a = chunk("alpha");
  struct Case {
    const char* what;
    std::string jobPath, link, written;
    fs::perms linkFolder;  // of the folder that holds the link
    bool refused;
  } cases[] = {
      {"a link at the job path", dir.file("f/link"), dir.file("f/link"), dir.file("real/a.txt"), fs::perms::owner_all,
       false},
      {"a link above it", dir.file("f/up/docs"), dir.file("f/up"), dir.file("real/docs/a.txt"), fs::perms::owner_all,
       false},
      {"a link others could have put there", dir.file("f/link"), dir.file("f/link"), dir.file("real/a.txt"),
       fs::perms::all, true},
  };
  for (const Case& c : cases) {
    fs::remove_all(dir.file("f"));
    fs::remove_all(dir.file("real"));
    fs::create_directories(dir.file("real"));
    fs::create_directories(dir.file("f"));
    fs::create_symlink(dir.file("real"), c.link);
    fs::permissions(dir.file("f"), c.linkFolder, fs::perm_options::replace);
    std::string snap = server.store()
                           .importSnapshot(job, {"{\"agent\":\"1.2.1\",\"v\":1}\n" + line(c.jobPath, "d", 0, "") +
                                                 line(c.jobPath + "/a.txt", "f", 5, a)})
                           .value();
    Json report = webRestore(snap, {c.jobPath});
    EXPECT_TRUE(fs::is_symlink(c.link)) << c.what;
    if (c.refused) {
      EXPECT_EQ(report["failed"], 2) << c.what << report;
      EXPECT_EQ(report["errors"][0], c.jobPath + ": refusing to restore through \"" + c.link +
                                         "\", which is not a folder")
          << c.what;
      EXPECT_FALSE(fs::exists(c.written)) << c.what;
    } else {
      EXPECT_EQ(report["files"], 1) << c.what << report;
      EXPECT_EQ(report["failed"], 0) << c.what << report;
      EXPECT_EQ(read(c.written), "alpha") << c.what;
    }
  }
  fs::permissions(dir.file("f"), fs::perms::owner_all, fs::perm_options::replace);
}

// A chosen folder typed with surplus separators is the same folder: every
// item lands under the selected item's own name inside it, never beside it.
TEST_F(WebRestoreServerTest, AChosenFolderWithSurplusSeparatorsIsNeverLeft) {
  std::string snap = backupOfSource();
  fs::create_directories(dir.file("chosen"));
  Json report = webRestore(snap, {src()}, (dir.file("chosen") + "//").c_str());
  EXPECT_EQ(read(dir.file("chosen/src/a.txt")), "alpha") << report;
  EXPECT_EQ(read(dir.file("chosen/src/sub/b.txt")), "bravo!") << report;

  // An item whose name ends in "..": cut short, that name must not lead
  // to the folder above the chosen one.
  std::string a = chunk("alpha");
  std::string hostile = server.store()
                            .importSnapshot(job, {"{\"agent\":\"1.2.1\",\"v\":1}\n" + line("/data/x..", "d", 0, "") +
                                                  line("/data/x../f", "f", 5, a)})
                            .value();
  fs::create_directories(dir.file("chosen2"));
  report = webRestore(hostile, {"/data/x.."}, (dir.file("chosen2") + "//").c_str());
  EXPECT_FALSE(fs::exists(dir.file("f"))) << report;
  EXPECT_NE(statPath(dir.path())->mtime.sec, 1000000000);  // the folder entry's time
  EXPECT_EQ(read(dir.file("chosen2/x../f")), "alpha") << report;
}

// A selected path under which the backup holds nothing is refused as a
// whole, as on the command line: nothing is written, and the report says
// which path it was.
TEST_F(WebRestoreServerTest, APathThatSelectsNothingIsRefused) {
  std::string snap = backupOfSource();
  struct Case {
    const char* what;
    std::vector<std::string> paths;
    std::string named;  // in the message
  } cases[] = {
      {"a typo", {src("typo")}, src("typo")},
      {"a path written another way", {src() + "/../src"}, src() + "/../src"},
      {"one of two", {src("a.txt"), "/elsewhere"}, "/elsewhere"},
      {"a name that needs quoting", {src("new\nline")}, quote(src("new\nline"))},
  };
  for (const Case& c : cases) {
    log.clear();
    Json report = webRestore(snap, c.paths, dir.file("chosen").c_str());
    Json want = {{"ok", false}, {"files", 0},           {"bytes", 0},
                 {"skipped", 0}, {"failed", 0},         {"errors", Json::array()},
                 {"message", "Nothing in this backup is at " + c.named + "."}};
    EXPECT_EQ(report, want) << c.what;
    EXPECT_FALSE(fs::exists(dir.file("chosen"))) << c.what;
    EXPECT_NE(log.find("restore failed: Nothing in this backup is at " + c.named + ". (0 files, 0 skipped, 0 failed)\n"),
              std::string::npos)
        << c.what << "\n" << log;
  }
}

TEST_F(WebRestoreServerTest, RelativeTargetsCollisionsAndTheRootFolder) {
  std::string snap = backupOfSource();
  Json report = webRestore(snap, {src()}, "relative/folder");
  EXPECT_EQ(report["ok"], false);
  EXPECT_EQ(report["message"], "Cannot restore into \"relative/folder\": not a full path.");
  EXPECT_FALSE(fs::exists("relative"));

  // Two selected items of the same name land on one place: the second fails.
  std::string a = chunk("alpha"), b = chunk("bravo!");
  std::string twins = server.store()
                          .importSnapshot(job, {"{\"agent\":\"1.2.1\",\"v\":1}\n" + line("/x/data/f", "f", 5, a) +
                                                line("/y/data/f", "f", 6, b)})
                          .value();
  report = webRestore(twins, {"/x/data", "/y/data"}, dir.file("c").c_str(), true);
  EXPECT_EQ(report["files"], 1);
  EXPECT_EQ(report["failed"], 1);
  EXPECT_EQ(report["errors"][0], dir.file("c/data/f") + ": \"/y/data/f\" lands on the same place as \"/x/data/f\"");
  EXPECT_EQ(read(dir.file("c/data/f")), "alpha");

  // A later file whose place an earlier file needs as its folder fails,
  // decided before anything is written (as the command line and verify
  // decide it).
  std::string nested = server.store()
                           .importSnapshot(job, {"{\"agent\":\"1.2.1\",\"v\":1}\n" + line("/n/d/f", "f", 5, a) +
                                                 line("/n/d", "f", 6, b)})
                           .value();
  report = webRestore(nested, {"/n"}, dir.file("n").c_str());
  EXPECT_EQ(report["files"], 1) << report;
  EXPECT_EQ(report["skipped"], 0) << report;
  EXPECT_EQ(report["failed"], 1) << report;
  EXPECT_EQ(report["errors"][0], dir.file("n/n/d") + ": \"/n/d\" lands on the same place as the folder of \"/n/d/f\"");
  EXPECT_EQ(read(dir.file("n/n/d/f")), "alpha");

  // The root folder of a whole-drive backup is no failure.
  std::string whole = server.store()
                          .importSnapshot(job, {"{\"agent\":\"1.2.1\",\"v\":1}\n" + line("/", "d", 0, "") +
                                                line(dir.file("w.txt"), "f", 5, a)})
                          .value();
  report = webRestore(whole, {"/"});
  EXPECT_EQ(report["failed"], 0) << report;
  EXPECT_EQ(read(dir.file("w.txt")), "alpha");

  // Into a chosen folder, the root is that folder and every item lands
  // under its whole path, as a restore into a folder puts it.
  report = webRestore(whole, {"/"}, dir.file("whole").c_str());
  EXPECT_EQ(report["files"], 1) << report;
  EXPECT_EQ(report["failed"], 0) << report;
  EXPECT_EQ(read(dir.file("whole") + dir.file("w.txt")), "alpha");
}

// A file deeper than the system takes a path in one piece (PATH_MAX) is
// looked for through the folders above it, as it is written: found, it is
// left as it is.
// Folders get their backed-up modes as on the command line: one the restore
// makes, or any with --overwrite; one that was there keeps its own.
TEST_F(WebRestoreServerTest, FolderModesAreRestoredAsOnTheCommandLine) {
  if (std::string(kOSName) == "windows") GTEST_SKIP() << "Windows keeps no mode bits on folders";
  std::string a = chunk("alpha");
  auto folder = [](const std::string& p, int mode) {
    return "{\"p\":\"" + p + "\",\"t\":\"d\",\"m\":1000000000,\"mode\":" + std::to_string(mode) + "}\n";
  };
  std::string snap = server.store()
                         .importSnapshot(job, {"{\"agent\":\"1.2.1\",\"v\":1}\n" + folder("/m", 0755) +
                                                   folder("/m/private", 0700) + line("/m/private/f", "f", 5, a) +
                                                   folder("/m/kept", 0700)})
                         .value();
  fs::create_directories(dir.file("t/m/kept"));
  fs::permissions(dir.file("t/m/kept"), fs::perms::owner_all | fs::perms::group_all | fs::perms::others_all);
  Json report = webRestore(snap, {"/m"}, dir.file("t").c_str());
  EXPECT_EQ(report["failed"], 0) << report;
  auto mode = [](const std::string& path) { return static_cast<int>(fs::status(path).permissions()) & 0777; };
  EXPECT_EQ(mode(dir.file("t/m/private")), 0700);
  EXPECT_EQ(mode(dir.file("t/m/kept")), 0777);
  webRestore(snap, {"/m"}, dir.file("t").c_str(), true);
  EXPECT_EQ(mode(dir.file("t/m/kept")), 0700);
}

// A backup of another system gets the modes of a plain create here, as on
// the command line.
TEST_F(WebRestoreServerTest, ABackupOfAnotherSystemGetsThisSystemsModes) {
  if (std::string(kOSName) == "windows") GTEST_SKIP() << "Windows keeps only the read-only attribute";
  mode_t umaskBefore = umask(027);
  std::string a = chunk("alpha");
  std::string snap =
      server.store()
          .importSnapshot(job, {"{\"agent\":\"1.2.1\",\"os\":\"windows\",\"v\":1}\n"
                                "{\"p\":\"C:/w\",\"t\":\"d\",\"m\":1000000000,\"mode\":511}\n"
                                "{\"p\":\"C:/w/f\",\"t\":\"f\",\"s\":5,\"m\":1000000000,\"mode\":438,\"c\":[\"" +
                                a + "\"]}\n"})
          .value();
  Json report = webRestore(snap, {"C:/w"}, dir.file("t").c_str());
  umask(umaskBefore);
  EXPECT_EQ(report["files"], 1) << report;
  auto mode = [](const std::string& path) { return static_cast<int>(fs::status(path).permissions()) & 0777; };
  EXPECT_EQ(mode(dir.file("t/w")), 0750);
  EXPECT_EQ(mode(dir.file("t/w/f")), 0640);
}

TEST_F(WebRestoreServerTest, ATakenPlaceBeyondThePathLimitIsLeftAlone) {
  std::vector<std::string> names;
  for (char c = 'a'; c < 'a' + 20; ++c) names.push_back(std::string(202, 'n') + c);
  names.push_back("f.txt");
  std::string deep = src();
  for (const std::string& name : names) deep += "/" + name;
  fs::create_directories(src());
  writeDeep(src(), names, "the user's own");
  std::string snap =
      server.store().importSnapshot(job, {"{\"agent\":\"1.2.1\",\"v\":1}\n" + line(deep, "f", 5, chunk("alpha"))}).value();
  Json report = webRestore(snap, {src()});
  EXPECT_EQ(report["skipped"], 1) << report;
  EXPECT_EQ(report["files"], 0) << report;
  EXPECT_EQ(readDeep(src(), names), "the user's own");
}

TEST_F(WebRestoreServerTest, FailuresAreCountedAndDecideOK) {
  std::string good = chunk("good");
  auto snapshotWith = [&](int failing, bool withFile) {
    std::string text = "{\"agent\":\"1.2.1\",\"v\":1}\n";
    for (int i = 0; i < failing; ++i) text += line("relative/f" + std::to_string(i), "f", 4, good);
    if (withFile) text += line(dir.file("out/good.txt"), "f", 4, good);
    return server.store().importSnapshot(job, {text}).value();
  };
  struct Case {
    int failing;
    bool withFile;
    bool ok;
    size_t errorLines;
  } cases[] = {{60, false, false, 50}, {1, false, false, 1}, {1, true, true, 1}, {0, true, true, 0}};
  for (const Case& c : cases) {
    fs::remove_all(dir.file("out"));
    RecordedEvents events;
    Json report = webRestore(snapshotWith(c.failing, c.withFile), {""});
    EXPECT_EQ(report["failed"], c.failing);
    EXPECT_EQ(report["ok"], c.ok) << c.failing << " " << c.withFile;
    EXPECT_EQ(report["errors"].size(), c.errorLines);
    if (c.failing) {
      EXPECT_EQ(report["errors"][0], "relative/f0: \"relative/f0\" is not a Linux path");
    }
    // Nothing restored and every item failed: the log says it failed, and the first why.
    std::string failed = "restore failed: relative/f0: \"relative/f0\" is not a Linux path (0 files, 0 skipped, " +
                         std::to_string(c.failing) + " failed)\n";
    EXPECT_EQ(log.find(failed) != std::string::npos, !c.ok) << log;
    log.clear();
    // The event log hears of each failed one, with its counts and its
    // first problems (five at most).
    std::vector<std::string> told = events.all();
    ASSERT_EQ(told.size(), c.ok ? 0u : 1u) << c.failing << " " << c.withFile;
    if (c.ok) continue;
    std::string counts = " failed: 0 files, 0 skipped, " + std::to_string(c.failing) + " failed";
    EXPECT_TRUE(told[0].starts_with("error 20 The restore ")) << told[0];
    EXPECT_NE(told[0].find(" requested on the website" + counts), std::string::npos) << told[0];
    EXPECT_NE(told[0].find("\nrelative/f0: \"relative/f0\" is not a Linux path"), std::string::npos) << told[0];
    EXPECT_EQ(std::count(told[0].begin(), told[0].end(), '\n'), std::min(c.failing, 5)) << told[0];
  }
}

// A restore that the stop ends says so in the log as in its report.
TEST_F(WebRestoreServerTest, AStopIsLoggedAsAnInterruption) {
  std::string snap = backupOfSource();
  struct Case {
    const char* what;
    std::function<void(StopSignal&)> arrange;
  } cases[] = {
      {"before the backup is read",
       [&](StopSignal& stop) {
         onLog = [&stop](std::string_view line) {
           if (line.starts_with("restoring ")) stop.request();
         };
       }},
      {"while a file's chunks are fetched",
       [&](StopSignal& stop) {
         server.admin({"fault", "--method", "GET", "--path", ".*/chunks/" + shaHex("alpha"), "--status", "503"});
         client->wait = [&stop](std::chrono::seconds) { stop.request(); };
       }},
  };
  int n = 0;
  for (const Case& c : cases) {
    StopSignal stop;
    *client = client->withStop(&stop);
    c.arrange(stop);
    log.clear();
    RecordedEvents events;
    Json report = webRestore(snap, {src()}, dir.file("chosen" + std::to_string(++n)).c_str());
    EXPECT_EQ(report["message"], "The restore was interrupted before it finished; 0 file(s) were restored.") << c.what;
    EXPECT_EQ(report["ok"], false) << c.what;
    EXPECT_NE(log.find("restore interrupted: 0 files, 0 skipped, 0 failed\n"), std::string::npos) << c.what << "\n" << log;
    EXPECT_EQ(log.find("restore finished"), std::string::npos) << c.what << "\n" << log;
    EXPECT_EQ(events.all(), std::vector<std::string>{}) << c.what << ": a stop is no failure to tell";
    onLog = nullptr;
    client->wait = nullptr;
    *client = client->withStop(nullptr);
  }
}

// A chunk the server cannot serve ends the restore at once, and the report
// says why instead of counting every file that is left as failed.
TEST_F(WebRestoreServerTest, AChunkThatCannotBeFetchedEndsTheRestore) {
  std::string snap = backupOfSource();
  server.admin({"fault", "--method", "GET", "--path", ".*/chunks/(" + shaHex("alpha") + "|" + shaHex("bravo!") + ")",
                "--status", "503", "--times", "1000"});
  client->wait = [](std::chrono::seconds) {};
  Json report = webRestore(snap, {src()}, dir.file("chosen").c_str());
  std::string why = "A chunk could not be fetched (server said 503: Service Unavailable): the restore stopped after 0 "
                    "file(s); those stay restored and nothing half-written is left.";
  EXPECT_EQ(report["message"], why);
  EXPECT_EQ(report["ok"], false);
  EXPECT_EQ(report["failed"], 0);
  EXPECT_NE(log.find("restore failed: " + why + " (0 files, 0 skipped, 0 failed)\n"), std::string::npos) << log;
  EXPECT_FALSE(fs::exists(dir.file("chosen/src/a.txt")));
}

// A restore holds the system awake while it runs and lets go however it
// ends.
TEST_F(WebRestoreServerTest, TheSystemIsKeptAwakeWhileARestoreRuns) {
  std::string snap = backupOfSource();
  StopSignal stop;
  struct Case {
    const char* what;
    std::function<void()> arrange;
    bool ok;
  } cases[] = {
      {"restored", [] {}, true},
      {"failed", [&] { server.admin({"fault", "--method", "GET", "--path", ".*/chunks/.*", "--status", "404", "--times", "1000"}); },
       false},
      {"stopped", [&] { *client = client->withStop(&stop); }, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    c.arrange();
    int held = -1;
    onLog = [&](std::string_view line) {
      if (line.starts_with("restoring ")) {
        held = keepAwakeHolders();
        if (client->stop()) stop.request();
      }
    };
    Json report = webRestore(snap, {src()}, dir.file("awake" + std::to_string(++n)).c_str());
    EXPECT_EQ(report["ok"], c.ok) << c.what;
    EXPECT_EQ(held, 1) << c.what;
    EXPECT_EQ(keepAwakeHolders(), 0) << c.what;
  }
  onLog = nullptr;
  *client = client->withStop(nullptr);
}

TEST_F(WebRestoreServerTest, RequestsThatAreGoneCancelledRefusedOrWithoutABackup) {
  std::string snap = backupOfSource();
  fs::remove_all(src());

  // Cancelled before the agent came: the claim's 410 ends it quietly.
  std::string cancelled = server.admin({"request-restore", "--machine", config.DeviceID, "--snapshot", snap, "--path",
                                        src()});
  auto offered = client->config().value().Restores;
  server.admin({"cancel-restore", "--restore", cancelled});
  for (const WebRestore& offer : offered) runWebRestore(*client, offer);
  // Offered again after it was taken: the claim's 409 ends it quietly too.
  for (const WebRestore& offer : offered) runWebRestore(*client, offer);
  EXPECT_EQ(log, "");
  EXPECT_FALSE(fs::exists(src()));

  // A failed restore is logged as failed, with why.
  log.clear();
  Json report = webRestore("snap_gone", {src()});
  EXPECT_EQ(report["ok"], false);
  EXPECT_TRUE(report["message"].get<std::string>().starts_with("Could not read the backup: server said 404"))
      << report;
  EXPECT_NE(log.find("restore failed: Could not read the backup: server said 404"), std::string::npos) << log;
  ASSERT_TRUE(server.store().requestRestore(config.DeviceID, {{"paths", {src()}}}));
  runOffered();
  EXPECT_EQ(server.store().restores().value().back()["report"]["message"], "The backup it was from no longer exists.");
  EXPECT_NE(log.find("restore failed: The backup it was from no longer exists. (0 files, 0 skipped, 0 failed)\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("restore finished"), std::string::npos) << log;

  config.NoWebRestore = true;
  ASSERT_TRUE(saveConfig(config));
  log.clear();
  report = webRestore(snap, {src()});
  EXPECT_EQ(report, Json::parse(R"({"ok":false,"files":0,"bytes":0,"skipped":0,"failed":0,"errors":[],
      "message":"Restores from the website are turned off on this machine (ombrix-backup web-restore on turns them back on)."})"));
  EXPECT_EQ(log, "");
  EXPECT_FALSE(fs::exists(src()));
}

}  // namespace
}  // namespace ombrix
