// Restores end to end: the real agent program against the development
// server, from real backups and from hand-made manifests.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "config.h"
#include "fetchahead.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "restore.h"
#include "util/json.h"
#include "testing/harness.h"
#include "util/sha256.h"
#include "util/text.h"

namespace ombrix {
namespace {

namespace fs = std::filesystem;

// Runs the agent as a separate program against a development server, then compares the exit
// status, the printed messages and the files on disk with what a restore should leave. A test
// either backs up the tree under src/ or puts chunks and a hand-written manifest straight into the
// server's store, and restores into out/. Chunks that should be found have to be stored before the
// agent runs, since a manifest holds just their names. src() and out() give paths as the test sees
// them, and agent_.path() turns them into the form the agent takes and prints.
int64_t mtimeOf(const std::string& path) {
  struct stat st;
  // lstat looks at a link itself rather than its target. Times are compared in whole seconds, and
  // a path that cannot be read gives -1.
  return lstat(path.c_str(), &st) == 0 ? st.st_mtim.tv_sec : -1;
}

// Sets up one enrolled machine with the job "Docs" over src/. The target out/ is not made here, so
// a test can check that a refused restore did not create it.
class RestoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    machine_ = agent_.enroll(server_);
    // What add-job returns is the job's id, which importManifest needs to file a snapshot under
    // this job.
    job_ = server_.admin({"add-job", "--machine", machine_, "--name", "Docs", "--path", agent_.path(src())});
  }

  std::string src(const std::string& rel = "") const { return rel.empty() ? dir_.file("src") : dir_.file("src/" + rel); }
  std::string out(const std::string& rel = "") const { return rel.empty() ? dir_.file("out") : dir_.file("out/" + rel); }

  // The local path under out/ where a manifest path lands.
  std::string restored(const std::string& manifestPath) const {
    std::string p = manifestPath;
    // A drive loses its colon and a leading slash is dropped: "C:/Data/a.txt" lands at
    // out/C/Data/a.txt, and "/d/ok.txt" at out/d/ok.txt.
    if (p.size() > 1 && p[1] == ':') p.erase(1, 1);
    return out(p[0] == '/' ? p.substr(1) : p);
  }

  std::string chunk(const std::string& content) {
    // The name is the hash of the content, so the returned string can go straight into a
    // manifest's "c" list, and the same content stored again has the same name.
    std::string name = shaHex(content);
    EXPECT_TRUE(server_.store().chunks().put(name, content, "raw"));
    return name;
  }

  // A finished snapshot of the given manifest text, cut into pieces at `cuts`.
  std::string importManifest(const std::string& text, std::vector<size_t> cuts = {}) {
    std::vector<std::string> pieces;
    size_t start = 0;
    // The end of the text is the last cut, so the pieces cover all of it and no cuts give one
    // piece. Cuts are offsets into the whole text and must rise: 30, 31 and 150 give pieces of 30,
    // 1 and 119 bytes and then the rest.
    cuts.push_back(text.size());
    for (size_t cut : cuts) {
      pieces.push_back(text.substr(start, cut - start));
      start = cut;
    }
    return server_.store().importSnapshot(job_, pieces).value();
  }

  AgentRun restore(std::vector<std::string> args) {
    // The target goes in front of the caller's arguments, so a test of a missing --to has to call
    // agent_.run itself.
    args.insert(args.begin(), {"restore", "--to", agent_.path(out())});
    return agent_.run(args);
  }

  // Members are built in this order, and the server and the agent take their folders from dir_, so
  // dir_ has to stay first. It is also destroyed last, after both of them.
  TempDir dir_;
  DevServer server_{dir_.file("data")};
  Agent agent_{dir_.file("home")};
  std::string machine_, job_;
};

TEST_F(RestoreTest, BackupAndRestoreGiveTheSameTree) {
  std::string big(9u << 20, 'b');
  for (size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>(i / 4096);
  writeTree(src("a.txt"), "alpha");
  writeTree(src("empty"), "");
  writeTree(src("big.bin"), big);
  writeTree(src("x/y/deep.jpg"), "deep");
  writeTree(src("x/z/name é日本.txt"), "unicode");
  fs::create_directories(src("emptydir"));
  for (const char* rel : {"a.txt", "empty", "big.bin", "x/y/deep.jpg", "x/z/name é日本.txt", "x/y", "x/z", "x", "emptydir"}) {
    fs::last_write_time(src(rel), fs::last_write_time(src(rel)) - std::chrono::hours(50 + std::string(rel).size()));
  }
  ASSERT_EQ(agent_.run({"backup-now"}).status, 0);

  AgentRun list = agent_.run({"snapshots"});
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_TRUE(list.out.starts_with("Backups of \"Docs\" on \"")) << list.out;
  EXPECT_NE(list.out.find("  complete       5 files  9.0 MiB\n"), std::string::npos) << list.out;

  AgentRun r = restore({});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("Restoring \"Docs\" from ")) << r.out;
  EXPECT_NE(r.out.find("Restored 5 files (9.0 MiB), 5 folders, 0 links; 0 skipped, 0 failed.\n"), std::string::npos)
      << r.out;
  std::string root = restored(agent_.windows() ? agent_.path(src()) : src());
  std::replace(root.begin(), root.end(), '\\', '/');
  // The files land below their whole backed-up path, and the summary says where.
  EXPECT_NE(r.out.find("\nEverything restored is under " + agent_.path(root) + "\nRestored 5 files"), std::string::npos)
      << r.out;
  for (const auto& e : fs::recursive_directory_iterator(src())) {
    std::string rel = e.path().string().substr(src().size());
    std::string copy = root + rel;
    ASSERT_TRUE(fs::exists(copy)) << copy;
    EXPECT_EQ(fs::is_directory(copy), e.is_directory()) << rel;
    EXPECT_EQ(mtimeOf(copy), mtimeOf(e.path().string())) << rel;
    if (e.is_regular_file()) {
      EXPECT_EQ(readFile(copy).value(), readFile(e.path().string()).value()) << rel;
    }
  }
  EXPECT_EQ(mtimeOf(root), mtimeOf(src()));

  // A second run changes nothing and says why.
  AgentRun again = restore({});
  EXPECT_EQ(again.status, 0);
  EXPECT_NE(again.out.find("Restored 0 files (0 B), 5 folders, 0 links; 5 skipped, 0 failed.\n"), std::string::npos);
  EXPECT_NE(again.err.find("  exists, not overwritten: "), std::string::npos);
}

// A snapshot is named by its id or by a unique beginning of it of at least
// 8 characters; one that names none is said to be none of the job's.
TEST_F(RestoreTest, ASnapshotIsNamedByTheBeginningOfItsId) {
  std::string snap = importManifest("{\"v\":1}\n{\"p\":\"/p\",\"t\":\"d\",\"m\":1}\n");
  for (size_t length : {size_t{8}, snap.size() - 1, snap.size()}) {
    AgentRun r = agent_.run({"files", "--snapshot", snap.substr(0, length)});
    EXPECT_EQ(r.status, 0) << length << ": " << r.err;
    EXPECT_EQ(r.out, "/p\n") << length;
  }
  AgentRun shorter = agent_.run({"files", "--snapshot", snap.substr(0, 7)});
  EXPECT_EQ(shorter.status, 1);
  EXPECT_EQ(shorter.err, "error: no snapshot \"" + snap.substr(0, 7) + "\" of job \"Docs\"\n");
  AgentRun other = agent_.run({"files", "--snapshot", "snap_zzzzzzzz"});
  EXPECT_EQ(other.err, "error: no snapshot \"snap_zzzzzzzz\" of job \"Docs\"\n");
}

// Several --path restore each of them with what is below it, and nothing
// else.
TEST_F(RestoreTest, SeveralPathsRestoreEachOfThem) {
  std::string a = chunk("alpha");
  std::string text = std::string("{\"v\":1}\n") +
                     "{\"p\":\"/p/Projets/x.txt\",\"t\":\"f\",\"s\":5,\"m\":1,\"c\":[\"" + a + "\"]}\n" +
                     "{\"p\":\"/p/R\u00e9unions \u00e9quipe/y.txt\",\"t\":\"f\",\"s\":5,\"m\":1,\"c\":[\"" + a + "\"]}\n" +
                     "{\"p\":\"/p/Other/z.txt\",\"t\":\"f\",\"s\":5,\"m\":1,\"c\":[\"" + a + "\"]}\n";
  std::string snap = importManifest(text);
  AgentRun r = restore({"--snapshot", snap, "--path", "/p/Projets", "--path", "/p/R\u00e9unions \u00e9quipe"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Restored 2 files (10 B), 0 folders, 0 links; 0 skipped, 0 failed.\n"), std::string::npos) << r.out;
  EXPECT_EQ(readFile(restored("/p/Projets/x.txt")).value_or(""), "alpha");
  EXPECT_EQ(readFile(restored("/p/R\u00e9unions \u00e9quipe/y.txt")).value_or(""), "alpha");
  EXPECT_FALSE(fs::exists(restored("/p/Other")));
  EXPECT_NE(r.out.find("\nEverything restored is under " + agent_.path(restored("/p")) + "\nRestored 2 files"),
            std::string::npos)
      << r.out;

  // One file: its folder. Everything of a backup whose paths share only the
  // root: the target itself, which the summary does not repeat.
  AgentRun one = restore({"--snapshot", snap, "--path", "/p/Other/z.txt"});
  EXPECT_NE(one.out.find("\nEverything restored is under " + agent_.path(restored("/p/Other")) + "\nRestored 1 files"),
            std::string::npos)
      << one.out;
  std::string apart = importManifest(std::string("{\"v\":1}\n") +
                                     "{\"p\":\"/q/x.txt\",\"t\":\"f\",\"s\":5,\"m\":1,\"c\":[\"" + a + "\"]}\n" +
                                     "{\"p\":\"/r/y.txt\",\"t\":\"f\",\"s\":5,\"m\":1,\"c\":[\"" + a + "\"]}\n");
  AgentRun everything = restore({"--snapshot", apart});
  EXPECT_EQ(everything.out.find("Everything restored is under"), std::string::npos) << everything.out;
}

TEST_F(RestoreTest, HandMadeManifests) {
  std::string a = chunk("alpha"), b = chunk("bravo!");
  // The header follows a blank line and does not begin with "v". Sub has no entry of its own, so
  // the restore has to make it for b.txt. Mode 438 is 0666 in octal.
  std::string text = std::string("\n{\"agent\":\"1.2.1\",\"v\":1}\n") +
                     "{\"p\":\"C:/Data\",\"t\":\"d\",\"m\":1000000}\n\n" +
                     "{\"p\":\"C:/Data/a.txt\",\"t\":\"f\",\"s\":5,\"m\":1000001,\"mode\":438,\"c\":[\"" + a + "\"]}\r\n" +
                     "{\"p\":\"C:/Data/Sub/b.txt\",\"t\":\"f\",\"s\":6,\"m\":1000002,\"c\":[\"" + b + "\"]}\n" +
                     "{\"p\":\"C:/Data/link\",\"t\":\"l\",\"m\":1,\"target\":\"a.txt\"}\n" +
                     "{\"p\":\"C:/Other/c.txt\",\"t\":\"f\",\"s\":5,\"m\":3,\"c\":[\"" + a + "\"]}\n";
  // The cuts ignore line ends: the first entry's line is split at 30 and 31, leaving a piece of a
  // single byte, and 150 falls inside the chunk name of a.txt. Lines have to be joined across
  // pieces before they are parsed.
  std::string snap = importManifest(text, {30, 31, 150});
  // Backslashes separate, and letter case is ignored, only on Windows.
  AgentRun r = restore({"--snapshot", snap, "--path", agent_.windows() ? "c:\\data\\" : "C:/Data/"});
  ASSERT_EQ(r.status, 0) << r.err;
  // 11 B is 5 for a.txt plus 6 for b.txt. Sub is not counted because it has no entry, and
  // C:/Other/c.txt lies outside --path, so it is in no count at all.
  EXPECT_NE(r.out.find("Restored 2 files (11 B), 1 folders, 0 links; 1 skipped, 0 failed.\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.err, "  skipped symbolic link C:/Data/link -> a.txt\n");
  EXPECT_EQ(readFile(restored("C:/Data/Sub/b.txt")).value(), "bravo!");
  EXPECT_EQ(mtimeOf(restored("C:/Data/a.txt")), 1000001);
  // Writing a.txt and Sub into the folder changes its time, so this holds only if folder times are
  // set after the files.
  EXPECT_EQ(mtimeOf(restored("C:/Data")), 1000000);
  EXPECT_FALSE(fs::exists(restored("C:/Other/c.txt")));

  // --overwrite replaces in one rename and sets the backed-up time.
  writeTree(restored("C:/Data/a.txt"), "local change");
  AgentRun over = restore({"--snapshot", snap, "--path", "C:/Data/a.txt", "--overwrite"});
  EXPECT_EQ(over.status, 0) << over.err;
  EXPECT_EQ(readFile(restored("C:/Data/a.txt")).value(), "alpha");
  EXPECT_EQ(mtimeOf(restored("C:/Data/a.txt")), 1000001);
  EXPECT_FALSE(fs::exists(restored("C:/Data/a.txt") + ".ombrix-restore"));
}

TEST_F(RestoreTest, FailuresAreCountedAndLeaveFilesAlone) {
  std::string good = chunk("good"), damaged = chunk("will be damaged"), shortChunk = chunk("12345");
  // The stored bytes change but the name stays, so the agent's hash check has to notice it.
  server_.admin({"corrupt-chunk", "--chunk", damaged});
  // short.txt claims 10 bytes while its one chunk holds 5: the chunk passes its hash check and the
  // file still fails on its size. The entry "empty" has neither a size nor chunks and is a valid
  // file.
  std::string text = "{\"v\":1}\n"
                     "{\"p\":\"/d/ok.txt\",\"t\":\"f\",\"s\":4,\"m\":7,\"c\":[\"" + good + "\"]}\n" +
                     "{\"p\":\"/d/damaged.txt\",\"t\":\"f\",\"s\":15,\"m\":7,\"c\":[\"" + damaged + "\"]}\n" +
                     "{\"p\":\"/d/short.txt\",\"t\":\"f\",\"s\":10,\"m\":7,\"c\":[\"" + shortChunk + "\"]}\n" +
                     "{\"p\":\"/d/../../escape.txt\",\"t\":\"f\",\"s\":4,\"m\":7,\"c\":[\"" + good + "\"]}\n" +
                     "{\"p\":\"/d/empty\",\"t\":\"f\",\"m\":7}\n";
  std::string snap = importManifest(text);
  // With --overwrite this file may be replaced, but its chunk is damaged, so the old content has
  // to survive.
  writeTree(restored("/d/damaged.txt"), "keep me");
  AgentRun r = restore({"--snapshot", snap, "--overwrite"});
  EXPECT_EQ(r.status, 1);
  // ok.txt and empty are restored, 4 + 0 bytes. The damaged file, the short one and the unsafe
  // path are the three failures.
  EXPECT_TRUE(r.out.ends_with("Restored 2 files (4 B), 0 folders, 0 links; 0 skipped, 3 failed.\n")) << r.out;
  EXPECT_TRUE(r.err.ends_with("error: 3 item(s) could not be restored\n")) << r.err;
  auto localOf = [&](const std::string& p) { return agent_.path(restored(p)); };
  EXPECT_NE(r.err.find("  failed: " + localOf("/d/damaged.txt") + ": chunk " + damaged.substr(0, 12) +
                       "\xe2\x80\xa6 is damaged (hash mismatch)\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("  failed: " + localOf("/d/short.txt") + ": size mismatch (5 of 10 bytes)\n"), std::string::npos)
      << r.err;
  // The line says "skipped", yet the entry counts as failed and so leads to exit status 1.
  EXPECT_NE(r.err.find("  skipped: refusing unsafe path \"/d/../../escape.txt\"\n"), std::string::npos) << r.err;
  EXPECT_EQ(readFile(restored("/d/damaged.txt")).value(), "keep me");
  EXPECT_FALSE(fs::exists(restored("/d/short.txt")));
  EXPECT_EQ(readFile(restored("/d/empty")).value(), "");
  EXPECT_FALSE(fs::exists(dir_.file("escape.txt")));
  for (const auto& e : fs::recursive_directory_iterator(out())) {
    EXPECT_FALSE(e.path().string().ends_with(".ombrix-restore")) << e.path();
  }
}

// Under Wine a Unix link is a reparse point in its folder's listing, while
// the handle opened at it is its target's folder.
TEST_F(RestoreTest, PlantedLinksAreNeverFollowed) {
  std::string outside = dir_.file("outside");
  fs::create_directories(outside);
  std::string a = chunk("alpha");
  std::string text = "{\"v\":1}\n"
                     "{\"p\":\"/via/dir\",\"t\":\"d\",\"m\":1}\n"
                     "{\"p\":\"/via/dir/f.txt\",\"t\":\"f\",\"s\":5,\"m\":1,\"c\":[\"" + a + "\"]}\n" +
                     "{\"p\":\"/deep/x/f.txt\",\"t\":\"f\",\"s\":5,\"m\":1,\"c\":[\"" + a + "\"]}\n" +
                     "{\"p\":\"/tmpname/f.txt\",\"t\":\"f\",\"s\":5,\"m\":1,\"c\":[\"" + a + "\"]}\n";
  std::string snap = importManifest(text);
  fs::create_directories(out("deep"));
  fs::create_directory_symlink(outside, out("via"));        // a link right below the target
  fs::create_directory_symlink(outside, out("deep/x"));     // and one further down
  fs::create_directories(out("tmpname"));
  fs::create_symlink(outside + "/stolen", out("tmpname/f.txt.ombrix-restore"));  // a link at the temporary name

  AgentRun r = restore({"--snapshot", snap});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("Restored 1 files (5 B), 0 folders, 0 links; 0 skipped, 3 failed.\n"), std::string::npos)
      << r.out << r.err;
  EXPECT_NE(r.err.find("which is not a folder"), std::string::npos) << r.err;
  EXPECT_TRUE(fs::is_empty(outside)) << "nothing may be written through a link";
  EXPECT_EQ(readFile(out("tmpname/f.txt")).value(), "alpha");
  EXPECT_TRUE(fs::is_symlink(out("tmpname/f.txt.ombrix-restore"))) << "not the restore's to remove";
}

// In place, a folder on the way that was replaced by a link since the
// backup is refused as below a target folder.
TEST_F(RestoreTest, InPlaceNeverWritesThroughALinkPlantedOnTheWay) {
  writeTree(src("sub/a.txt"), "alpha");
  writeTree(src("sub/deeper/b.txt"), "beta");
  ASSERT_EQ(agent_.run({"backup-now"}).status, 0);
  std::string outside = dir_.file("outside");
  fs::create_directories(outside);
  fs::remove_all(src("sub"));
  fs::create_directory_symlink(outside, src("sub"));

  AgentRun r = agent_.run({"restore", "--in-place", "--overwrite"});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.err.find("refusing to restore through " + quote(agent_.path(src("sub"))) + ", which is not a folder"),
            std::string::npos)
      << r.err;
  EXPECT_TRUE(fs::is_empty(outside)) << "nothing may be written through a link";
}

// With --overwrite the item's own place may hold a link: the rename
// replaces the link itself and never writes through it.
TEST_F(RestoreTest, OverwriteReplacesALinkAtTheFilesPlace) {
  if (agent_.windows()) GTEST_SKIP() << "Wine cannot make Windows links";
  writeTree(dir_.file("outside/target.txt"), "outside");
  std::string a = chunk("alpha");
  // There is no header line, so the first line is already an entry.
  std::string snap = importManifest("{\"p\":\"/d/f.txt\",\"t\":\"f\",\"s\":5,\"m\":1,\"c\":[\"" + a + "\"]}\n");
  fs::create_directories(out("d"));
  fs::create_symlink(dir_.file("outside/target.txt"), out("d/f.txt"));
  AgentRun r = restore({"--snapshot", snap, "--overwrite"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(fs::is_symlink(out("d/f.txt")));
  EXPECT_EQ(readFile(out("d/f.txt")).value(), "alpha");
  EXPECT_EQ(readFile(dir_.file("outside/target.txt")).value(), "outside");
}

// Builds one manifest line for a file. The mode is written as a decimal number, 0644 becoming 420,
// and the size has to equal the sum of the chunks unless the test wants a size mismatch.
std::string fileLine(const std::string& p, int64_t size, uint32_t mode, const std::vector<std::string>& chunks) {
  Json line = {{"p", p}, {"t", "f"}, {"s", size}, {"m", 1700000000}, {"mode", mode}, {"c", chunks}};
  return line.dump() + "\n";
}

// The same for a folder, which has no size and no chunks.
std::string dirLine(const std::string& p, uint32_t mode) {
  return Json{{"p", p}, {"t", "d"}, {"m", 1700000000}, {"mode", mode}}.dump() + "\n";
}

TEST_F(RestoreTest, AFetchThatFailsMidFileFailsOnlyThatFile) {
  std::string one = chunk("one"), two = chunk("two"), gone = shaHex("never stored");
  // a.txt fails at its second chunk, after "one" was available and with "two" still to come. b.txt
  // needs the same two chunks in the other order, and c.txt meets the missing chunk again.
  std::string snap = importManifest(fileLine("/d/a.txt", 9, 0644, {one, gone, two}) +
                                    fileLine("/d/b.txt", 6, 0644, {two, one}) + fileLine("/d/c.txt", 3, 0644, {gone}) +
                                    fileLine("/d/d.txt", 3, 0644, {one}));
  AgentRun r = restore({"--snapshot", snap});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.out.ends_with("Restored 2 files (9 B), 0 folders, 0 links; 0 skipped, 2 failed.\n")) << r.out;
  EXPECT_NE(r.err.find("  failed: " + agent_.path(restored("/d/a.txt")) + ": server said 404"), std::string::npos)
      << r.err;
  EXPECT_FALSE(fs::exists(restored("/d/a.txt")));
  // b.txt must get its own chunks in its own order, whatever was fetched for a.txt and not used.
  EXPECT_EQ(readFile(restored("/d/b.txt")).value(), "twoone");
  EXPECT_EQ(readFile(restored("/d/d.txt")).value(), "one");
  for (const auto& e : fs::recursive_directory_iterator(out())) {
    EXPECT_FALSE(e.path().string().ends_with(".ombrix-restore")) << e.path();
  }
}

// A server that cannot serve a chunk ends the restore after that chunk's
// retries, with that error: the fetches beside it end at once, and no other
// file is tried (each would take a full round of retries). A chunk that the
// server says is missing fails only its file (above).
TEST_F(RestoreTest, AServerThatCannotServeAChunkEndsTheRestore) {
  if (agent_.windows()) GTEST_SKIP() << "runs the restore in this process";
  ScopedEnv homeSetting("OMBRIX_BACKUP_HOME", dir_.file("home"));
  constexpr int kFiles = 40;
  std::vector<std::string> chunks;
  std::vector<Entry> entries;
  for (int i = 0; i < kFiles; ++i) {
    chunks.push_back(chunk("file " + std::to_string(i) + "!"));
    entries.push_back({"/d/f" + std::to_string(i), "f", 7, 1700000000, 0644, {chunks.back()}});
  }
  server_.admin({"fault", "--method", "GET", "--path", ".*/chunks/[0-9a-f]+", "--status", "503", "--times", "10000"});
  Config config = loadConfig().value();
  Client client(config.Server, config.Token);
  std::atomic<int> waits = 0;  // the fetchers wait on their own threads
  client.wait = [&](std::chrono::seconds) { ++waits; };
  RestoreEvents events;
  int failed = 0;
  events.failed = [&](const Entry&, const RestoreStep&, RestoreStage, const std::string&) { ++failed; };
  RestorePlan plan{{Placement::Kind::intoFolder, out()}, {""}};
  auto run = runRestore(client, eachOf(entries), plan, events);
  ASSERT_TRUE(run) << run.error().message();
  ASSERT_TRUE(run->ended) << "failed " << run->stats.Failed << " of " << kFiles;
  const Unfetched* unfetched = run->ended->find<Unfetched>();
  ASSERT_NE(unfetched, nullptr) << run->ended->message();
  EXPECT_EQ(run->ended->message(), "server said 503: Service Unavailable");
  EXPECT_NE(std::ranges::find(chunks.begin(), chunks.begin() + kFetchesInFlight, unfetched->chunk),
            chunks.begin() + kFetchesInFlight);
  EXPECT_EQ(run->stats.Failed, 0);
  EXPECT_EQ(failed, 0);
  // (The server counts a request after its answer, so a count may lag by one.)
  int chunksAsked = server_.chunksAsked(chunks, kAttempts);
  EXPECT_LE(chunksAsked, static_cast<int>(kFetchesInFlight));
  EXPECT_LE(waits, chunksAsked * kAttempts);
  for (const auto& e : fs::recursive_directory_iterator(out())) {
    EXPECT_TRUE(e.is_directory()) << "left behind: " << e.path();
  }
}

// With --overwrite, the look at files in place (each one read and hashed)
// heeds the stop between chunks: a restore over large files ends at once,
// not after reading them all. The stop comes while the first is read.
TEST_F(RestoreTest, TheStopEndsTheLookAtFilesInPlace) {
  if (agent_.windows()) GTEST_SKIP() << "runs the restore in this process";
  ScopedEnv homeSetting("OMBRIX_BACKUP_HOME", dir_.file("home"));
  constexpr int64_t kSize = int64_t{8} << 30;  // holes: as fast to read as the disk allows, and no room taken
  std::vector<Entry> entries;
  for (int i = 0; i < 4; ++i) {
    std::string p = "/big/f" + std::to_string(i);
    entries.push_back({p, "f", kSize, 1700000000, 0644, std::vector<std::string>(kSize / kChunkBytes, zeroChunkName())});
    fs::create_directories(restored("/big"));
    std::ofstream(restored(p)).close();
    fs::resize_file(restored(p), kSize);
  }
  Config config = loadConfig().value();
  StopSignal stop;
  Client client = Client(config.Server, config.Token).withStop(&stop);
  // The stop once this process holds the first file open: it is being read.
  std::atomic<bool> done = false;
  std::chrono::steady_clock::time_point stoppedAt;
  std::thread stopper([&] {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    auto reading = [&] {
      for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        if (fs::read_symlink(fd.path(), error) == fs::path(restored("/big/f0"))) return true;
      }
      return false;
    };
    while (!done && !reading() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    stoppedAt = std::chrono::steady_clock::now();
    stop.request();
  });
  RestorePlan plan{{Placement::Kind::intoFolder, out()}, {""}, true};
  auto run = runRestore(client, eachOf(entries), plan, RestoreEvents());
  auto endedAt = std::chrono::steady_clock::now();
  done = true;
  stopper.join();
  ASSERT_TRUE(run) << run.error().message();
  ASSERT_TRUE(run->ended);
  EXPECT_TRUE(run->ended->find<Stopped>()) << run->ended->message();
  EXPECT_EQ(run->stats.InPlace, 0);
  EXPECT_LT(endedAt - stoppedAt, std::chrono::seconds(5));
}

// The command line says which chunk ended the restore and why, once; a
// refused token is not tried again.
TEST_F(RestoreTest, ARefusedChunkEndsTheRestoreWithOneError) {
  std::string lines;
  std::vector<std::string> chunks;  // not the manifest's pieces
  for (char name = 'a'; name <= 'l'; ++name) {
    chunks.push_back(chunk({name}));
    lines += fileLine("/d/" + std::string(1, name), 1, 0644, {chunks.back()});
  }
  std::string snap = importManifest(lines);
  server_.admin({"fault", "--method", "GET", "--path", ".*/chunks/(" + join(chunks, "|") + ")", "--status", "401",
                 "--times", "1000"});
  AgentRun r = restore({"--snapshot", snap});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_EQ(r.out.find("Restored "), std::string::npos) << r.out;
  EXPECT_TRUE(r.err.starts_with("error: chunk ")) << r.err;
  EXPECT_NE(r.err.find("\xe2\x80\xa6 could not be fetched, so the restore stopped after 0 file(s) (0 B); those stay "
                       "restored and nothing half-written is left: server said 401"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
}

// Small files over a slow link: the chunks of several files are fetched at
// once, so the restore takes a fraction of one round trip per file, and
// every file still gets its own bytes.
TEST_F(RestoreTest, ManySmallFilesAreFetchedSeveralAtOnce) {
  constexpr int kFiles = 24, kDelayMs = 500;
  std::string lines;
  for (int i = 0; i < kFiles; ++i) {
    std::string content = "file " + std::to_string(i);
    auto size = static_cast<int64_t>(content.size());
    lines += fileLine("/d/f" + std::to_string(i) + ".txt", size, 0644, {chunk(content)});
  }
  std::string snap = importManifest(lines);
  std::string delay = std::to_string(kDelayMs);
  server_.admin({"fault", "--method", "GET", "--path", ".*/chunks/.*", "--delay-ms", delay, "--times", "1000"});
  auto startedAt = std::chrono::steady_clock::now();
  AgentRun r = restore({"--snapshot", snap});
  auto took = std::chrono::steady_clock::now() - startedAt;
  ASSERT_EQ(r.status, 0) << r.err;
  for (int i = 0; i < kFiles; ++i) {
    EXPECT_EQ(readFile(restored("/d/f" + std::to_string(i) + ".txt")).value_or(""), "file " + std::to_string(i));
  }
  // One request at a time cannot take less than every delay added up.
  EXPECT_LT(took, std::chrono::milliseconds(kFiles * kDelayMs * 3 / 4));
}

// A list longer than one batch of the restore: entries far apart are still
// judged against each other (the same path twice, a file below a file),
// and a manifest in several pieces is read again for the writing.
TEST_F(RestoreTest, EntriesFarApartInALongListAreJudgedTogether) {
  std::string one = chunk("one"), two = chunk("two");
  std::string text = fileLine("/d/a", 3, 0644, {one});
  for (int i = 0; i < 5000; ++i) text += dirLine("/x/" + std::to_string(i), 0755);  // not selected
  text += fileLine("/d/a", 3, 0644, {two}) + fileLine("/d/a/b", 3, 0644, {two}) + fileLine("/d/c", 3, 0644, {two});
  std::string snap = importManifest(text, {text.size() / 3, text.size() * 2 / 3});
  AgentRun r = restore({"--snapshot", snap, "--path", "/d"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.out.ends_with("Restored 2 files (6 B), 0 folders, 0 links; 0 skipped, 2 failed.\n")) << r.out;
  EXPECT_NE(r.err.find("\"/d/a\" lands on the same place as \"/d/a\""), std::string::npos) << r.err;
  std::string through =
      "refusing to restore through " + quote(agent_.path(restored("/d/a"))) + ", which is not a folder";
  EXPECT_NE(r.err.find(through), std::string::npos) << r.err;
  EXPECT_EQ(readFile(restored("/d/a")).value(), "one");
  EXPECT_EQ(readFile(restored("/d/c")).value(), "two");
  EXPECT_FALSE(fs::exists(out("x")));
}

// With --overwrite, a file that holds the backup's bytes already is left as
// it is and its chunks are not fetched (here they could not be); one with
// other bytes of the same size, or one chunk more, is written over.
TEST_F(RestoreTest, OverwriteLeavesFilesThatHoldTheBackupsBytes) {
  std::string whole(4u << 20, 'w');
  std::string big = chunk(whole), tail = chunk("tail"), same = chunk("same"), other = chunk("othr");
  std::string snap = importManifest(fileLine("/d/big", static_cast<int64_t>(whole.size()) + 4, 0644, {big, tail}) +
                                    fileLine("/d/same", 4, 0644, {same}) + fileLine("/d/changed", 4, 0644, {other}) +
                                    fileLine("/d/longer", 4, 0644, {other}));
  ASSERT_EQ(restore({"--snapshot", snap}).status, 0);
  writeTree(restored("/d/changed"), "CHNG");
  writeTree(restored("/d/longer"), "othr plus");
  for (const std::string& name : {big, tail, same}) {
    server_.admin({"fault", "--method", "GET", "--path", ".*/chunks/" + name, "--status", "404", "--times", "100"});
  }
  AgentRun r = restore({"--snapshot", snap, "--overwrite"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.ends_with("Restored 2 files (8 B), 0 folders, 0 links; 0 skipped, 0 failed.\n"
                              "2 file(s) already held the backup's content and were left as they were.\n"))
      << r.out;
  EXPECT_EQ(readFile(restored("/d/changed")).value(), "othr");
  EXPECT_EQ(readFile(restored("/d/longer")).value(), "othr");
  EXPECT_EQ(readFile(restored("/d/big")).value(), whole + "tail");
  for (const std::string& name : {big, tail, same}) {
    EXPECT_EQ(server_.requests("GET", "/api/v1/backup/agent/chunks/" + name), 1) << "only the first restore's";
  }
}

// Without --overwrite, the first 50 files that exist are named, the rest
// counted in one line; the summary counts them all.
TEST_F(RestoreTest, FilesThatExistBeyondTheFirstFiftyAreCounted) {
  std::string one = chunk("one");
  std::string lines;
  for (int i = 0; i < 60; ++i) lines += fileLine("/d/f" + std::to_string(100 + i), 3, 0644, {one});
  std::string snap = importManifest(lines);
  ASSERT_EQ(restore({"--snapshot", snap}).status, 0);
  AgentRun r = restore({"--snapshot", snap});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.ends_with("Restored 0 files (0 B), 0 folders, 0 links; 60 skipped, 0 failed.\n")) << r.out;
  std::string expected;
  for (int i = 0; i < 50; ++i) {
    expected += "  exists, not overwritten: " + agent_.path(restored("/d/f" + std::to_string(100 + i))) + "\n";
  }
  EXPECT_EQ(r.err, expected + "  (and 10 more that exist, not overwritten)\n");
}

// A folder made for a file that then fails is removed again, and made anew
// for the next file that lands in it; the folders held open between files
// never keep the removed one.
TEST_F(RestoreTest, AFolderMadeForAFailedFileIsMadeAgainForTheNext) {
  std::string one = chunk("one"), gone = shaHex("never stored");
  // The folder n is made for a.txt, removed when that fails, and made again for b.txt. m/x goes
  // through the same twice without ever keeping a file, while n has to stay because b.txt is in
  // it.
  std::string snap = importManifest(fileLine("/n/a.txt", 3, 0644, {gone}) + fileLine("/n/b.txt", 3, 0644, {one}) +
                                    fileLine("/m/x/c.txt", 3, 0644, {gone}) + fileLine("/n/y/d.txt", 3, 0644, {one}) +
                                    fileLine("/m/x/e.txt", 3, 0644, {gone}));
  AgentRun r = restore({"--snapshot", snap});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.out.ends_with("Restored 2 files (6 B), 0 folders, 0 links; 0 skipped, 3 failed.\n")) << r.out;
  EXPECT_EQ(readFile(restored("/n/b.txt")).value(), "one");
  EXPECT_EQ(readFile(restored("/n/y/d.txt")).value(), "one");
  EXPECT_FALSE(fs::exists(restored("/n/a.txt")));
  // Both levels made for the failed files are gone, not just the lower one, x.
  EXPECT_FALSE(fs::exists(restored("/m")));
}

// Whether a place is taken is judged when its entry's turn comes: a file
// written earlier in the same restore can make a folder at a later file's
// place.
// A file whose place an earlier entry needs as its folder fails, decided
// before anything is written (as a verify decides it).
TEST_F(RestoreTest, APlaceMadeByAnEarlierEntryIsNotOverwritten) {
  std::string one = chunk("one");
  std::string snap = importManifest(fileLine("/d/x/y.txt", 3, 0644, {one}) + fileLine("/d/x", 3, 0644, {one}));
  AgentRun r = restore({"--snapshot", snap});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_TRUE(r.out.ends_with("Restored 1 files (3 B), 0 folders, 0 links; 0 skipped, 1 failed.\n")) << r.out;
  EXPECT_NE(r.err.find("  failed: " + agent_.path(restored("/d/x")) +
                       ": \"/d/x\" lands on the same place as the folder of \"/d/x/y.txt\"\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(readFile(restored("/d/x/y.txt")).value(), "one");
}

// A file deeper than the system takes a path in one piece (PATH_MAX) is
// looked for through the folders above it, as it is written: found, it is
// left as it is.
TEST_F(RestoreTest, ATakenPlaceBeyondThePathLimitIsLeftAlone) {
  std::vector<std::string> names;
  // Each name is 203 bytes, within the usual limit of 255 for one name. Twenty of them with their
  // slashes make 4080 bytes, and "/d" and "/f.txt" bring that to 4088, so the path of out/ in
  // front takes the whole past Linux's limit of 4096.
  for (char c = 'a'; c < 'a' + 20; ++c) names.push_back(std::string(202, 'n') + c);
  names.push_back("f.txt");
  std::string deep = "/d";
  for (const std::string& name : names) deep += "/" + name;
  std::vector<std::string> local = names;
  local.insert(local.begin(), "d");
  fs::create_directories(out());
  // The names are handed over as a list, as the full path is too long for a single system call.
  writeDeep(out(), local, "the user's own");
  AgentRun r = restore({"--snapshot", importManifest(fileLine(deep, 5, 0644, {chunk("alpha")}))});
  EXPECT_EQ(readDeep(out(), local), "the user's own");
  // Wine reaches these folders through Linux paths, which cannot be that
  // long: it cannot open them, and that fails the item instead of counting
  // the place as free.
  const char* counts = agent_.windows() ? "0 skipped, 1 failed" : "1 skipped, 0 failed";
  EXPECT_TRUE(r.out.ends_with("Restored 0 files (0 B), 0 folders, 0 links; " + std::string(counts) + ".\n")) << r.out;
}

// Two names are one place only where the file system takes them for one:
// NTFS upper-cases one character for one, so "a.txt" and "A.TXT" are one
// place there, while "k.txt" and "\u212a.txt" (the KELVIN SIGN) are two.
TEST_F(RestoreTest, NamesAreOnePlaceOnlyWhereTheFileSystemTakesThemForOne) {
  std::string a = chunk("alpha"), b = chunk("bravo!");
  // Unicode lower-cases the KELVIN SIGN to "k", so comparing lower-cased names would wrongly take
  // the first two entries for one place.
  std::string snap = importManifest(fileLine("/c/k.txt", 5, 0644, {a}) + fileLine("/c/\u212a.txt", 6, 0644, {b}) +
                                    fileLine("/c/a.txt", 5, 0644, {a}) + fileLine("/c/A.TXT", 6, 0644, {b}));
  AgentRun r = restore({"--snapshot", snap});
  EXPECT_EQ(readFile(restored("/c/k.txt")).value_or(""), "alpha") << r.err;
  EXPECT_EQ(readFile(restored("/c/\u212a.txt")).value_or(""), "bravo!") << r.err;
  // Where two names are one place, the first entry keeps it and the second fails, without
  // replacing the file just restored.
  if (agent_.windows()) {
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(": \"/c/A.TXT\" lands on the same place as \"/c/a.txt\"\n"), std::string::npos) << r.err;
    EXPECT_EQ(readFile(restored("/c/a.txt")).value_or(""), "alpha");
  } else {
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(readFile(restored("/c/A.TXT")).value_or(""), "bravo!");
  }
}

TEST_F(RestoreTest, PlacesModesHolesAndTheRoot) {
  std::string a = chunk("alpha"), tail = chunk("tail");
  std::string zeros = shaHex(std::string(4u << 20, '\0'));  // never stored: a hole needs no fetch
  // 300 bytes is more than the usual limit of 255 for one name, so this entry cannot be written
  // although the folders above it could be made.
  std::string longName(300, 'n');
  std::string text = dirLine("/", 0755) +                                       // a backup of "/"
                     fileLine("/top.txt", 5, 0644, {a}) +
                     fileLine("C:/x/f.txt", 5, 0644, {a}) +
                     fileLine("C/x/f.txt", 5, 0644, {a}) +                       // lands on the same place
                     fileLine("/keep.txt", 5, 0644, {a}) +
                     fileLine("/m/ro.txt", 5, 0444, {a}) +
                     fileLine("/m/setid", 5, 04755, {a}) +
                     dirLine("/m/locked", 0555) +
                     fileLine("/m/locked/in.txt", 5, 0600, {a}) +
                     fileLine("/s/disk.img", (8 << 20) + 4, 0644, {zeros, zeros, tail}) +
                     fileLine("/long/a/" + longName + "/f.txt", 5, 0644, {a}) +
                     dirLine("/pre", 0777) +                                      // exists: keeps its mode
                     fileLine("/", 5, 0644, {a});                                 // never in the target's place
  std::string snap = importManifest(text);
  // A user's file may have the name a temporary file would take; it must be neither overwritten
  // nor removed.
  writeTree(out("keep.txt.ombrix-restore"), "the user's own file");
  fs::create_directories(out("pre"));
  // The folder has mode 0700 while its entry asks for 0777, so the two can be told apart
  // afterwards.
  fs::permissions(out("pre"), fs::perms::owner_all);

  AgentRun r = restore({"--snapshot", snap});
  EXPECT_EQ(r.status, 1);
  // Besides the name that is too long, the second file for C/x/f.txt and the file "/" fail. The
  // three folders are "/", /m/locked and /pre, the ones with entries of their own.
  EXPECT_NE(r.out.find("Restored 7 files (8.0 MiB), 3 folders, 0 links; 0 skipped, 3 failed.\n"), std::string::npos)
      << r.out << r.err;
  // "C:/x/f.txt" loses its colon on the way to a local path and becomes C/x/f.txt, the place the
  // next entry names directly.
  EXPECT_NE(r.err.find(": \"C/x/f.txt\" lands on the same place as \"C:/x/f.txt\"\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("  skipped: refusing to put the file \"/\" in the place of the target folder\n"), std::string::npos)
      << r.err;
  EXPECT_EQ(readFile(out("top.txt")).value(), "alpha");
  EXPECT_EQ(readFile(out("keep.txt.ombrix-restore")).value(), "the user's own file");
  EXPECT_FALSE(fs::exists(out("long"))) << "a refused path leaves no folders behind";
  std::string disk = readFile(out("s/disk.img")).value();
  // Two chunks of 4 MiB of zeros and the 4 bytes of "tail" read back as 8388612 bytes, so the
  // holes count towards the size.
  EXPECT_EQ(disk, std::string(8u << 20, '\0') + "tail");
  for (const auto& e : fs::recursive_directory_iterator(out())) {
    // The suffix would not do for this check, since the user's keep.txt.ombrix-restore has it and
    // must stay. No entry here has a name that begins with a dot.
    EXPECT_FALSE(e.path().filename().string().starts_with(".")) << "a temporary file was left: " << e.path();
  }

  struct stat st;
  ASSERT_EQ(stat(out("m/ro.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0222, 0u) << "read-only stays read-only";
  if (agent_.windows()) return;  // Windows keeps only the read-only attribute
  EXPECT_EQ(st.st_mode & 07777, 0444u);
  ASSERT_EQ(stat(out("pre").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u) << "a folder that was there keeps its permissions";
  ASSERT_EQ(stat(out("m/setid").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u) << "never a set-id bit";
  ASSERT_EQ(stat(out("m/locked").c_str(), &st), 0);
  // The folder ends without write permission although in.txt had to be written into it, so its
  // mode has to be set after its content.
  EXPECT_EQ(st.st_mode & 07777, 0555u);
  EXPECT_EQ(readFile(out("m/locked/in.txt")).value(), "alpha");
  ASSERT_EQ(stat(out("s/disk.img").c_str(), &st), 0);
  // st_blocks counts units of 512 bytes. A file of 8 MiB that takes less than 1 MiB on disk cannot
  // have had its zeros written out.
  EXPECT_LT(st.st_blocks * 512, 1 << 20) << "zero chunks are holes";
  // In a folder of mode 0555 an ordinary user cannot delete in.txt, so write permission is given
  // back for the cleanup.
  fs::permissions(out("m/locked"), fs::perms::owner_all);
}

TEST_F(RestoreTest, InterruptStopsBetweenChunksAndLeavesNoTemporaryFile) {
  std::vector<std::string> names;
  // Twenty different chunks, from 1000 times "a" to 1000 times "t", so no fetch can be saved
  // because two chunks are the same. Together they are the 20000 bytes the entry claims.
  for (int i = 0; i < 20; ++i) names.push_back(chunk(std::string(1000, static_cast<char>('a' + i))));
  std::string snap = importManifest(fileLine("/big.txt", 20000, 0644, names));
  // Each chunk request is held up for 300 ms, which keeps the restore busy long enough for the
  // signal to arrive before the file is complete.
  server_.admin({"fault", "--method", "GET", "--path", ".*/chunks/.*", "--delay-ms", "300", "--times", "100"});
  RunningAgent running = agent_.start({"restore", "--to", agent_.path(out()), "--snapshot", snap});
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // the file is being written
  auto stopAt = std::chrono::steady_clock::now();
  running.signal(SIGINT);
  AgentRun r = running.finish();
  // The bound allows for requests that are still waiting for their delayed answers when the signal
  // arrives.
  EXPECT_LT(std::chrono::steady_clock::now() - stopAt, std::chrono::seconds(5));
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.ends_with("error: the restore was interrupted\n")) << r.err;
  EXPECT_FALSE(fs::exists(out("big.txt")));
  for (const auto& e : fs::recursive_directory_iterator(out())) {
    // Folders may stay behind, so anything else found under out/ counts as a leftover.
    EXPECT_TRUE(e.is_directory()) << "left behind: " << e.path();
  }
}

mode_t modeOf(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// A folder the restore makes is the owner's alone while it is filled, and
// gets its own mode at the end, also when the restore is stopped: a private
// folder never shows its files to others on the way.
TEST_F(RestoreTest, AFolderIsTheOwnersAloneUntilItGetsItsModeAlsoAfterAStop) {
  if (agent_.windows()) GTEST_SKIP() << "Windows keeps no mode bits on folders";
  std::string lines = dirLine("/p", 0750);
  for (int i = 0; i < 40; ++i) {
    lines += fileLine("/p/f" + std::to_string(i), 1, 0644, {chunk(std::string(1, static_cast<char>('A' + i)))});
  }
  std::string snap = importManifest(lines);
  server_.admin({"fault", "--method", "GET", "--path", ".*/chunks/.*", "--delay-ms", "300", "--times", "1000"});
  RunningAgent running = agent_.start({"restore", "--to", agent_.path(out()), "--snapshot", snap});
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!fs::exists(out("p/f0")) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(fs::exists(out("p/f0"))) << running.errSoFar();
  EXPECT_EQ(modeOf(out("p")) & 077, 0u) << std::oct << modeOf(out("p"));
  running.signal(SIGINT);
  AgentRun r = running.finish();
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.ends_with("error: the restore was interrupted\n")) << r.err;
  EXPECT_EQ(modeOf(out("p")), 0750u) << std::oct << modeOf(out("p"));
}

// A backup of another system has permission bits that mean nothing here
// (Windows makes up 0666 and 0777): what it restores gets the modes of a
// plain create under the umask. A backup of this system keeps its own.
TEST_F(RestoreTest, ABackupOfAnotherSystemGetsThisSystemsModes) {
  if (agent_.windows()) GTEST_SKIP() << "Windows keeps only the read-only attribute";
  mode_t umaskBefore = umask(027);  // the agent's, too
  std::string a = chunk("a");
  struct Case {
    const char* os;
    mode_t file, folder;
  } cases[] = {{"windows", 0640, 0750}, {kOSName, 0666, 0777}};
  for (const Case& c : cases) {
    fs::remove_all(out());
    std::string header = Json{{"v", 1}, {"os", c.os}}.dump() + "\n";
    std::string snap = importManifest(header + dirLine("/d", 0777) + fileLine("/d/f.txt", 1, 0666, {a}));
    AgentRun r = restore({"--snapshot", snap});
    EXPECT_EQ(r.status, 0) << c.os << ": " << r.err;
    EXPECT_EQ(modeOf(out("d/f.txt")), c.file) << c.os << ": " << std::oct << modeOf(out("d/f.txt"));
    EXPECT_EQ(modeOf(out("d")), c.folder) << c.os << ": " << std::oct << modeOf(out("d"));
  }
  umask(umaskBefore);
}

// A folder listed after entries below it (a job whose paths overlap, the
// inner one first) was made by the restore for them: it is the restore's
// own and gets its mode, as one that was not there does.
TEST_F(RestoreTest, AFolderListedAfterItsContentGetsItsMode) {
  if (agent_.windows()) GTEST_SKIP() << "Windows keeps no mode bits on folders";
  std::string a = chunk("a");
  std::string snap = importManifest(dirLine("/src/sub", 0755) + fileLine("/src/sub/s.txt", 1, 0600, {a}) +
                                    dirLine("/src", 0750) + fileLine("/src/t.txt", 1, 0644, {a}));
  AgentRun r = restore({"--snapshot", snap});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(modeOf(out("src")), 0750u) << std::oct << modeOf(out("src"));
  EXPECT_EQ(modeOf(out("src/sub")), 0755u) << std::oct << modeOf(out("src/sub"));
}

// A name the file system takes for another's (under Wine, as on NTFS, the
// 8.3 short name of the first file here) is the place of the file restored
// there before: the second entry fails, and the first keeps its bytes.
TEST_F(RestoreTest, ANameThatLeadsToAFileRestoredBeforeFails) {
  std::string first = chunk("first"), second = chunk("second");
  std::string snap =
      importManifest(fileLine("/w/longfilename.txt", 5, 0644, {first}) + fileLine("/w/LONG~LMQ.TXT", 6, 0644, {second}));
  for (bool overwrite : {false, true}) {
    std::vector<std::string> args = {"--snapshot", snap};
    if (overwrite) args.push_back("--overwrite");
    AgentRun r = restore(args);
    EXPECT_EQ(readFile(restored("/w/longfilename.txt")).value_or(""), "first") << overwrite;
    if (!agent_.windows()) {
      EXPECT_EQ(readFile(restored("/w/LONG~LMQ.TXT")).value_or(""), "second") << overwrite;
      continue;
    }
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("  failed: " + agent_.path(restored("/w/LONG~LMQ.TXT")) +
                         ": \"/w/LONG~LMQ.TXT\" lands on the same place as \"/w/longfilename.txt\"\n"),
              std::string::npos)
        << r.err;
    fs::remove_all(out());
  }
}

// With --overwrite, an entry named as the short name of a file that was
// there before (Wine's, as NTFS's, 8.3 name of longfilename.txt) reaches
// that file under another name: it fails, and the file gets its own
// entry's bytes.
TEST_F(RestoreTest, AShortNameOfAnotherFileThatIsThereFails) {
  std::string snap = importManifest(fileLine("/w/LONG~LMQ.TXT", 1, 0644, {chunk("A")}) +
                                    fileLine("/w/longfilename.txt", 6, 0644, {chunk("hidden")}));
  writeTree(restored("/w/longfilename.txt"), "the user's own");
  AgentRun r = restore({"--snapshot", snap, "--overwrite"});
  EXPECT_EQ(readFile(restored("/w/longfilename.txt")).value_or(""), "hidden") << r.err;
  if (!agent_.windows()) {
    EXPECT_EQ(readFile(restored("/w/LONG~LMQ.TXT")).value_or(""), "A");
    return;
  }
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_TRUE(r.out.ends_with("Restored 1 files (6 B), 0 folders, 0 links; 0 skipped, 1 failed.\n")) << r.out;
  std::string shortName = agent_.path(restored("/w/LONG~LMQ.TXT"));
  EXPECT_NE(r.err.find("  failed: " + shortName + ": " + quote(shortName) + " lands on the same place as " +
                       quote(agent_.path(restored("/w/longfilename.txt"))) + "\n"),
            std::string::npos)
      << r.err;
}

// Without --overwrite, a file that another program puts at the place while
// the restore writes the copy is left as it is: the copy never replaces it.
TEST_F(RestoreTest, AFileThatAppearsWhileTheCopyIsWrittenIsKept) {
  std::vector<std::string> names;
  for (int i = 0; i < 4; ++i) names.push_back(chunk(std::string(1000, static_cast<char>('a' + i))));
  std::string snap = importManifest(fileLine("/d/new.txt", 4000, 0644, names));
  server_.admin({"fault", "--method", "GET", "--path", ".*/chunks/.*", "--delay-ms", "400", "--times", "4"});
  RunningAgent running = agent_.start({"restore", "--to", agent_.path(out()), "--snapshot", snap});
  auto writing = [&] {
    if (!fs::exists(out("d"))) return false;
    for (const auto& e : fs::directory_iterator(out("d"))) {
      if (e.path().string().ends_with(".ombrix-restore")) return true;
    }
    return false;
  };
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!writing() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(writing()) << running.errSoFar();
  writeTree(out("d/new.txt"), "the user's own");
  AgentRun r = running.finish();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.ends_with("Restored 0 files (0 B), 0 folders, 0 links; 1 skipped, 0 failed.\n")) << r.out;
  EXPECT_NE(r.err.find("  exists, not overwritten: " + agent_.path(out("d/new.txt")) + "\n"), std::string::npos)
      << r.err;
  EXPECT_EQ(readFile(out("d/new.txt")).value(), "the user's own");
  for (const auto& e : fs::directory_iterator(out("d"))) {
    EXPECT_EQ(e.path().filename(), "new.txt") << "left behind";
  }
}

// The first write that finds the disk full ends the restore with one
// error: the files restored before stay, nothing half-written is left, and
// no other file is tried.
TEST_F(RestoreTest, AFullDiskEndsTheRestoreWithOneError) {
  if (agent_.windows()) GTEST_SKIP() << "Wine cannot show a full disk; the mapping of ERROR_DISK_FULL is a unit test";
  if (geteuid() != 0 || runProgram({"unshare", "--mount", "true"}).status != 0) {
    GTEST_SKIP() << "needs a mount namespace to put a small file system at the target";
  }
  std::string text;
  for (int i = 0; i < 8; ++i) {
    std::string content(300 << 10, static_cast<char>('a' + i));
    text += fileLine("/p/photo" + std::to_string(i) + ".jpg", static_cast<int64_t>(content.size()), 0644,
                     {chunk(content)});
  }
  std::string snap = importManifest(text);
  fs::create_directories(out());
  ScopedEnv home("OMBRIX_BACKUP_HOME", dir_.file("home"));
  // The restore runs on a 1 MiB file system mounted at the target in a
  // mount namespace of its own; what it left there is listed from inside.
  std::string script =
      "mount -t tmpfs -o size=1m none \"$1\" || exit 9; \"$2\" restore --to \"$1\" --snapshot \"$3\"; status=$?; "
      "echo; echo left:; cd \"$1\" && find . -type f | sort; exit $status";
  AgentRun r = runProgram({"unshare", "--mount", "sh", "-c", script, "sh", out(), agent_.program(), snap});
  ASSERT_NE(r.status, 9) << r.err;
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  std::string restored = "./p/photo0.jpg\n./p/photo1.jpg\n./p/photo2.jpg\n";
  EXPECT_TRUE(r.out.ends_with("left:\n" + restored)) << r.out;
  EXPECT_EQ(r.err.find("  failed:"), std::string::npos) << r.err;
  EXPECT_TRUE(r.err.starts_with("error: the disk is full, so the restore stopped after 3 file(s) (900.0 KiB); those stay "
                                "restored and nothing half-written is left: "))
      << r.err;
  EXPECT_TRUE(r.err.ends_with("no space left on device\n")) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
}

// --in-place puts files back where they were backed up from: what is gone
// comes back, what is there stays unless --overwrite; a backup of another
// system's paths is refused as a whole.
TEST_F(RestoreTest, InPlacePutsFilesBackWhereTheyWere) {
  writeTree(src("gone.txt"), "gone");
  writeTree(src("changed.txt"), "as backed up");
  writeTree(src("sub/deep.txt"), "deep");
  ASSERT_EQ(agent_.run({"backup-now"}).status, 0);
  fs::remove(src("gone.txt"));
  fs::remove_all(src("sub"));
  writeTree(src("changed.txt"), "changed since");

  AgentRun kept = agent_.run({"restore", "--in-place"});
  EXPECT_EQ(kept.status, 0) << kept.err;
  EXPECT_TRUE(kept.out.starts_with("Restoring \"Docs\" from ")) << kept.out;
  EXPECT_NE(kept.out.find(" to where the files were\n"), std::string::npos) << kept.out;
  EXPECT_TRUE(kept.out.ends_with("Restored 2 files (8 B), 2 folders, 0 links; 1 skipped, 0 failed.\n")) << kept.out;
  EXPECT_EQ(readFile(src("gone.txt")).value_or(""), "gone");
  EXPECT_EQ(readFile(src("sub/deep.txt")).value_or(""), "deep");
  EXPECT_EQ(readFile(src("changed.txt")).value_or(""), "changed since");

  AgentRun replaced = agent_.run({"restore", "--in-place", "--overwrite", "--path", agent_.path(src("changed.txt"))});
  EXPECT_EQ(replaced.status, 0) << replaced.err;
  EXPECT_EQ(readFile(src("changed.txt")).value_or(""), "as backed up");

  AgentRun both = agent_.run({"restore", "--in-place", "--to", agent_.path(out())});
  EXPECT_EQ(both.status, 1);
  EXPECT_EQ(both.err, "error: give either --to or --in-place, not both\n");

  std::string other = agent_.windows() ? "/home/ann/a.txt" : "C:/Users/ann/a.txt";
  AgentRun refused = agent_.run({"restore", "--in-place", "--snapshot", importManifest(fileLine(other, 5, 0644, {chunk("alpha")}))});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "error: this backup holds another system's paths, which cannot be restored in place (restore it "
                         "into a folder with --to): \"" + other + "\" is not a " +
                         (agent_.windows() ? "Windows" : "Linux") + " path\n");
  EXPECT_EQ(refused.out.find("Restored"), std::string::npos) << refused.out;
}

// A job's path that is a link is backed up through it, and put back
// through it in place, where no one else could have put the link there; a
// link put below the job's path since is still refused.
TEST_F(RestoreTest, InPlaceThroughALinkAtTheJobPath) {
  if (agent_.windows()) GTEST_SKIP() << "Wine cannot make Windows links; Windows refuses them in place (docs/windows.md)";
  fs::permissions(dir_.path(), fs::perms::owner_all, fs::perm_options::replace);
  writeTree(dir_.file("real/a.txt"), "alpha");
  writeTree(dir_.file("real/sub/b.txt"), "bravo");
  fs::create_directory_symlink(dir_.file("real"), src());
  ASSERT_EQ(agent_.run({"backup-now"}).status, 0);
  fs::remove(dir_.file("real/a.txt"));
  fs::remove_all(dir_.file("real/sub"));
  fs::create_directories(dir_.file("outside"));
  fs::create_directory_symlink(dir_.file("outside"), dir_.file("real/sub"));

  AgentRun r = agent_.run({"restore", "--in-place"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.out.ends_with("Restored 1 files (5 B), 1 folders, 0 links; 0 skipped, 2 failed.\n")) << r.out << r.err;
  EXPECT_NE(r.err.find("refusing to restore through \"" + src("sub") + "\", which is not a folder"), std::string::npos)
      << r.err;
  EXPECT_EQ(readFile(dir_.file("real/a.txt")).value_or(""), "alpha");
  EXPECT_TRUE(fs::is_symlink(src()));
  EXPECT_TRUE(fs::is_empty(dir_.file("outside"))) << "nothing may be written through a link below the job's path";
}

// Names that Windows would take for devices or trim (CON, a final dot or
// blank) are ordinary names to NTFS: what the backup read, a restore writes
// back as it is, into a folder and in place, and finds in place again.
TEST_F(RestoreTest, DeviceNamesAndFinalDotsAndBlanksAreRestoredAsTheyAre) {
  const std::vector<std::string> names = {"Project./doc.txt", "notes ", "con", "aux.txt", "NUL.txt", "Project./lpt1"};
  for (const std::string& name : names) writeTree(src(name), "bytes of " + name);
  AgentRun backup = agent_.run({"backup-now"});
  ASSERT_EQ(backup.status, 0) << backup.err;
  ASSERT_NE(backup.out.find("Done: complete, 6 files"), std::string::npos) << backup.out;
  EXPECT_EQ(agent_.run({"verify"}).status, 0);

  AgentRun into = restore({});
  EXPECT_EQ(into.status, 0) << into.err;
  std::string root = restored(agent_.windows() ? agent_.path(src()) : src());
  std::replace(root.begin(), root.end(), '\\', '/');
  for (const std::string& name : names) EXPECT_EQ(readFile(root + "/" + name).value_or(""), "bytes of " + name) << name;

  fs::remove_all(src());
  AgentRun back = agent_.run({"restore", "--in-place"});
  EXPECT_EQ(back.status, 0) << back.err;
  EXPECT_NE(back.out.find("Restored 6 files ("), std::string::npos) << back.out;
  EXPECT_TRUE(back.out.ends_with(" B), 2 folders, 0 links; 0 skipped, 0 failed.\n")) << back.out;
  for (const std::string& name : names) EXPECT_EQ(readFile(src(name)).value_or(""), "bytes of " + name) << name;
  AgentRun again = agent_.run({"restore", "--in-place", "--overwrite"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_TRUE(again.out.ends_with("6 file(s) already held the backup's content and were left as they were.\n"))
      << again.out;
}

TEST_F(RestoreTest, CommandMessages) {
  AgentRun noTo = agent_.run({"restore"});
  EXPECT_EQ(noTo.err,
            "error: give a folder to restore into with --to (files are never restored over the originals unless you "
            "point --to at them and add --overwrite)\n");
  AgentRun none = restore({});
  EXPECT_EQ(none.err, "error: job \"Docs\" has no finished backups\n");
  AgentRun capital = restore({"--snapshot", "Latest"});
  EXPECT_EQ(capital.err, "error: no snapshot \"Latest\" of job \"Docs\"\n");
  AgentRun listEmpty = agent_.run({"snapshots"});
  EXPECT_EQ(listEmpty.out.substr(listEmpty.out.find('\n') + 1), "  none yet\n");

  server_.admin({"add-job", "--machine", machine_, "--name", "Second", "--path", "/x"});
  AgentRun choose = agent_.run({"snapshots"});
  EXPECT_EQ(choose.status, 1);
  EXPECT_TRUE(choose.err.starts_with("error: choose a job with --job:\n  job_")) << choose.err;
  EXPECT_EQ(std::count(choose.err.begin(), choose.err.end(), '\n'), 3);
  AgentRun unknown = agent_.run({"snapshots", "--job", "nope"});
  EXPECT_EQ(unknown.err, "error: no backup job \"nope\" in this account\n");
}

// A --path that selects nothing is an error that shows how the backup
// writes its paths; a relative one says what it is from here.
TEST_F(RestoreTest, PathThatSelectsNothingShowsHowTheBackupWritesPaths) {
  writeTree(src("Documents/a.txt"), "a");
  writeTree(src("Documents/b/c.txt"), "c");
  ASSERT_EQ(agent_.run({"backup-now"}).status, 0);
  std::string top = agent_.path(src());
  std::replace(top.begin(), top.end(), '\\', '/');

  AgentRun typo = restore({"--path", top + "/Docs"});
  EXPECT_EQ(typo.status, 1);
  EXPECT_EQ(typo.out.find("Restored"), std::string::npos) << typo.out;
  EXPECT_EQ(typo.err, "error: nothing in this backup is at --path " + quote(top + "/Docs") +
                          "; the nearest paths in it:\n  " + top + "/Documents\n");
  AgentRun deeper = restore({"--path", top + "/Documents/c.txt"});
  EXPECT_EQ(deeper.err, "error: nothing in this backup is at --path " + quote(top + "/Documents/c.txt") +
                            "; the nearest paths in it:\n  " + top + "/Documents/a.txt\n  " + top + "/Documents/b\n");

  std::string cwd = fs::current_path().string();
  fs::current_path(src("Documents"));
  AgentRun relative = restore({"--path", "a.txt"});
  AgentRun elsewhere = restore({"--path", "nope.txt"});
  fs::current_path(cwd);
  EXPECT_EQ(relative.status, 1);
  EXPECT_EQ(relative.err, "error: --path \"a.txt\" is not a full path, and this backup writes full paths (from this "
                          "folder: --path " + quote(top + "/Documents/a.txt") + ")\n");
  EXPECT_EQ(elsewhere.status, 1);
  EXPECT_EQ(elsewhere.err, "error: --path \"nope.txt\" is not a full path, and this backup writes full paths, like:\n  " +
                               top + "\n");
  EXPECT_FALSE(fs::exists(out()));

  // A relative path is how a hand-made backup may write them: it is taken.
  std::string text = "{\"v\":1}\n{\"p\":\"rel/x.txt\",\"t\":\"f\",\"s\":5,\"m\":1,\"c\":[\"" + chunk("alpha") + "\"]}\n";
  AgentRun taken = restore({"--snapshot", importManifest(text), "--path", "rel"});
  EXPECT_EQ(taken.status, 0) << taken.err;
  EXPECT_EQ(readFile(out("rel/x.txt")).value_or(""), "alpha");

  // Names that differ only in accents or letter case come first, before
  // the folder's first entries.
  std::string folders = "{\"v\":1}\n";
  for (const char* name : {"A1", "A2", "A3", "A4", "A5", "A6", "R\u00e9unions \u00e9quipe"}) {
    folders += "{\"p\":\"/p/" + std::string(name) + "\",\"t\":\"d\",\"m\":1}\n";
  }
  std::string accented = importManifest(folders);
  AgentRun alike = restore({"--snapshot", accented, "--path", "/p/reunions Equipe"});
  EXPECT_EQ(alike.err, "error: nothing in this backup is at --path \"/p/reunions Equipe\"; the nearest paths in it:\n"
                       "  /p/R\u00e9unions \u00e9quipe\n");
  AgentRun unlike = restore({"--snapshot", accented, "--path", "/p/Other"});
  EXPECT_EQ(unlike.err, "error: nothing in this backup is at --path \"/p/Other\"; the nearest paths in it:\n"
                        "  /p/A1\n  /p/A2\n  /p/A3\n  /p/A4\n  /p/A5\n");
}

// A target that cannot take files fails once, before the first entry.
TEST_F(RestoreTest, ATargetThatCannotBeWrittenFailsWithOneMessage) {
  for (int i = 0; i < 20; ++i) writeTree(src("f" + std::to_string(i)), "x");
  ASSERT_EQ(agent_.run({"backup-now"}).status, 0);
  writeTree(out(), "a file where the folder should be");
  AgentRun r = restore({});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: cannot restore into " + agent_.path(out()) + ": it is a file, not a folder\n");
  EXPECT_EQ(readFile(out()).value(), "a file where the folder should be");
  if (!agent_.windows()) return;
  // Wine's drives are C: and Z:, as every prefix has them.
  AgentRun noDrive = agent_.run({"restore", "--to", "Q:\\Restore"});
  EXPECT_EQ(noDrive.status, 1);
  EXPECT_EQ(noDrive.err, "error: cannot restore into Q:\\Restore: there is no drive Q:\n");
}

TEST_F(RestoreTest, ASnapshotOfAnotherJobIsRefused) {
  writeTree(src("a.txt"), "a");
  writeTree(dir_.file("media/m.jpg"), "m");
  std::string media =
      server_.admin({"add-job", "--machine", machine_, "--name", "Media", "--path", agent_.path(dir_.file("media"))});
  ASSERT_EQ(agent_.run({"backup-now", "--job", "Media"}).status, 0);
  // The backup just made is the one snapshot of this job, so the first in the list is the right
  // one.
  std::string snap = server_.store().allSnapshots(media).value().at(0)["id"];
  AgentRun other = restore({"--job", "Docs", "--snapshot", snap});
  EXPECT_EQ(other.status, 1);
  EXPECT_EQ(other.err,
            "error: snapshot " + quote(snap) + " is not a backup of \"Docs\" (name the job it belongs to with --job)\n");
  // The job is checked before anything is written, so not even the target folder exists.
  EXPECT_FALSE(fs::exists(out()));
  // The job is called "Media" and is found as "media", so letter case does not matter in --job.
  AgentRun own = restore({"--job", "media", "--snapshot", snap});
  EXPECT_EQ(own.status, 0) << own.err;
}

}  // namespace
}  // namespace ombrix
