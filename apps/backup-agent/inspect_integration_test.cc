// The commands that look at backups (files, verify, backup-now --dry-run,
// the --json forms) and the status line on a terminal, end to end: the
// real agent program against the development server.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>

#include "config.h"
#include "fetchahead.h"
#include "inspect.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "testing/harness.h"
#include "util/json.h"
#include "util/sha256.h"
#include "util/text.h"
#include "util/timefmt.h"

namespace ombrix {
namespace {

namespace fs = std::filesystem;

// Every file below `dir` with its content, to show that nothing changed.
std::map<std::string, std::string> treeOf(const std::string& dir) {
  // The map goes from path to content, with a fixed mark for folders, so a new empty folder shows
  // up too. A file that cannot be read becomes "?". Times and modes are not compared.
  std::map<std::string, std::string> tree;
  // The directory iterator throws on a folder that does not exist; an empty map lets such a folder
  // be compared as well.
  if (!fs::exists(dir)) return tree;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    tree[e.path().string()] = e.is_regular_file() ? readFile(e.path().string()).value_or("?") : "<dir>";
  }
  return tree;
}

class InspectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Enrolling comes first because the job is added under the machine id it returns.
    machine_ = agent_.enroll(server_);
    // The folder is given in the form the agent uses for paths, which can differ from the test's
    // own. The excluded pattern is what the dry run test relies on.
    job_ = server_.admin({"add-job", "--machine", machine_, "--name", "Docs", "--path", agent_.path(src()), "--exclude",
                          "*.tmp"});
  }

  std::string src(const std::string& rel = "") const { return rel.empty() ? dir_.file("src") : dir_.file("src/" + rel); }
  std::string home() const { return dir_.file("home"); }

  // Puts the content straight into the server's store under the SHA-256 name a manifest refers to,
  // without the agent taking part.
  std::string chunk(const std::string& content) {
    std::string name = shaHex(content);
    EXPECT_TRUE(server_.store().chunks().put(name, content, "raw"));
    return name;
  }

  // Makes a snapshot of the job from manifest text, so a test can describe files that were not on
  // disk.
  std::string importManifest(const std::string& text) { return server_.store().importSnapshot(job_, {text}).value(); }

  // A manifest with a folder, files (the chunk `a` in two of them and in a
  // third after a hole), and a link.
  struct HandMade {
    std::string text, a, b;
  };
  HandMade handMade() {
    HandMade m{"", chunk("alpha"), chunk("bravo!")};
    // Just the name of 4 MiB of zeros is worked out; the chunk is not put into the store. hole.bin
    // is that block and then "alpha": 4194304 + 5 = 4194309 bytes.
    std::string zero = shaHex(std::string(4u << 20, '\0'));
    // JSON has no octal numbers, so the modes are decimal: 493 is 0755, 420 is 0644, 384 is 0600
    // and 511 is 0777.
    m.text = "{\"v\":1}\n"
             "{\"p\":\"/d\",\"t\":\"d\",\"m\":1000000,\"mode\":493}\n"
             "{\"p\":\"/d/a.txt\",\"t\":\"f\",\"s\":5,\"m\":1000001,\"mode\":420,\"c\":[\"" + m.a + "\"]}\n" +
             "{\"p\":\"/d/sub/b.txt\",\"t\":\"f\",\"s\":6,\"m\":1000002,\"mode\":384,\"c\":[\"" + m.b + "\"]}\n" +
             "{\"p\":\"/d/sub/copy.txt\",\"t\":\"f\",\"s\":5,\"m\":1000003,\"mode\":420,\"c\":[\"" + m.a + "\"]}\n" +
             "{\"p\":\"/d/hole.bin\",\"t\":\"f\",\"s\":4194309,\"m\":1000004,\"mode\":420,\"c\":[\"" + zero +
             "\",\"" + m.a + "\"]}\n" +
             "{\"p\":\"/d/link\",\"t\":\"l\",\"m\":1000005,\"mode\":511,\"target\":\"a.txt\"}\n";
    return m;
  }

  // The order matters: the server and the agent are built from paths inside this folder, and since
  // members are destroyed in reverse, the folder goes after both.
  TempDir dir_;
  DevServer server_{dir_.file("data")};
  Agent agent_{home()};
  std::string machine_, job_;
};

TEST_F(InspectTest, FilesListsTheManifestInItsOrder) {
  HandMade m = handMade();
  std::string snap = importManifest(m.text);
  // Taken after the setup and the import, so that a difference at the end can come only from the
  // commands run in between.
  auto before = treeOf(home());

  AgentRun all = agent_.run({"files"});
  ASSERT_EQ(all.status, 0) << all.err;
  EXPECT_EQ(all.out, "/d\n/d/a.txt\n/d/sub/b.txt\n/d/sub/copy.txt\n/d/hole.bin\n/d/link\n");
  EXPECT_EQ(all.err, "");

  AgentRun sub = agent_.run({"files", "--snapshot", snap, "--path", "/d/sub"});
  ASSERT_EQ(sub.status, 0) << sub.err;
  EXPECT_EQ(sub.out, "/d/sub/b.txt\n/d/sub/copy.txt\n");

  AgentRun longForm = agent_.run({"files", "--long", "--path", "/d/sub/b.txt"});
  ASSERT_EQ(longForm.status, 0) << longForm.err;
  // The kind is padded to 6 columns and the size is right-aligned in 14, so the 6 stands in column
  // 20. The time is formatted here by the same function, which keeps the test independent of the
  // time zone.
  EXPECT_EQ(longForm.out, "file               6  " + formatLocalMinutes(Time{1000002, 0}) + "  0600  /d/sub/b.txt\n");
  AgentRun link = agent_.run({"files", "--long", "--path", "/d/link"});
  // The manifest gives no size for a link, which is shown as 0.
  EXPECT_EQ(link.out, "link               0  " + formatLocalMinutes(Time{1000005, 0}) + "  0777  /d/link -> a.txt\n");

  AgentRun json = agent_.run({"files", "--json"});
  ASSERT_EQ(json.status, 0) << json.err;
  std::vector<Json> lines;
  // Each object ends with a newline, the last one too, so the search finds an end for every line
  // and the loop stops at the end of the output.
  for (size_t start = 0; start < json.out.size();) {
    size_t end = json.out.find('\n', start);
    lines.push_back(parseJson(json.out.substr(start, end - start)).value());
    start = end + 1;
  }
  // An assertion that ends the test, because the lines are indexed below.
  ASSERT_EQ(lines.size(), 6u) << json.out;
  EXPECT_EQ(lines[0]["kind"], "folder");
  EXPECT_EQ(lines[0]["mode"], "0755");
  EXPECT_EQ(lines[4]["path"], "/d/hole.bin");
  EXPECT_EQ(lines[4]["size"], 4194309);
  // Parsed back to seconds, so the check does not depend on how the time is written.
  EXPECT_EQ(parseRFC3339(lines[4]["modified"].get<std::string>()).value().sec, 1000004);
  EXPECT_EQ(lines[5]["kind"], "link");
  EXPECT_EQ(lines[5]["target"], "a.txt");
  EXPECT_FALSE(lines[1].contains("target"));

  AgentRun none = agent_.run({"files", "--path", "/nowhere"});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.out, "");
  EXPECT_TRUE(none.err.starts_with("error: nothing in this backup is at --path \"/nowhere\"; the nearest paths in it:\n"))
      << none.err;
  // Only the manifest was read: no chunk of a file was asked for.
  EXPECT_EQ(server_.requests("GET", "/api/v1/backup/agent/chunks/" + m.a), 0);
  EXPECT_EQ(treeOf(home()), before);
}

// Several --path select what any of them selects, in the manifest's order;
// each must select something; any other flag is given once.
TEST_F(InspectTest, SeveralPathsSelectTheirUnion) {
  HandMade m = handMade();
  importManifest(m.text);

  AgentRun two = agent_.run({"files", "--path", "/d/sub", "--path", "/d/a.txt"});
  ASSERT_EQ(two.status, 0) << two.err;
  EXPECT_EQ(two.out, "/d/a.txt\n/d/sub/b.txt\n/d/sub/copy.txt\n");

  AgentRun verify = agent_.run({"verify", "--path", "/d/a.txt", "--path=/d/sub/b.txt"});
  ASSERT_EQ(verify.status, 0) << verify.err;
  EXPECT_EQ(verify.out, "Checked 2 files, 2 chunks, 11 B: every file can be restored.\n");

  for (std::vector<std::string> command : std::vector<std::vector<std::string>>{
           {"files"}, {"verify"}, {"restore", "--to", agent_.path(dir_.file("out"))}}) {
    command.insert(command.end(), {"--path", "/d/sub", "--path", "/nowhere"});
    AgentRun none = agent_.run(command);
    EXPECT_EQ(none.status, 1) << command[0];
    EXPECT_TRUE(none.err.starts_with("error: nothing in this backup is at --path \"/nowhere\"; the nearest paths in it:\n"))
        << command[0] << ": " << none.err;
  }
  EXPECT_FALSE(std::filesystem::exists(dir_.file("out")));

  AgentRun twice = agent_.run({"files", "--job", "Docs", "--path", "/d", "--job", "Docs"});
  EXPECT_EQ(twice.status, 2);
  EXPECT_EQ(twice.out, "");
  EXPECT_TRUE(twice.err.starts_with("flag given twice: -job\nUsage of files:\n")) << twice.err;
}

// A name with a control character is quoted with backslash escapes, so
// that it stays one line and nothing in it reaches the terminal; other
// names print as they are; the JSON form keeps every name exactly.
TEST_F(InspectTest, NamesWithControlCharactersAreQuoted) {
  std::string a = chunk("alpha");
  importManifest("{\"v\":1}\n"
                 "{\"p\":\"/d/two\\nlines.txt\",\"t\":\"f\",\"s\":5,\"m\":1000001,\"mode\":420,\"c\":[\"" + a + "\"]}\n" +
                 "{\"p\":\"/d/esc\\u001b[2J\\u001b[H\",\"t\":\"l\",\"m\":1000001,\"mode\":511,\"target\":\"\\r\"}\n" +
                 "{\"p\":\"/d/\\\"plain\\\" \xe6\x97\xa5\xe6\x9c\xac.txt\",\"t\":\"f\",\"s\":5,\"m\":1000001,\"mode\":420,\"c\":[\"" + a +
                 "\"]}\n");
  AgentRun plain = agent_.run({"files"});
  ASSERT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(plain.out, R"("/d/two\nlines.txt"
"/d/esc\x1b[2J\x1b[H"
/d/"plain" )" "\xe6\x97\xa5\xe6\x9c\xac.txt\n");
  AgentRun longForm = agent_.run({"files", "--long"});
  ASSERT_EQ(longForm.status, 0) << longForm.err;
  EXPECT_EQ(std::count(longForm.out.begin(), longForm.out.end(), '\n'), 3) << longForm.out;
  EXPECT_NE(longForm.out.find(R"(  "/d/esc\x1b[2J\x1b[H" -> "\r")" "\n"), std::string::npos) << longForm.out;
  AgentRun json = agent_.run({"files", "--json"});
  ASSERT_EQ(json.status, 0) << json.err;
  EXPECT_EQ(parseJson(json.out.substr(0, json.out.find('\n'))).value()["path"], "/d/two\nlines.txt");

  if (agent_.windows()) return;  // Windows names cannot hold control characters
  writeTree(src("two\nlines.txt"), "alpha");
  writeTree(src("scratch\x1b[2J.tmp"), "left out");
  AgentRun dry = agent_.run({"backup-now", "--dry-run"});
  ASSERT_EQ(dry.status, 0) << dry.err;
  EXPECT_EQ(dry.out, "Dry run of \"Docs\": nothing is read, sent or written.\n"
                     "  left out: \"" + src() + "/scratch\\x1b[2J.tmp\": excluded by the job\n"
                     "  read: \"" + src() + "/two\\nlines.txt\" (5 B)\n"
                     "Would back up 1 files (5 B): 1 to read (5 B), 0 unchanged since the last backup; 1 item(s) "
                     "left out, 0 problem(s).\n");
}

// What verify finds damaged or missing, --repair sends again from this
// machine's files where they still hold it; the server takes the sound copy
// in place of the damaged one, and the backup can be restored again.
TEST_F(InspectTest, VerifyRepairSendsAgainWhatThisMachineStillHolds) {
  writeTree(src("kept.txt"), "kept as it was backed up");
  writeTree(src("lost.txt"), "lost on the server");
  writeTree(src("changed.txt"), "changed since its backup");
  ASSERT_EQ(agent_.run({"backup-now"}).status, 0);
  std::string kept = shaHex("kept as it was backed up"), lost = shaHex("lost on the server"),
              changed = shaHex("changed since its backup");
  server_.admin({"corrupt-chunk", "--chunk", kept});
  server_.admin({"forget-chunk", "--chunk", lost});
  server_.admin({"corrupt-chunk", "--chunk", changed});
  writeTree(src("changed.txt"), "other bytes now");

  AgentRun found = agent_.run({"verify"});
  EXPECT_EQ(found.status, 1);
  EXPECT_TRUE(found.out.ends_with("\n`ombrix-backup verify --repair` sends again those of these chunks that this "
                                  "machine's files still hold.\n"))
      << found.out;

  AgentRun repaired = agent_.run({"verify", "--repair"});
  EXPECT_EQ(repaired.status, 1) << repaired.out;
  EXPECT_NE(repaired.out.find("\nSent again 2 of 3 chunk(s), read from this machine's files; `ombrix-backup verify` "
                              "checks the backup again.\n  chunk " + changed.substr(0, 12) +
                              "\xe2\x80\xa6: no file on this machine holds it any more\n"),
            std::string::npos)
      << repaired.out;
  EXPECT_EQ(repaired.err, "error: 1 chunk(s) could not be sent again\n");

  AgentRun after = agent_.run({"verify"});
  EXPECT_EQ(after.status, 1);
  EXPECT_TRUE(after.out.starts_with("Checked 3 files, 3 chunks, 42 B: 1 file(s) cannot be restored.\n")) << after.out;
  // Named as the backup writes it (with "/" on Windows too).
  EXPECT_TRUE(after.out.find("; it breaks ") != std::string::npos && after.out.find("/src/changed.txt\n") != std::string::npos)
      << after.out;
}

TEST_F(InspectTest, VerifyFindsDamagedAndMissingChunksAndTheFilesTheyBreak) {
  std::string good = chunk("good"), damaged = chunk("will be damaged"), missing = chunk("will be lost"),
              shortChunk = chunk("12345");
  std::string text = "{\"v\":1}\n"
                     "{\"p\":\"/d/ok.txt\",\"t\":\"f\",\"s\":4,\"m\":7,\"c\":[\"" + good + "\"]}\n" +
                     "{\"p\":\"/d/damaged.txt\",\"t\":\"f\",\"s\":15,\"m\":7,\"c\":[\"" + damaged + "\"]}\n" +
                     "{\"p\":\"/d/also-damaged.txt\",\"t\":\"f\",\"s\":19,\"m\":7,\"c\":[\"" + good + "\",\"" + damaged +
                     "\"]}\n" + "{\"p\":\"/d/lost.txt\",\"t\":\"f\",\"s\":12,\"m\":7,\"c\":[\"" + missing + "\"]}\n" +
                     "{\"p\":\"/d/short.txt\",\"t\":\"f\",\"s\":10,\"m\":7,\"c\":[\"" + shortChunk + "\"]}\n" +
                     "{\"p\":\"/e/fine.txt\",\"t\":\"f\",\"s\":4,\"m\":7,\"c\":[\"" + good + "\"]}\n";
  std::string snap = importManifest(text);
  AgentRun sound = agent_.run({"verify"});
  ASSERT_EQ(sound.status, 1) << sound.out << sound.err;  // short.txt: its chunk is sound, its size is not

  server_.admin({"corrupt-chunk", "--chunk", damaged});
  server_.admin({"forget-chunk", "--chunk", missing});
  auto before = treeOf(home());
  std::string chunkPath = "/api/v1/backup/agent/chunks/";
  int goodFetches = server_.requests("GET", chunkPath + good);
  AgentRun r = agent_.run({"verify", "--snapshot", snap});
  EXPECT_EQ(r.status, 1);
  std::string head = "Checked 6 files, 3 chunks, 9 B: 4 file(s) cannot be restored.\n";
  ASSERT_TRUE(r.out.starts_with(head)) << r.out;
  std::string cut = "\xe2\x80\xa6";
  EXPECT_NE(r.out.find("  chunk " + damaged.substr(0, 12) + cut + ": chunk " + damaged.substr(0, 12) + cut +
                       " is damaged (hash mismatch); it breaks /d/damaged.txt, /d/also-damaged.txt\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("  chunk " + missing.substr(0, 12) + cut + ": "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("; it breaks /d/lost.txt\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  size mismatch (5 of 10 bytes); it breaks /d/short.txt\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.err, "error: 4 file(s) cannot be restored\n");
  // Each chunk once, though three files need the good one.
  EXPECT_EQ(server_.requests("GET", chunkPath + good), goodFetches + 1);
  EXPECT_EQ(treeOf(home()), before);

  AgentRun part = agent_.run({"verify", "--path", "/e"});
  EXPECT_EQ(part.status, 0) << part.err;
  EXPECT_EQ(part.out, "Checked 1 files, 1 chunks, 4 B: every file can be restored.\n");
  EXPECT_EQ(part.err, "");

  AgentRun none = agent_.run({"verify", "--path", "/nowhere"});
  EXPECT_EQ(none.status, 1);
  EXPECT_TRUE(none.err.starts_with("error: nothing in this backup is at --path \"/nowhere\"; the nearest paths in it:\n"))
      << none.err;
}

// What verify says can be restored is what a restore into an empty folder
// of this system does restore: the same paths refused, the same places
// taken twice, the same kinds. Names only Windows cannot hold are cases of
// the Windows agent checking a Linux machine's backup.
TEST_F(InspectTest, VerifyJudgesEveryEntryAsARestoreDoes) {
  std::string a = chunk("alpha");
  auto file = [&](const std::string& p) {
    return "{\"p\":" + writeJson(Json(p)) + ",\"t\":\"f\",\"s\":5,\"m\":7,\"c\":[\"" + a + "\"]}\n";
  };
  struct Case {
    const char* what;
    std::string entries;
    bool restorable;  // on Linux; on Windows unless `windowsRefuses`
    bool windowsRefuses = false;
  };
  std::vector<Case> cases = {
      {"no kind: written as a file", "{\"p\":\"/k/none\",\"s\":5,\"m\":7,\"c\":[\"" + a + "\"]}\n", true},
      {"an unknown kind: written as a file", "{\"p\":\"/k/F\",\"t\":\"F\",\"s\":5,\"m\":7,\"c\":[\"" + a + "\"]}\n",
       true},
      {"a path with ..", file("/k/../../x"), false},
      {"an empty path", file(""), false},
      {"a file at /", file("/"), false},
      {"the same path twice", file("/k/twice") + file("/k/twice"), false},
      {"a file below another file", file("/k/f") + file("/k/f/g"), false},
      {"a file where another needs a folder", file("/k/g/h") + file("/k/g"), false},
      {"a name longer than a folder takes", file("/k/" + std::string(256, 'n')), false},
      {"a folder name longer than a folder takes", "{\"p\":\"/k/" + std::string(256, 'n') + "\",\"t\":\"d\",\"m\":7}\n",
       false},
      {"a folder twice", "{\"p\":\"/k\",\"t\":\"d\",\"m\":7}\n{\"p\":\"/k\",\"t\":\"d\",\"m\":7}\n", false},
      {"names that differ only by case", file("/k/a.txt") + file("/k/A.TXT"), true, true},
      {"a device name", file("/k/aux.txt"), true},
      {"a colon", file("/k/colon:name.txt"), true, true},
      {"a question mark", file("/k/ask?.txt"), true, true},
      {"a final dot", file("/k/trailing."), true},
      {"a final blank below a final dot", file("/k/Project./notes "), true},
      {"a newline", file("/k/new\nline"), true, true},
      {"a backslash", file("/k/back\\slash.txt"), true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string snap = importManifest("{\"v\":1}\n" + c.entries);
    bool restorable = c.restorable && !(agent_.windows() && c.windowsRefuses);
    AgentRun verify = agent_.run({"verify", "--snapshot", snap});
    EXPECT_EQ(verify.status, restorable ? 0 : 1) << verify.out << verify.err;
    EXPECT_EQ(verify.out.find("every file can be restored") != std::string::npos, restorable) << verify.out;
    std::string target = dir_.file("restored-" + std::to_string(&c - cases.data()));
    AgentRun restore = agent_.run({"restore", "--snapshot", snap, "--to", agent_.path(target)});
    EXPECT_EQ(restore.status, verify.status) << restore.out << restore.err;
    // A backslash is never made into a folder.
    EXPECT_FALSE(fs::exists(target + "/k/back")) << restore.err;
  }
}

// A failed backup has no file list: verify and files say so instead of
// finding nothing to check or list.
TEST_F(InspectTest, AFailedBackupIsNamedAsSuch) {
  devserver::Device device{machine_, "", 60};
  std::string snap = server_.store().startSnapshot(device, job_).value()["id"].get<std::string>();
  ASSERT_TRUE(server_.store().failSnapshot(device, snap, "the disk went away"));
  std::string said = "error: backup \"" + snap + "\" (failed) has no file list: nothing in it can be listed or restored\n";
  for (const char* command : {"verify", "files"}) {
    AgentRun r = agent_.run({command, "--snapshot", snap});
    EXPECT_EQ(r.status, 1) << command;
    EXPECT_EQ(r.out, "") << command;
    EXPECT_EQ(r.err, said) << command;
  }
}

// A server that does not answer ends the verify after one chunk's retries,
// with that error: not one full round of retries for every chunk, and not
// "cannot be restored", which is for chunks the server says are missing or
// sends damaged.
TEST_F(InspectTest, VerifyEndsWhenTheServerCannotServeAChunk) {
  if (agent_.windows()) GTEST_SKIP() << "runs the verify in this process";
  ScopedEnv homeSetting("OMBRIX_BACKUP_HOME", home());
  std::vector<std::string> chunks;
  constexpr int kChunks = 20;
  std::vector<Entry> entries(kChunks);
  for (int i = 0; i < kChunks; ++i) {
    chunks.push_back(chunk("file " + std::to_string(i)));
    entries[i].P = "/d/" + std::to_string(i);
    entries[i].T = "f";
    entries[i].S = 6;
    entries[i].C = {chunks[i]};
  }
  server_.admin({"fault", "--method", "GET", "--path", ".*/chunks/[0-9a-f]+", "--status", "503", "--times", "1000"});
  Config config = loadConfig().value();
  Client client(config.Server, config.Token);
  std::atomic<int> waits = 0;  // the fetchers wait on their own threads
  client.wait = [&](std::chrono::seconds) { ++waits; };
  auto report = verifyEntries(client, entries, {""}, nullptr);
  ASSERT_FALSE(report);
  // The first chunk whose attempts ran out is named, and it ended the
  // fetches under way beside it: no other chunk was asked for. (The
  // server counts a request after its answer, so a count may lag by one.)
  int chunksAsked = server_.chunksAsked(chunks, kAttempts);
  EXPECT_LE(chunksAsked, static_cast<int>(kFetchesInFlight));
  std::vector<std::string> sayable;
  for (size_t i = 0; i < kFetchesInFlight; ++i) {
    sayable.push_back("chunk " + chunks[i].substr(0, 12) +
                      "\xe2\x80\xa6 could not be fetched, so the verify stopped after 0 of 20 chunks: server said "
                      "503: Service Unavailable");
  }
  EXPECT_NE(std::ranges::find(sayable, report.error().message()), sayable.end()) << report.error().message();
  EXPECT_LE(waits, chunksAsked * kAttempts);
}

TEST_F(InspectTest, DryRunWalksAsABackupAndChangesNothing) {
  writeTree(src("a.txt"), "alpha");
  writeTree(src("sub/b.txt"), "bravo!");
  writeTree(src("sub/scratch.tmp"), "left out");
  // The paths expected in the output are spelled as the agent's platform writes them, separators
  // included.
  std::string local = agent_.windows() ? agent_.path(src()) : src();
  auto sep = agent_.windows() ? std::string("\\") : std::string("/");
  auto before = treeOf(home());
  AgentRun dry = agent_.run({"backup-now", "--dry-run"});
  ASSERT_EQ(dry.status, 0) << dry.err;
  // The two files to read have 5 + 6 = 11 bytes. The excluded one is listed with its reason and
  // counted as left out, not as a problem.
  EXPECT_EQ(dry.out, "Dry run of \"Docs\": nothing is read, sent or written.\n"
                     "  read: " + local + sep + "a.txt (5 B)\n"
                     "  read: " + local + sep + "sub" + sep + "b.txt (6 B)\n"
                     "  left out: " + local + sep + "sub" + sep + "scratch.tmp: excluded by the job\n"
                     "Would back up 2 files (11 B): 2 to read (11 B), 0 unchanged since the last backup; 1 item(s) "
                     "left out, 0 problem(s).\n");
  EXPECT_EQ(dry.err, "");
  EXPECT_EQ(treeOf(home()), before);
  // The server must not have seen it either: no snapshot was begun and no chunk was asked about.
  EXPECT_EQ(server_.admin({"snapshots", "--job", job_}), "");
  EXPECT_EQ(server_.requests("POST", "/api/v1/backup/agent/chunks/check"), 0);

  // A real backup has to complete first, or the next dry run would have nothing to call unchanged.
  ASSERT_EQ(agent_.run({"backup-now"}).status, 0);
  // The new text has 14 bytes where the old had 6, so the size differs as well as the time.
  writeTree(src("sub/b.txt"), "bravo, changed");
  // Taken again because the real backup may have changed the agent's home; the second dry run is
  // measured against this state.
  auto backedUp = treeOf(home());
  AgentRun again = agent_.run({"backup-now", "--dry-run"});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_NE(again.out.find("  read: " + local + sep + "sub" + sep + "b.txt (14 B)\n"), std::string::npos) << again.out;
  // An unchanged file is counted in the summary but gets no line of its own.
  EXPECT_EQ(again.out.find("a.txt ("), std::string::npos) << again.out;
  // The total covers both files, 5 + 14 = 19 bytes, while the part to read covers the changed one
  // alone.
  EXPECT_NE(again.out.find("Would back up 2 files (19 B): 1 to read (14 B), 1 unchanged since the last backup;"),
            std::string::npos)
      << again.out;
  EXPECT_EQ(treeOf(home()), backedUp);
}

// A user who cannot read everything gets the problems of the backup that
// follows, text for text: a file that cannot be opened, a folder that
// cannot be listed, an item below a folder that cannot be searched. A file
// unchanged since the last backup is opened by neither.
TEST_F(InspectTest, DryRunHasTheProblemsOfTheBackupOfAUserWhoCannotReadEverything) {
  if (agent_.windows() || geteuid() != 0) GTEST_SKIP() << "needs POSIX permissions and a user to switch to";
  const int nobody = 65534;
  const fs::perms ownerOnly = fs::perms::owner_read | fs::perms::owner_write;
  writeTree(src("a.txt"), "alpha");
  writeTree(src("kept.txt"), "kept");
  fs::permissions(src("kept.txt"), ownerOnly);
  writeTree(src("closed/c.txt"), "c");
  writeTree(src("locked/f"), "f");
  ASSERT_EQ(agent_.run({"backup-now"}).status, 0);  // as root, so kept.txt is in the index
  writeTree(src("b.txt"), "bravo!");
  writeTree(src("secret.txt"), "secret");
  fs::permissions(src("secret.txt"), ownerOnly);
  fs::permissions(src("closed"), fs::perms::owner_all);
  fs::permissions(src("locked"), fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  fs::permissions(dir_.path(), fs::perms::all);
  for (const auto& e : fs::recursive_directory_iterator(home())) {
    ASSERT_EQ(lchown(e.path().c_str(), nobody, nobody), 0);
  }
  ASSERT_EQ(chown(home().c_str(), nobody, nobody), 0);

  AgentRun dry = agent_.runAs(nobody, {"backup-now", "--dry-run"});
  ASSERT_EQ(dry.status, 0) << dry.err;
  AgentRun backup = agent_.runAs(nobody, {"backup-now"});
  ASSERT_EQ(backup.status, 0) << backup.err;

  std::vector<std::string> dryProblems;
  std::istringstream lines(dry.out);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("  problem: ")) dryProblems.push_back(line.substr(11));
  }
  auto snaps = server_.store().allSnapshots(job_);
  ASSERT_TRUE(snaps && !snaps->empty());
  EXPECT_EQ(Json(dryProblems), (*snaps)[0]["errors"]);
  ASSERT_EQ(dryProblems.size(), 3u) << dry.out;
  for (const auto& [i, text] : std::vector<std::pair<size_t, std::string>>{
           {0, src("closed") + ": open " + src("closed") + ": permission denied"},
           {1, src("locked/f") + ": lstat " + src("locked/f") + ": permission denied"},
           {2, src("secret.txt") + ": open " + src("secret.txt") + ": permission denied"}}) {
    EXPECT_EQ(dryProblems[i], text);
  }
  EXPECT_TRUE(dry.out.ends_with("Would back up 3 files (15 B): 1 to read (6 B), 2 unchanged since the last backup; "
                                "0 item(s) left out, 3 problem(s).\n"))
      << dry.out;
  fs::permissions(src("locked"), fs::perms::owner_all);
}

TEST_F(InspectTest, StatusAndSnapshotsAsJson) {
  writeTree(src("a.txt"), "alpha");
  ASSERT_EQ(agent_.run({"backup-now"}).status, 0);
  AgentRun status = agent_.run({"status", "--json"});
  ASSERT_EQ(status.status, 0) << status.err;
  Json doc = parseJson(status.out).value();
  EXPECT_EQ(doc["server"], server_.url());
  ASSERT_EQ(doc["jobs"].size(), 1u);
  const Json& job = doc["jobs"][0];
  EXPECT_EQ(job["id"], job_);
  EXPECT_EQ(job["name"], "Docs");
  EXPECT_EQ(job["enabled"], true);
  EXPECT_EQ(job["last_failed"], false);
  EXPECT_TRUE(parseRFC3339(job["last_good_backup"].get<std::string>()));
  for (const char* key : {"machine", "version", "service", "paths", "excludes", "last_attempt", "last_error",
                          "next_backup", "due"}) {
    EXPECT_TRUE(doc.contains(key) || job.contains(key)) << key;
  }
  EXPECT_EQ(doc["upload_limit"], nullptr);
  EXPECT_EQ(doc["web_restore"], true);
  ASSERT_EQ(agent_.run({"limit", "--upload", "2MB"}).status, 0);
  ASSERT_EQ(agent_.run({"web-restore", "off"}).status, 0);
  Json changed = parseJson(agent_.run({"status", "--json"}).out).value();
  EXPECT_EQ(changed["upload_limit"], 2'000'000);
  EXPECT_EQ(changed["web_restore"], false);

  AgentRun list = agent_.run({"snapshots", "--json"});
  ASSERT_EQ(list.status, 0) << list.err;
  Json snaps = parseJson(list.out).value();
  EXPECT_EQ(snaps["job"]["name"], "Docs");
  ASSERT_EQ(snaps["snapshots"].size(), 1u);
  EXPECT_EQ(snaps["snapshots"][0]["state"], "complete");
  EXPECT_EQ(snaps["snapshots"][0]["files"], 1);
  EXPECT_EQ(snaps["snapshots"][0]["bytes"], 5);
  AgentRun verify = agent_.run({"verify"});
  EXPECT_EQ(verify.status, 0) << verify.out << verify.err;
  EXPECT_EQ(verify.out, "Checked 1 files, 1 chunks, 5 B: every file can be restored.\n");
}

// Without a terminal the output is what it always was: no status line, no
// carriage return, the lines of before byte for byte.
TEST_F(InspectTest, WithoutATerminalTheOutputIsUnchanged) {
  writeTree(src("a.txt"), "alpha");
  writeTree(src("sub/b.txt"), "bravo!");
  AgentRun backup = agent_.run({"backup-now"});
  ASSERT_EQ(backup.status, 0) << backup.err;
  EXPECT_EQ(backup.out, "Done: complete, 2 files, 11 B.\n");
  // (Windows says once that it reads the live files when it cannot make a
  // shadow copy, as under Wine.)
  std::regex log(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d backup "Docs" started \(snapshot [^)]+\)
)" + std::string(agent_.windows() ? R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d reading live files: [^\n]+
)" : "") + R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d backup "Docs" finished: complete, 2 files, 11 B, \d+ B uploaded, 0 problem\(s\)
)");
  EXPECT_TRUE(std::regex_match(backup.err, log)) << backup.err;
  AgentRun restore = agent_.run({"restore", "--to", agent_.path(dir_.file("out"))});
  ASSERT_EQ(restore.status, 0) << restore.err;
  EXPECT_TRUE(restore.out.starts_with("Restoring \"Docs\" from ")) << restore.out;
  // Below the whole backed-up path (under Windows its drive Z: a folder Z).
  std::string landed = agent_.path(dir_.file("out") + (agent_.windows() ? "/Z" : "") + src());
  EXPECT_TRUE(restore.out.ends_with(" into " + agent_.path(dir_.file("out")) + "\nEverything restored is under " +
                                    landed + "\nRestored 2 files (11 B), 2 folders, 0 links; 0 skipped, 0 failed.\n"))
      << restore.out;
  EXPECT_EQ(std::count(restore.out.begin(), restore.out.end(), '\n'), 3);
  EXPECT_EQ(restore.err, "");
}

// Runs the agent with its standard error on a terminal of 80 columns and
// standard output in a file; what the terminal showed, and the output.
// With `narrowTo`, the terminal is made that narrow once the status line
// has been drawn.
AgentRun runOnTerminal(const Agent& agent, const std::string& home, const std::vector<std::string>& args,
                       const std::string& outFile, unsigned short narrowTo = 0) {
  std::vector<std::string> argv = agent.command();
  argv.insert(argv.end(), args.begin(), args.end());
  struct winsize size {};
  size.ws_col = 80;
  size.ws_row = 24;
  int terminal = -1;
  pid_t pid = forkpty(&terminal, nullptr, nullptr, &size);
  if (pid == 0) {
    int out = open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(out, 1);
    setenv("OMBRIX_BACKUP_HOME", home.c_str(), 1);
    std::vector<char*> cargv;
    for (std::string& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    execvp(cargv[0], cargv.data());
    _exit(127);
  }
  AgentRun run;
  char buf[4096];
  for (;;) {
    ssize_t n = read(terminal, buf, sizeof buf);
    if (n <= 0) break;  // EIO once the program and its children closed the terminal
    run.err.append(buf, static_cast<size_t>(n));
    if (narrowTo != 0 && run.err.find("\r0:") != std::string::npos) {
      size.ws_col = narrowTo;
      ioctl(terminal, TIOCSWINSZ, &size);
      narrowTo = 0;
    }
  }
  int status = 0;
  waitpid(pid, &status, 0);
  close(terminal);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.out = readFile(outFile).value_or("");
  return run;
}

TEST_F(InspectTest, OnATerminalAStatusLineIsDrawnAndCleared) {
  if (agent_.windows()) GTEST_SKIP() << "a terminal under Wine is not a Windows console for the program";
  // Each text is 9 bytes long and differs from the others, which gives six chunks and the 54 bytes
  // expected below.
  for (int i = 0; i < 6; ++i) writeTree(src("f" + std::to_string(i) + ".txt"), "content " + std::to_string(i));
  // Slow chunk answers make the restore last a few redraws.
  ASSERT_EQ(agent_.run({"backup-now"}).status, 0);
  // Set after the backup and for six answers, one for each chunk the restore has to fetch.
  server_.admin({"fault", "--method", "GET", "--path", ".*/chunks/[0-9a-f]+", "--delay-ms", "300", "--times", "6"});
  AgentRun r = runOnTerminal(agent_, home(), {"restore", "--to", dir_.file("out")}, dir_.file("restore.out"));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.ends_with("Restored 6 files (54 B), 1 folders, 0 links; 0 skipped, 0 failed.\n")) << r.out;
  // Drawn: a carriage return, the time and counts padded to 79 columns.
  std::smatch line;
  // The group runs up to the next carriage return, so it holds one drawing of the line with its
  // padding.
  ASSERT_TRUE(std::regex_search(r.err, line, std::regex(R"(\r(0:0\d  \d+%  \d of 6 files  \d+ B of 54 B  [^\r]*))")))
      << r.err;
  std::string drawn = line[1];
  // Bytes of the form 10xxxxxx continue a UTF-8 character and are skipped, so this counts
  // characters, not bytes. 79 is one less than the terminal's width, which keeps the line from
  // wrapping.
  EXPECT_EQ(std::count_if(drawn.begin(), drawn.end(), [](char c) { return (c & 0xC0) != 0x80; }), 79) << drawn;
  EXPECT_NE(line[1].str().find(" written  "), std::string::npos) << line[1];
  // Cleared at the end: the terminal is left with an empty line.
  EXPECT_TRUE(r.err.ends_with("\r" + std::string(79, ' ') + "\r")) << r.err;
}

TEST_F(InspectTest, OnATerminalTheStatusLineFollowsItsWidthAndEscapesNames) {
  if (agent_.windows()) GTEST_SKIP() << "a terminal under Wine is not a Windows console for the program";
  for (int i = 0; i < 5; ++i) writeTree(src("f" + std::to_string(i) + ".txt"), "content " + std::to_string(i));
  writeTree(src("esc\x1b[2J\x1b[H\xe6\x97\xa5\xe6\x9c\xac.txt"), "content 5");
  ASSERT_EQ(agent_.run({"backup-now"}).status, 0);
  server_.admin({"fault", "--method", "GET", "--path", ".*/chunks/[0-9a-f]+", "--delay-ms", "400", "--times", "6"});
  AgentRun r = runOnTerminal(agent_, home(), {"restore", "--to", dir_.file("out")}, dir_.file("restore.out"), 50);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << r.err;
  // Drawn at the new width after the change; cleared as wide.
  std::string::size_type last = r.err.rfind("\r0:0");
  ASSERT_NE(last, std::string::npos) << r.err;
  std::string drawn = r.err.substr(last + 1, r.err.find('\r', last + 1) - last - 1);
  EXPECT_EQ(displayWidth(drawn), 49u) << drawn;
  EXPECT_TRUE(r.err.ends_with("\r" + std::string(49, ' ') + "\r")) << r.err;
}

}  // namespace
}  // namespace ombrix
