// Enrollment and backups end to end: the real agent program against the
// development server, plus the job run in this process where a test must
// control the client's waits.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include "backup.h"
#include "config.h"
#include "log.h"
#include "platform/clock.h"
#include "platform/env.h"
#include "uploader.h"
#include "platform/fs.h"
#include "platform/http.h"
#include "state.h"
#include "testing/harness.h"
#include "testing/standin_snapshots.h"
#include "testing/wine.h"
#include "util/sha256.h"
#include "util/stop.h"

namespace ombrix {
namespace {

namespace fs = std::filesystem;

std::string randomBytes(size_t n, uint32_t seed) {
  std::string out(n, '\0');
  for (size_t i = 0; i < n; ++i) {
    seed = seed * 1664525 + 1013904223;
    out[i] = static_cast<char>(seed >> 24);
  }
  return out;
}

std::vector<std::string> chunkNames(const std::string& content) {
  std::vector<std::string> names;
  for (size_t off = 0; off < content.size(); off += 4u << 20) names.push_back(shaHex(content.substr(off, 4u << 20)));
  return names;
}

class BackupTest : public ::testing::Test {
 protected:
  void SetUp() override { machine_ = agent_.enroll(server_); }

  std::string src(const std::string& rel = "") const { return rel.empty() ? dir_.file("src") : dir_.file("src/" + rel); }

  std::string addJob(const std::vector<std::string>& paths, const std::vector<std::string>& excludes = {}) {
    std::vector<std::string> args = {"add-job", "--machine", machine_, "--name", "Docs"};
    for (const std::string& p : paths) args.insert(args.end(), {"--path", p});
    for (const std::string& e : excludes) args.insert(args.end(), {"--exclude", e});
    return server_.admin(args);
  }

  Json latestSnapshot(const std::string& job) {
    auto list = server_.store().allSnapshots(job);
    return list && !list->empty() ? (*list)[0] : Json();
  }

  // The latest snapshot's manifest lines, parsed.
  std::vector<Json> manifest(const std::string& job) {
    std::vector<Json> lines;
    auto text = server_.store().manifestText(latestSnapshot(job)["id"]);
    EXPECT_TRUE(text);
    std::istringstream in(text.value_or(""));
    for (std::string line; std::getline(in, line);) lines.push_back(Json::parse(line));
    return lines;
  }

  // The "p" of every entry of the latest snapshot's manifest.
  std::vector<std::string> manifestPaths(const std::string& job) {
    std::vector<std::string> paths;
    for (const Json& line : manifest(job)) {
      if (line.contains("p")) paths.push_back(line["p"]);
    }
    return paths;
  }
  // A local path in the manifest's form, as the agent sees it.
  std::string slashed(const std::string& local) const {
    std::string p = agent_.path(local);
    std::replace(p.begin(), p.end(), '\\', '/');
    return p;
  }

  std::vector<std::string> uploadsSince(size_t from) {
    std::vector<std::string> names;
    auto list = server_.store().uploads();
    for (size_t i = from; i < list->size(); ++i) names.push_back((*list)[i]["name"]);
    return names;
  }
  size_t uploadCount() { return server_.store().uploads()->size(); }

  AgentRun backupNow() { return agent_.run({"backup-now"}); }

  TempDir dir_;
  DevServer server_{dir_.file("data")};
  Agent agent_{dir_.file("home")};
  std::string machine_;
};

TEST_F(BackupTest, RoundTripOfAGeneratedTree) {
  std::string text, exact = randomBytes(4u << 20, 1), plus1 = randomBytes((4u << 20) + 1, 2);
  for (int i = 0; i < 2000; ++i) text += "line " + std::to_string(i) + " of some text\n";
  std::string odd = agent_.windows() ? "name &é日本.txt" : "name &<>é日本.txt";
  writeTree(src("a.txt"), text);
  writeTree(src("empty"), "");
  writeTree(src("exact.bin"), exact);
  writeTree(src("plus1.jpg"), plus1);
  writeTree(src("same1.txt"), "same content");
  writeTree(src("nested/same2.txt"), "same content");
  writeTree(src("nested/deeper/" + odd), "odd");
  fs::permissions(src("nested/same2.txt"), fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  if (!agent_.windows()) fs::create_symlink("a.txt", src("link"));
  std::string longDir = src("long");
  while (longDir.size() < 300) longDir += "/directory-name-of-some-length";
  if (agent_.windows()) writeTree(longDir + "/deep.txt", "deep");

  std::string job = addJob({agent_.path(src())});
  AgentRun r = backupNow();
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<Json> lines = manifest(job);
  int files = agent_.windows() ? 8 : 7;
  EXPECT_EQ(r.out, "Done: complete, " + std::to_string(files) + " files, 8.0 MiB.\n");
  EXPECT_NE(r.err.find("backup \"Docs\" started (snapshot "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("backup \"Docs\" finished: complete, " + std::to_string(files) + " files, 8.0 MiB, "),
            std::string::npos)
      << r.err;
  // Wine makes no shadow copies: the run reads the live files and says so
  // once. Linux has no snapshots yet and says nothing.
  EXPECT_EQ(r.err.find(" reading live files: cannot make a shadow copy: ") != std::string::npos, agent_.windows())
      << r.err;

  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0]["agent"], "1.2.1");
  EXPECT_EQ(lines[0]["os"], agent_.windows() ? "windows" : "linux");
  EXPECT_EQ(lines[0]["job"], job);
  EXPECT_EQ(lines[0]["v"], 1);

  struct Expected {
    std::string rel, type, content;
  };
  std::vector<Expected> expected = {{"", "d", ""},
                                    {"a.txt", "f", text},
                                    {"empty", "f", ""},
                                    {"exact.bin", "f", exact}};
  if (!agent_.windows()) expected.push_back({"link", "l", ""});
  if (agent_.windows()) {
    std::string rel = "long";
    expected.push_back({rel, "d", ""});
    for (std::string rest = longDir.substr(src("long").size()); !rest.empty();) {
      size_t next = rest.find('/', 1);
      rel += rest.substr(0, next);
      expected.push_back({rel, "d", ""});
      rest = next == std::string::npos ? "" : rest.substr(next);
    }
    expected.push_back({rel + "/deep.txt", "f", "deep"});
  }
  expected.insert(expected.end(), {{"nested", "d", ""},
                                   {"nested/deeper", "d", ""},
                                   {"nested/deeper/" + odd, "f", "odd"},
                                   {"nested/same2.txt", "f", "same content"},
                                   {"plus1.jpg", "f", plus1},
                                   {"same1.txt", "f", "same content"}});
  ASSERT_EQ(lines.size(), expected.size() + 1);
  for (size_t i = 0; i < expected.size(); ++i) {
    const Json& line = lines[i + 1];
    const Expected& e = expected[i];
    std::string local = e.rel.empty() ? src() : src(e.rel);
    std::string p = agent_.path(local);
    std::replace(p.begin(), p.end(), '\\', '/');
    EXPECT_EQ(line["p"], p);
    EXPECT_EQ(line["t"], e.type) << e.rel;
    struct stat st;
    ASSERT_EQ(lstat(local.c_str(), &st), 0);
    EXPECT_EQ(line["m"], static_cast<int64_t>(st.st_mtim.tv_sec)) << e.rel;
    uint32_t mode = st.st_mode & 0777;
    if (agent_.windows()) mode = e.type == "d" ? 0777 : (mode & 0200 ? 0666 : 0444);
    EXPECT_EQ(line["mode"], mode) << e.rel;
    if (e.type == "f" && !e.content.empty()) {
      EXPECT_EQ(line["s"], e.content.size()) << e.rel;
      EXPECT_EQ(line["c"].get<std::vector<std::string>>(), chunkNames(e.content)) << e.rel;
    } else {
      EXPECT_FALSE(line.contains("s")) << e.rel;
      EXPECT_FALSE(line.contains("c")) << e.rel;
    }
    if (e.type == "l") {
      EXPECT_EQ(line["target"], "a.txt");
    }
  }
  for (const Json& line : lines) {
    if (line.value("p", "").ends_with("nested/same2.txt")) {
      EXPECT_EQ(line["mode"], 0444) << "a read-only file";
    }
  }

  // Identical content went up once; incompressible data raw, text as gzip.
  auto uploads = *server_.store().uploads();
  std::set<std::string> names;
  for (const Json& u : uploads) EXPECT_TRUE(names.insert(u["name"]).second) << u.dump();
  for (const Json& u : uploads) {
    if (u["name"] == chunkNames(plus1)[0] || u["name"] == chunkNames(exact)[0]) {
      EXPECT_EQ(u["encoding"], "raw");
    }
    if (u["name"] == chunkNames(text)[0]) {
      EXPECT_EQ(u["encoding"], "gzip");
    }
  }
}

// Watches a file for being opened or read, by anyone.
class OpenWatch {
 public:
  explicit OpenWatch(const std::string& path) : fd_(inotify_init1(IN_NONBLOCK)) {
    EXPECT_GE(inotify_add_watch(fd_, path.c_str(), IN_OPEN | IN_ACCESS), 0) << path;
  }
  ~OpenWatch() { ::close(fd_); }
  bool opened() const {
    char buf[4096];
    return ::read(fd_, buf, sizeof buf) > 0;
  }

 private:
  int fd_;
};

TEST_F(BackupTest, UnchangedFilesAreNotReadAgain) {
  writeTree(src("a.txt"), "first content");
  writeTree(src("b.txt"), "b content");
  std::string job = addJob({agent_.path(src())});
  ASSERT_EQ(backupNow().status, 0);
  Json first = manifest(job)[2];

  {
    OpenWatch watch(src("a.txt"));
    size_t before = uploadCount();
    AgentRun second = backupNow();
    ASSERT_EQ(second.status, 0) << second.err;
    EXPECT_FALSE(watch.opened()) << "an unchanged file was opened";
    EXPECT_EQ(manifest(job)[2]["c"], first["c"]);
    std::vector<std::string> sent = uploadsSince(before);
    EXPECT_LE(sent.size(), 1u);  // at most the manifest piece, new when the second differs
    for (const std::string& name : sent) EXPECT_EQ(name, latestSnapshot(job)["manifest"][0]);
  }

  // An edit that keeps size and time (touch -r) still changes the change
  // time: the file is read again and its new content backed up.
  auto mtime = fs::last_write_time(src("a.txt"));
  writeTree(src("a.txt"), "FIRST CONTENT");
  fs::last_write_time(src("a.txt"), mtime);
  ASSERT_EQ(backupNow().status, 0);
  EXPECT_EQ(manifest(job)[2]["c"], Json::array({shaHex("FIRST CONTENT")}));

  // A new time makes the file be read; content the server has is not sent.
  fs::last_write_time(src("b.txt"), fs::last_write_time(src("b.txt")) + std::chrono::seconds(5));
  size_t before = uploadCount();
  ASSERT_EQ(backupNow().status, 0);
  for (const std::string& name : uploadsSince(before)) EXPECT_EQ(name, latestSnapshot(job)["manifest"][0]);
  struct stat st;
  ASSERT_EQ(lstat(src("b.txt").c_str(), &st), 0);
  EXPECT_EQ(manifest(job)[3]["m"], static_cast<int64_t>(st.st_mtim.tv_sec));  // the new time is recorded
}

// Items the walk cannot record are each a problem; none is dropped without
// one, and none takes another's place.
TEST_F(BackupTest, NamesThatCollideOrAreNotUtf8) {
  if (agent_.windows()) GTEST_SKIP() << "Linux names: a backslash is part of a name, any byte is allowed";
  writeTree(src("a/b"), "inside a");
  writeTree(src("a\\b"), "backslash name");
  writeTree(src("bad\xff.txt"), "not UTF-8");
  writeTree(src("bad\xfe/inner.txt"), "below a name that is not UTF-8");
  std::string job = addJob({agent_.path(src())});
  AgentRun r = backupNow();
  ASSERT_EQ(r.status, 0) << r.err;
  std::map<std::string, Json> lines;
  for (const Json& line : manifest(job)) {
    if (line.contains("p")) lines[line["p"]] = line;
  }
  EXPECT_EQ(lines[src("a/b")]["c"], Json::array({shaHex("inside a")}));
  EXPECT_EQ(lines[src("a\\b")]["c"], Json::array({shaHex("backslash name")}));
  EXPECT_EQ(lines.size(), 4u);  // src, a, a/b, a\b
  Json snap = latestSnapshot(job);
  EXPECT_EQ(snap["state"], "partial");
  EXPECT_EQ(snap["error_count"], 2);
  std::string problems = snap["errors"].dump();
  EXPECT_NE(problems.find("bad\\\\xff.txt\\\": the name is not valid UTF-8"), std::string::npos) << problems;
  EXPECT_NE(problems.find("bad\\\\xfe\\\": the name is not valid UTF-8"), std::string::npos) << problems;
}

// A job path that is a link is what the user named: it is followed. Below
// it, links stay links.
TEST_F(BackupTest, JobPathThroughALinkAndJobPathsThatCannotBeBackedUp) {
  if (agent_.windows()) GTEST_SKIP() << "Wine shows Unix links as reparse points of tag 0, not as Windows links";
  writeTree(dir_.file("data/docs/report.txt"), "report");
  fs::create_symlink("report.txt", dir_.file("data/docs/link"));
  fs::create_symlink(dir_.file("data/docs"), dir_.file("Documents"));
  fs::create_symlink(dir_.file("data/docs/report.txt"), dir_.file("single"));
  ASSERT_EQ(mkfifo(dir_.file("fifo").c_str(), 0600), 0);
  std::string job = addJob({dir_.file("Documents"), dir_.file("single"), dir_.file("fifo")});
  AgentRun r = backupNow();
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> kinds;
  for (const Json& line : manifest(job)) {
    if (line.contains("p")) kinds.push_back(line["p"].get<std::string>() + " " + line["t"].get<std::string>());
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{dir_.file("Documents") + " d", dir_.file("Documents/link") + " l",
                                             dir_.file("Documents/report.txt") + " f", dir_.file("single") + " f"}));
  Json snap = latestSnapshot(job);
  EXPECT_EQ(snap["errors"], Json::array({dir_.file("fifo") + ": not a file or folder, so it cannot be backed up"}));
}

// A folder whose own information cannot be read (its parent may be listed
// but not searched) is still tried for its contents, and every item that
// cannot be read is a problem.
TEST_F(BackupTest, UnreadableItemsAreEachAProblem) {
  if (agent_.windows() || geteuid() != 0) GTEST_SKIP() << "needs POSIX permissions and a user to switch to";
  const int nobody = 65534;
  writeTree(src("locked/f"), "f");
  writeTree(src("locked/sub/g"), "g");
  fs::permissions(src("locked"), fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  fs::permissions(dir_.path(), fs::perms::all);
  for (const auto& e : fs::recursive_directory_iterator(dir_.file("home"))) {
    ASSERT_EQ(lchown(e.path().c_str(), nobody, nobody), 0);
  }
  ASSERT_EQ(chown(dir_.file("home").c_str(), nobody, nobody), 0);
  std::string job = addJob({src()});
  AgentRun r = agent_.runAs(nobody, {"backup-now"});
  ASSERT_EQ(r.status, 0) << r.err;
  Json snap = latestSnapshot(job);
  EXPECT_EQ(snap["error_count"], 3) << snap["errors"].dump();
  std::string problems = snap["errors"].dump();
  for (const std::string& text : {src("locked/f") + ": lstat", src("locked/sub") + ": lstat",
                                  src("locked/sub") + ": open " + src("locked/sub")}) {
    EXPECT_NE(problems.find(text), std::string::npos) << text << " in " << problems;
  }
  fs::permissions(src("locked"), fs::perms::owner_all);
}

// Wine makes no shadow copies: the real requester finds the volume of each
// job path on its own (one on a drive that does not exist spoils nothing),
// asks the service for a set and reads the live files; the log says so
// once, and the run has no problem for it (no set could have been made on
// this system), only the walk's own for the path it cannot read.
TEST_F(BackupTest, WithoutShadowCopiesTheLiveFilesAreReadAndTheLogSaysSoOnce) {
  if (!agent_.windows()) GTEST_SKIP() << "Linux makes no snapshots";
  writeTree(src("a/one.txt"), "one");
  writeTree(src("b/two.txt"), "two");
  const std::string nowhere = "Q:\\nowhere";
  std::string job = addJob({agent_.path(src("a")), nowhere, agent_.path(src("b"))});
  AgentRun r = backupNow();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("Done: partial, 2 files, 6 B.\n  problem: " + nowhere + ": ")) << r.out;
  const std::string fallback =
      " reading live files: cannot make a shadow copy: starting: this system does not offer them (0x80004001)\n";
  size_t at = r.err.find(fallback);
  ASSERT_NE(at, std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("reading live files", at + fallback.size()), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("shadow copy", at + fallback.size()), std::string::npos) << r.err;
  Json snap = latestSnapshot(job);
  ASSERT_EQ(snap["error_count"], 1) << snap["errors"].dump();
  std::string problem = snap["errors"][0];
  EXPECT_TRUE(problem.starts_with(nowhere + ": ")) << problem;
  EXPECT_EQ(problem.find("shadow copy"), std::string::npos) << problem;
  std::vector<std::string> paths = manifestPaths(job);
  for (const char* file : {"a/one.txt", "b/two.txt"}) {
    EXPECT_NE(std::find(paths.begin(), paths.end(), slashed(src(file))), paths.end()) << file;
  }
}

// The agent's own folder (its token inside) is never backed up, also when
// its setting ends in a slash or goes through a link.
TEST_F(BackupTest, HomeFolderIsLeftOutHoweverItIsNamed) {
  writeTree(src("a.txt"), "a");
  // Wine shows Unix links as reparse points of tag 0, not as Windows links:
  // there only the trailing separator is shown.
  std::string home = dir_.file("home");
  if (!agent_.windows()) {
    fs::create_symlink(home, dir_.file("homelink"));
    home = dir_.file("homelink");
  }
  Agent otherForm(home + "/");
  // A hard link to the configuration, with the machine's token in it.
  ASSERT_EQ(link(dir_.file("home/config.json").c_str(), src("token-copy").c_str()), 0);
  std::string job = addJob({agent_.path(dir_.path())}, {"data"});  // the server's own files change meanwhile
  AgentRun r = otherForm.run({"backup-now"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string ownFolder = agent_.path(dir_.file("home"));
  std::replace(ownFolder.begin(), ownFolder.end(), '\\', '/');
  for (const Json& line : manifest(job)) {
    std::string p = line.value("p", "");
    EXPECT_FALSE(p.starts_with(ownFolder)) << p << " is the agent's own folder";
    EXPECT_FALSE(p.ends_with("token-copy")) << "the configuration by another name";
  }
  EXPECT_EQ(latestSnapshot(job)["error_count"], 0);
}

TEST_F(BackupTest, TimesPast2262) {
  writeTree(src("future.txt"), "from the future");
  struct timespec times[2] = {{10413792000, 0}, {10413792000, 0}};  // 2300-01-01
  ASSERT_EQ(utimensat(AT_FDCWD, src("future.txt").c_str(), times, 0), 0);
  std::string job = addJob({agent_.path(src())});
  ASSERT_EQ(backupNow().status, 0);
  EXPECT_EQ(manifest(job)[2]["m"], 10413792000);
  AgentRun r = agent_.run({"restore", "--to", agent_.path(dir_.file("out"))});
  ASSERT_EQ(r.status, 0) << r.err;
  struct stat st;
  std::string local = dir_.file("out/" + (agent_.windows() ? "Z/" + src().substr(1) : src().substr(1)) + "/future.txt");
  ASSERT_EQ(lstat(local.c_str(), &st), 0) << local;
  EXPECT_EQ(st.st_mtim.tv_sec, 10413792000);
}

TEST_F(BackupTest, InterruptEndsTheRunPromptly) {
  writeTree(src("big.bin"), randomBytes(48u << 20, 7));
  std::string job = addJob({agent_.path(src())});
  // Every upload waits, so the run is surely inside the walk when stopped.
  server_.admin({"fault", "--method", "PUT", "--path", ".*/chunks/.*", "--delay-ms", "1500", "--times", "100"});
  RunningAgent running = agent_.start({"backup-now"});
  ASSERT_TRUE(running.waitForErr("started (snapshot")) << running.errSoFar();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto stopAt = std::chrono::steady_clock::now();
  running.signal(SIGINT);
  AgentRun r = running.finish();
  EXPECT_LT(std::chrono::steady_clock::now() - stopAt, std::chrono::seconds(10));
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.ends_with("error: the backup was interrupted\n")) << r.err;
  Json snap = latestSnapshot(job);
  EXPECT_EQ(snap["state"], "failed");
  EXPECT_EQ(snap["failure"], "the backup was interrupted");
  std::string state = readFile(dir_.file("home/state/" + safeID(job) + ".json")).value();
  EXPECT_NE(state.find("\"last_error\": \"the backup was interrupted\""), std::string::npos) << state;
  EXPECT_FALSE(fs::exists(dir_.file("home/state/" + safeID(job) + ".lock")));
}

// The upload limit, read again while an upload waits: lifting it frees that
// upload, and a setting the `limit` command would refuse limits nothing.
TEST_F(BackupTest, TheUploadLimitAsItStandsWhileUploadsWait) {
  struct Case {
    const char* what;
    std::string setting;  // written to limits.json before the run; empty: `limit --upload 1kB`
    bool liftMeanwhile;
    std::string told;  // on standard error
  } cases[] = {
      // Two chunks at 1 kB/s: the second waits 100 s for the first.
      {"lifted", "", true, ""},
      // Taken as 1 B/s, the first chunk alone would hold the second back a day.
      {"below the least", "{\"upload_bytes_per_second\": 1}", false,
       "limits.json: the rate 1 B/s is outside what `limit --upload` takes (1 kB/s to 1000000 GB/s, or off); "
       "uploads are not limited (set it again with `ombrix-backup limit --upload RATE`)\n"},
  };
  uint32_t seed = 0;
  for (const Case& c : cases) {
    TempDir data;
    std::string a = randomBytes(100'000, ++seed), b = randomBytes(100'000, ++seed);
    writeTree(data.file("a.bin"), a);
    writeTree(data.file("b.bin"), b);
    std::string job = addJob({agent_.path(data.path())});
    if (c.setting.empty()) {
      ASSERT_EQ(agent_.run({"limit", "--upload", "1kB"}).status, 0);
    } else {
      writeTree(dir_.file("home/limits.json"), c.setting);
    }
    RunningAgent running = agent_.start({"backup-now", "--job", job});
    auto sent = [&](const std::string& chunk) {
      return server_.requests("PUT", "/api/v1/backup/agent/chunks/" + shaHex(chunk));
    };
    if (c.liftMeanwhile) {
      ASSERT_TRUE(eventually([&] { return sent(a) + sent(b) > 0; })) << running.errSoFar();
      EXPECT_EQ(agent_.run({"limit", "--upload", "off"}).out, "Uploads are no longer limited.\n");
    }
    bool done = eventually([&] { return latestSnapshot(job)["state"] == "complete"; }, std::chrono::seconds(20));
    if (!done) running.signal(SIGKILL);
    AgentRun r = running.finish();
    EXPECT_TRUE(done) << c.what << ": " << r.err;
    EXPECT_EQ(r.status, 0) << c.what << ": " << r.err;
    EXPECT_EQ(sent(a) + sent(b), 2) << c.what;
    EXPECT_EQ(r.err.find("upload limit: "), std::string::npos) << c.what << ": " << r.err;
    if (!c.told.empty()) {
      EXPECT_NE(r.err.find(c.told), std::string::npos) << c.what << ": " << r.err;
    }
  }
}

// A stop does not wait for a server that takes its time: the exchange
// under way ends, and the failure report gets a few seconds at most.
TEST_F(BackupTest, InterruptDoesNotWaitForASlowServer) {
  if (agent_.windows()) GTEST_SKIP() << "Wine's WinHTTP cannot end a network read under way";
  writeTree(src("a.txt"), "a");
  std::string job = addJob({agent_.path(src())});
  server_.admin({"fault", "--method", "POST", "--path", ".*/chunks/check", "--delay-ms", "9000"});
  server_.admin({"fault", "--method", "POST", "--path", ".*/fail", "--delay-ms", "9000"});
  RunningAgent running = agent_.start({"backup-now"});
  ASSERT_TRUE(running.waitForErr("started (snapshot"));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto stopAt = std::chrono::steady_clock::now();
  running.signal(SIGTERM);
  AgentRun r = running.finish();
  EXPECT_LT(std::chrono::steady_clock::now() - stopAt, std::chrono::seconds(7));
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.ends_with("error: the backup was interrupted\n")) << r.err;
  EXPECT_FALSE(fs::exists(dir_.file("home/state/" + safeID(job) + ".lock")));
}

TEST_F(BackupTest, SecondInterruptEndsAtOnce) {
  writeTree(src("big.bin"), randomBytes(48u << 20, 7));
  addJob({agent_.path(src())});
  // Uploads that take long, and a last report that does too: after the
  // first interrupt the run waits up to seconds for the report.
  server_.admin({"fault", "--method", "PUT", "--path", ".*/chunks/.*", "--delay-ms", "6000", "--times", "100"});
  server_.admin({"fault", "--method", "POST", "--path", ".*/snapshots/.*/fail", "--delay-ms", "6000"});
  RunningAgent running = agent_.start({"backup-now"});
  ASSERT_TRUE(running.waitForErr("started (snapshot"));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  running.signal(SIGINT);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto secondAt = std::chrono::steady_clock::now();
  running.signal(SIGINT);
  AgentRun r = running.finish();
  EXPECT_LT(std::chrono::steady_clock::now() - secondAt, std::chrono::seconds(3));
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.ends_with("error: interrupted\n")) << r.err;
}

TEST_F(BackupTest, HomeFolderAndOverlappingPathsAndExclusions) {
  writeTree(src("keep/a.txt"), "a");
  writeTree(src("keep/cache.TMP"), "t");
  writeTree(src("node_modules/x/y.js"), "y");
  writeTree(src("skipdir/z.txt"), "z");
  std::string job = addJob({agent_.path(dir_.path()), agent_.path(src("keep")), agent_.path(dir_.path())},
                           {"data", "*.tmp", "NODE_MODULES", agent_.path(src("skipdir")) + "\\"});
  AgentRun r = backupNow();
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> paths = manifestPaths(job);
  EXPECT_EQ(paths, (std::vector<std::string>{slashed(dir_.path()), slashed(src()), slashed(src("keep")),
                                             slashed(src("keep/a.txt"))}));
  EXPECT_EQ(latestSnapshot(job)["error_count"], 0);
}

// Job paths that only share the start of a name do not overlap; a path
// given twice adds nothing the second time.
TEST_F(BackupTest, JobPathsThatShareOnlyTheStartOfAName) {
  writeTree(src("a/x.txt"), "x");
  writeTree(src("ab/y.txt"), "y");
  std::string job = addJob({agent_.path(src("a")), agent_.path(src("ab")), agent_.path(src("a"))});
  AgentRun r = backupNow();
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> paths = manifestPaths(job);
  EXPECT_EQ(paths, (std::vector<std::string>{slashed(src("a")), slashed(src("a/x.txt")), slashed(src("ab")),
                                             slashed(src("ab/y.txt"))}));
}

TEST_F(BackupTest, LostChunkMakesOneFullReadAndASecondLossFails) {
  writeTree(src("a.txt"), "some content");
  std::string job = addJob({agent_.path(src())});
  ASSERT_EQ(backupNow().status, 0);
  server_.admin({"forget-chunk", "--chunk", shaHex("some content")});
  AgentRun r = backupNow();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("backup \"Docs\": 1 chunk(s) are no longer on the server; reading all files again"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(latestSnapshot(job)["state"], "complete");
  EXPECT_TRUE(server_.store().chunks().has(shaHex("some content")));

  std::string detail(3000, 'x');
  detail += "é";
  server_.admin({"fault", "--method", "POST", "--path", ".*/complete", "--status", "409", "--times", "2", "--body",
                 Json{{"detail", detail}, {"missing", {"aa"}}}.dump()});
  r = backupNow();
  EXPECT_EQ(r.status, 1) << r.err;
  ASSERT_NE(r.err.find("error: "), std::string::npos) << r.err;
  EXPECT_EQ(r.err.substr(r.err.find("error: ")), "error: server said 409: " + detail + "\n");
  Json failed = latestSnapshot(job);
  EXPECT_EQ(failed["state"], "failed");
  std::string reported = failed["failure"];
  EXPECT_EQ(reported, ("server said 409: " + detail).substr(0, 1900));
  std::string state = readFile(dir_.file("home/state/" + safeID(job) + ".json")).value();
  EXPECT_NE(state.find("\"last_failed\": true"), std::string::npos);
  EXPECT_NE(state.find(detail + "\""), std::string::npos) << "the whole error stays in the state";
}

TEST_F(BackupTest, LocksAndRefusedStart) {
  writeTree(src("a.txt"), "a");
  std::string job = addJob({agent_.path(src())});
  std::string lock = dir_.file("home/state/" + safeID(job) + ".lock");
  fs::create_directories(dir_.file("home/state"));
  for (int hours : {0, 25}) {
    writeTree(lock, "1 held");
    fs::last_write_time(lock, fs::file_time_type::clock::now() - std::chrono::hours(hours));
    AgentRun r = backupNow();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "error: this backup job is already running\n");
  }
  fs::last_write_time(lock, fs::file_time_type::clock::now() - std::chrono::hours(27));
  ASSERT_EQ(backupNow().status, 0);
  EXPECT_FALSE(fs::exists(lock));

  // A fresh lock of a process that no longer runs (an interrupted run) is
  // taken over at once; one of a process that runs is respected.
  std::string taken = " " + formatRFC3339Seconds(timeNow());
  writeTree(lock, "99999999" + taken);
  AgentRun afterCrash = backupNow();
  EXPECT_EQ(afterCrash.status, 0) << afterCrash.err;
  EXPECT_FALSE(fs::exists(lock));
  if (!agent_.windows()) {
    writeTree(lock, std::to_string(getpid()) + taken);
    EXPECT_EQ(backupNow().err, "error: this backup job is already running (since " +
                                   formatLocalMinutes(parseRFC3339(taken.substr(1)).value()) + ")\n");
    // A process that started after the lock was taken reuses the id of its
    // owner, which is gone.
    writeTree(lock, std::to_string(getpid()) + " " + formatRFC3339Seconds(Time{timeNow().sec - 3600, 0}));
    EXPECT_EQ(backupNow().status, 0);
  }
  fs::remove(lock);

  server_.admin({"fault", "--method", "POST", "--path", "/api/v1/backup/agent/jobs/.*/snapshots", "--status", "403"});
  AgentRun refused = backupNow();
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "error: could not start the backup: server said 403: Forbidden\n");
  // Recorded as a failure, so that the background loop waits 15 minutes
  // before it asks again and status shows why no backup happens.
  std::string state = readFile(dir_.file("home/state/" + safeID(job) + ".json")).value();
  EXPECT_NE(state.find("\"last_failed\": true"), std::string::npos) << state;
  EXPECT_NE(state.find("\"last_error\": \"could not start the backup: server said 403: Forbidden\""), std::string::npos)
      << state;
  EXPECT_FALSE(fs::exists(lock));
}

TEST_F(BackupTest, BackupNowChoosesTheJob) {
  AgentRun none = backupNow();
  EXPECT_EQ(none.err, "error: no backup jobs for this machine yet: add one on the Backups page\n");
  addJob({agent_.path(src())});
  server_.admin({"add-job", "--machine", machine_, "--name", "Photos \"2\"", "--path", "/x", "--paused"});
  AgentRun two = backupNow();
  EXPECT_EQ(two.status, 1);
  EXPECT_EQ(two.err, "error: choose a job with --job (\"Docs\", \"Photos \\\"2\\\"\")\n");
  AgentRun missing = agent_.run({"backup-now", "--job", "nope"});
  EXPECT_EQ(missing.err, "error: no job \"nope\" on this machine (its jobs: \"Docs\", \"Photos \\\"2\\\"\")\n");
  // A paused job runs on request; nothing of it exists, so nothing could
  // be backed up, which is a failure, not a partial success.
  AgentRun paused = agent_.run({"backup-now", "--job", "photos \"2\""});
  EXPECT_EQ(paused.status, 1) << paused.err;
  EXPECT_NE(paused.err.find("error: nothing could be backed up: " + agent_.path("/x") + ": "), std::string::npos)
      << paused.err;
}

// A machine whose token the server refuses hears so, and how to connect it
// again, from every command that asks the server.
TEST_F(BackupTest, ARefusedTokenSaysHowToConnectAgain) {
  addJob({agent_.path(src())});
  server_.admin({"revoke", "--machine", machine_});
  const std::string refused =
      "error: the server refused this machine's token (it was removed or its token revoked; connect it again with "
      "`ombrix-backup enroll --force --code XXXX-XXXX-XXXX`): server said 401: ";
  for (std::vector<std::string> args : {std::vector<std::string>{"status"}, {"backup-now"}, {"snapshots"},
                                        {"restore", "--to", agent_.path(dir_.file("out"))}}) {
    AgentRun r = agent_.run(args);
    EXPECT_EQ(r.status, 1) << args[0];
    EXPECT_TRUE(r.err.starts_with(refused)) << args[0] << ": " << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
}

TEST_F(BackupTest, AnAccountWithoutJobsSaysWhereTheyAreChosen) {
  for (std::vector<std::string> args :
       {std::vector<std::string>{"snapshots"}, {"restore", "--to", agent_.path(dir_.file("out"))}}) {
    AgentRun r = agent_.run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "error: there are no backup jobs in this account yet (choose what to back up on the Backups page)\n");
  }
}

// Patterns that cannot do what they seem to say are named once in the
// run's log and marked by status; the others are not mentioned.
TEST_F(BackupTest, ExclusionsThatCannotMatchAreNamed) {
  writeTree(src("proj/build/out.o"), "o");
  writeTree(src("proj/node_modules/m.js"), "m");
  addJob({agent_.path(src())}, {"proj/build", "node_modules/", "**/cache", "*.tmp"});
  AgentRun r = backupNow();
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string notes[] = {
      "\"proj/build\" never matches: a pattern with a separator is a whole path from the top (such as "
      "/home/me/proj/build or C:/Users/me/proj/build)\n",
      "\"node_modules/\" never matches: write it without the separator (node_modules) to skip every item "
      "of that name\n",
      "\"**/cache\" does not reach into subfolders: \"**\" matches within one name, as \"*\" does\n"};
  for (const std::string& note : notes) {
    std::string logged = " backup \"Docs\": exclusion " + note;
    size_t at = r.err.find(logged);
    EXPECT_NE(at, std::string::npos) << note << " in " << r.err;
    EXPECT_EQ(r.err.find(logged, at + 1), std::string::npos) << "twice: " << note;
  }
  EXPECT_EQ(r.err.find("\"*.tmp\""), std::string::npos) << r.err;

  AgentRun status = agent_.run({"status"});
  ASSERT_EQ(status.status, 0) << status.err;
  EXPECT_NE(status.out.find("  Skips:    proj/build, node_modules/, **/cache, *.tmp\n  Exclusion " + notes[0] +
                            "  Exclusion " + notes[1] + "  Exclusion " + notes[2] + "  Last good backup: "),
            std::string::npos)
      << status.out;
}

// backup-now --json prints the snapshot it made, so that a script tells a
// partial backup (which exits 0) from a complete one.
TEST_F(BackupTest, BackupNowAsJsonNamesThePartialSnapshot) {
  writeTree(src("a.txt"), "a");
  std::string missing = agent_.path(dir_.file("missing"));
  std::string job = addJob({agent_.path(src()), missing});
  AgentRun r = agent_.run({"backup-now", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  Json doc = parseJson(r.out).value();
  EXPECT_EQ(doc["id"], latestSnapshot(job)["id"]);
  EXPECT_EQ(doc["state"], "partial");
  EXPECT_EQ(doc["files"], 1);
  EXPECT_EQ(doc["bytes"], 1);
  EXPECT_EQ(doc["problems"], 1);
  ASSERT_EQ(doc["problem_texts"].size(), 1u);
  // In the user's words, not the system call's.
  EXPECT_EQ(doc["problem_texts"][0], missing + ": there is no such file or folder");
  EXPECT_EQ(doc["job"]["name"], "Docs");
  EXPECT_EQ(agent_.run({"backup-now", "--json", "--dry-run"}).status, 1);
}

// After a run with problems, status says how many there were and what the
// first were, under the last good backup.
TEST_F(BackupTest, StatusShowsTheProblemsOfThePartialRun) {
  writeTree(src("a.txt"), "a");
  std::string missing = agent_.path(dir_.file("missing"));
  std::string job = addJob({agent_.path(src()), missing});
  AgentRun r = backupNow();
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(r.out.starts_with("Done: partial, ")) << r.out;
  AgentRun status = agent_.run({"status"});
  ASSERT_EQ(status.status, 0) << status.err;
  size_t at = status.out.find("\n  Last good backup: 20");
  ASSERT_NE(at, std::string::npos) << status.out;
  std::string next = status.out.substr(status.out.find('\n', at + 1) + 1);
  EXPECT_TRUE(next.starts_with("  That backup had 1 problem(s): " + missing + ": ")) << status.out;


  // A clean run leaves nothing to tell.
  server_.admin({"change-job", "--job", job, "--path", agent_.path(src())});
  ASSERT_EQ(backupNow().status, 0);
  status = agent_.run({"status"});
  EXPECT_EQ(status.out.find("problem(s)"), std::string::npos) << status.out;
}

// A one-shot backup that cannot save the job's files (folders stand where
// their temporary files go, which fails the writes as a full disk does)
// says so in one warning line, and not that they are kept: its process
// ends with the run. `status` then still shows the run before's problem.
TEST_F(BackupTest, BackupNowSaysWhatItCouldNotSave) {
  writeTree(src("a.txt"), "a");
  std::string job = addJob({agent_.path(src()), agent_.path(dir_.file("missing"))});
  ASSERT_EQ(backupNow().status, 0);
  server_.admin({"change-job", "--job", job, "--path", agent_.path(src())});
  std::string stem = dir_.file("home/state/" + safeID(job));
  for (const char* tmp : {".json.tmp", ".index.gz.tmp"}) ASSERT_TRUE(makeDirs(stem + tmp, 0700));
  AgentRun r = backupNow();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find("kept in memory"), std::string::npos) << r.err;
  std::string last = r.err.substr(r.err.rfind('\n', r.err.size() - 2) + 1);
  EXPECT_TRUE(last.starts_with("warning: the job state could not be saved: ")) << r.err;
  EXPECT_NE(last.find(safeID(job) + ".json.tmp"), std::string::npos) << r.err;
  EXPECT_TRUE(last.ends_with("; `status` shows the previous run's problems or failure, and the next run reads again "
                             "the files this one read\n"))
      << r.err;
  AgentRun status = agent_.run({"status"});
  EXPECT_NE(status.out.find("\n  That backup had 1 problem(s): "), std::string::npos) << status.out;

  for (const char* tmp : {".json.tmp", ".index.gz.tmp"}) ASSERT_TRUE(removeDir(stem + tmp));
  AgentRun again = backupNow();
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.err.find("warning:"), std::string::npos) << again.err;
}

TEST_F(BackupTest, EnrollMessages) {
  AgentRun noCode = agent_.run({"enroll"});
  EXPECT_EQ(noCode.status, 1);
  EXPECT_EQ(noCode.err, "error: give the setup code: ombrix-backup enroll --code XXXX-XXXX-XXXX\n");
  AgentRun stray = agent_.run({"enroll", "--code", "AAAA-BBBB-CCCC", "--force", "now"});
  EXPECT_EQ(stray.status, 2);
  EXPECT_TRUE(stray.err.starts_with("unexpected argument \"now\"\nUsage of enroll:\n")) << stray.err;
  std::string config = readFile(dir_.file("home/config.json")).value();
  AgentRun again = agent_.run({"enroll", "--code", server_.admin({"create-code"}), "--server", server_.url()});
  EXPECT_EQ(again.err, "error: this machine is already connected as \"" + Json::parse(config)["name"].get<std::string>() +
                           "\"; add --force to replace that\n");
  EXPECT_EQ(readFile(dir_.file("home/config.json")).value(), config);

  AgentRun refused = agent_.run({"enroll", "--force", "--code", "AAAA-BBBB-CCCC", "--server", server_.url()});
  EXPECT_EQ(refused.status, 1);
  EXPECT_TRUE(refused.err.starts_with("error: server said 404: unknown setup code")) << refused.err;
  EXPECT_EQ(readFile(dir_.file("home/config.json")).value(), config);

  ASSERT_TRUE(writeFile(dir_.file("home/config.json"), R"({"server":"x"})", 0600));  // no token: not enrolled
  AgentRun forced = agent_.run({"enroll", "--code", server_.admin({"create-code"}), "--server", server_.url() + "//"});
  EXPECT_EQ(forced.status, 0) << forced.err;
  EXPECT_TRUE(forced.out.starts_with("This machine is now connected to Ombrix as \"")) << forced.out;
  EXPECT_EQ(std::count(forced.out.begin(), forced.out.end(), '\n'), 3);
  Json saved = Json::parse(readFile(dir_.file("home/config.json")).value());
  EXPECT_EQ(saved["server"], server_.url());
}

// The job run in this process, so that retries do not wait for real.
class JobRunTest : public BackupTest {
 protected:
  Job jobRecord(const std::string& id) {
    auto config = server_.store().agentConfig({machine_, "", 60});
    Job job;
    for (const Json& j : (*config)["jobs"]) {
      if (j["id"] == id) (void)decodeRecord(j.dump(), job);
    }
    return job;
  }
  ScopedEnv home_{"OMBRIX_BACKUP_HOME", dir_.file("home")};
};

TEST_F(JobRunTest, ServerErrorStormFailsTheRunAndTheNextRunSendsWhatIsMissing) {
  if (agent_.windows()) GTEST_SKIP() << "runs the job in this process";
  for (int i = 0; i < 6; ++i) writeTree(src("f" + std::to_string(i)), randomBytes(1000, i));
  std::string id = addJob({src()});
  Config config = loadConfig().value();
  Client client(config.Server, config.Token);
  int waits = 0;
  client.wait = [&](std::chrono::seconds) { ++waits; };

  server_.admin({"fault", "--method", "PUT", "--path", "/api/v1/backup/agent/chunks/" + shaHex(randomBytes(1000, 3)) + ".*",
                 "--status", "503", "--times", "6"});
  auto failed = runJob(client, jobRecord(id));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "uploading a chunk: server said 503: Service Unavailable");
  EXPECT_EQ(waits, 5);
  EXPECT_FALSE(pathExists(indexPath(id)));
  EXPECT_TRUE(loadState(id).LastFailed);
  std::vector<std::string> firstRun = uploadsSince(0);
  EXPECT_EQ(firstRun.size(), 6u);  // the other five chunks and the manifest of the batch still went up

  auto ok = runJob(client, jobRecord(id));
  ASSERT_TRUE(ok) << ok.error().message();
  std::vector<std::string> secondRun = uploadsSince(firstRun.size());
  EXPECT_EQ(std::count(secondRun.begin(), secondRun.end(), shaHex(randomBytes(1000, 3))), 1);
  EXPECT_LE(secondRun.size(), 2u);  // the chunk that failed, and the manifest when its time changed
  for (const std::string& name : secondRun) {
    EXPECT_EQ(std::count(firstRun.begin(), firstRun.end(), name), 0);
  }
  EXPECT_TRUE(pathExists(indexPath(id)));
  jobState state = loadState(id);
  EXPECT_FALSE(state.LastFailed);
  EXPECT_EQ(state.LastRun, state.LastAttempt);
}

// Calls a hook before the first exchange of the client, then passes every
// exchange on: the moment a running backup first talks to the server.
class HookedTransport : public HttpTransport {
 public:
  explicit HookedTransport(std::function<void(const HttpRequest&)> hook) : hook_(std::move(hook)) {}
  Result<HttpResponse> exchange(const HttpRequest& request) override {
    if (hook_) hook_(request);
    return inner_->exchange(request);
  }

 private:
  std::function<void(const HttpRequest&)> hook_;
  std::shared_ptr<HttpTransport> inner_ = newHttpTransport();
};

// A file rewritten in place while it is read (same size) is never stored
// half old, half new: it is read again after a pause, and one that changes
// at every read is said so, its last good copy standing in when there is one.
TEST_F(JobRunTest, FileRewrittenWhileItIsRead) {
  if (agent_.windows()) GTEST_SKIP() << "runs the job in this process";
  std::string v1 = randomBytes(80u << 20, 1), v2 = randomBytes(80u << 20, 2);
  writeTree(src("log.bin"), v1);
  std::string id = addJob({src()});
  Config config = loadConfig().value();
  // The first check call of a read comes after 8 of the file's 20 chunks:
  // the file is rewritten then. The read goes on meanwhile, but waits at the
  // 16th chunk until that first batch, rewrite included, has gone. `every`
  // writes a new version at every read's check call, so that no read of it
  // is ever whole.
  enum class Change { none, once, appendOnce, every } change = Change::none;
  int version = 10;
  auto rewriteOnCheck = [&](const HttpRequest& request) {
    if (change == Change::none || !request.url.ends_with("/chunks/check")) return;
    std::fstream file(src("log.bin"), std::ios::in | std::ios::out | std::ios::binary);
    if (change == Change::appendOnce) {
      file.seekp(0, std::ios::end);
      file.write(v2.data(), 4096);
    } else {
      const std::string& next = change == Change::once ? v2 : randomBytes(80u << 20, ++version);
      file.write(next.data(), static_cast<std::streamsize>(next.size()));
    }
    if (change != Change::every) change = Change::none;
  };
  Client client(config.Server, config.Token, std::make_shared<HookedTransport>(rewriteOnCheck));
  std::vector<std::chrono::seconds> pauses;
  client.wait = [&](std::chrono::seconds d) { pauses.push_back(d); };

  change = Change::every;
  auto never = runJob(client, jobRecord(id));
  ASSERT_TRUE(never) << never.error().message();
  EXPECT_EQ(never->State, "partial");
  EXPECT_EQ(never->Errors, std::vector<std::string>{src("log.bin") + ": the file changed every time it was read (3 "
                                                                     "times); it has never been backed up"});
  EXPECT_EQ(manifest(id).size(), 2u) << "no line for the torn file";
  EXPECT_EQ(loadState(id).AlwaysChanging, std::vector<std::string>{src("log.bin")});
  EXPECT_EQ(loadState(id).AlwaysChangingCount, 1);
  AgentRun status = agent_.run({"status"});
  EXPECT_NE(status.out.find("\n  Changed every time it was read: 1 file(s): " + src("log.bin") + "\n"),
            std::string::npos)
      << status.out;

  change = Change::once;
  writeTree(src("log.bin"), v1);
  pauses.clear();
  auto once = runJob(client, jobRecord(id));
  ASSERT_TRUE(once) << once.error().message();
  EXPECT_EQ(once->State, "complete");
  EXPECT_EQ(manifest(id)[2]["c"], Json(chunkNames(v2))) << "read again, whole";
  EXPECT_EQ(pauses, std::vector<std::chrono::seconds>{std::chrono::seconds(1)});

  change = Change::none;
  writeTree(src("log.bin"), v1);
  ASSERT_TRUE(runJob(client, jobRecord(id)));
  EXPECT_EQ(manifest(id)[2]["c"], Json(chunkNames(v1)));
  EXPECT_EQ(loadState(id).AlwaysChangingCount, 0) << "a whole read clears it";
  int64_t backedUp = statTarget(src("log.bin")).value().mtime.sec;

  change = Change::every;
  writeTree(src("log.bin"), v1);  // written again, so read again
  auto kept = runJob(client, jobRecord(id));
  ASSERT_TRUE(kept) << kept.error().message();
  EXPECT_EQ(kept->Errors, std::vector<std::string>{src("log.bin") +
                                                   ": the file changed every time it was read (3 times); the copy "
                                                   "last backed up, modified " +
                                                   formatLocalMinutes(Time{backedUp, 0}) + ", is kept"});
  EXPECT_EQ(manifest(id)[2]["c"], Json(chunkNames(v1)));
  EXPECT_EQ(manifest(id)[2]["s"], v1.size());

  // Grown while it is read, as a log grows: the last read asks for a byte
  // more than the size the file had when opened; the next read is whole.
  change = Change::appendOnce;
  writeTree(src("log.bin"), v1);
  auto grown = runJob(client, jobRecord(id));
  ASSERT_TRUE(grown) << grown.error().message();
  EXPECT_TRUE(grown->Errors.empty()) << grown->Errors[0];
  EXPECT_EQ(manifest(id)[2]["s"], v1.size() + 4096);
}

TEST_F(JobRunTest, BatchesFlushAtTheirThresholds) {
  if (agent_.windows()) GTEST_SKIP() << "runs the job in this process";
  Config config = loadConfig().value();
  Client client(config.Server, config.Token);
  Uploader uploader(client);
  for (int i = 0; i < 255; ++i) ASSERT_TRUE(uploader.add(shaHex(std::to_string(i)), std::to_string(i), true));
  ASSERT_TRUE(uploader.settle());
  EXPECT_EQ(uploadCount(), 0u);
  ASSERT_TRUE(uploader.add(shaHex("255"), "255", true));  // the 256th chunk sends the batch
  ASSERT_TRUE(uploader.settle());
  EXPECT_EQ(uploadCount(), 256u);
  ASSERT_TRUE(uploader.add(shaHex("1"), "1", true));  // known now: dropped
  std::string text(4u << 20, 't');
  ASSERT_TRUE(uploader.add(shaHex(text), text, true));
  for (uint32_t i = 0; i < 6; ++i) {
    std::string chunk = randomBytes(4u << 20, 100 + i);
    ASSERT_TRUE(uploader.add(shaHex(chunk), chunk, i % 2 == 0));
  }
  ASSERT_TRUE(uploader.settle());
  EXPECT_EQ(uploadCount(), 256u);
  std::string last = std::string(4u << 20, 'u');
  ASSERT_TRUE(uploader.add(shaHex(last), last, false));  // 32 MiB reached
  ASSERT_TRUE(uploader.settle());
  EXPECT_EQ(uploadCount(), 264u);
  Json uploads = *server_.store().uploads();
  std::map<std::string, std::string> encodings;
  for (const Json& u : uploads) encodings[u["name"]] = u["encoding"];
  EXPECT_EQ(encodings[shaHex(text)], "gzip");
  EXPECT_EQ(encodings[shaHex(last)], "raw");  // compressible, but compression was not allowed
  int64_t sent = 0;
  for (const Json& u : uploads) sent += u["bytes"].get<int64_t>();
  EXPECT_EQ(uploader.uploaded(), sent);
}

// Tiny distinct chunks, so that only the count of a batch fills it.
std::string tiny(int i) { return "chunk " + std::to_string(i); }

// Adds four batches of tiny chunks, then flushes; the first error.
Status addFourBatches(Uploader& uploader) {
  Status status;
  for (int i = 0; i < 4 * int(kBatchChunks) && status; ++i) status = uploader.add(shaHex(tiny(i)), tiny(i), true);
  if (status) status = uploader.flush();
  return status;
}

// The caller reads on while a batch uploads, and holds at most two
// batches: the one gathering and the one being sent.
TEST_F(JobRunTest, UploadsOverlapTheNextBatchWithinTwoBatches) {
  if (agent_.windows()) GTEST_SKIP() << "runs the uploader in this process";
  Config config = loadConfig().value();
  std::atomic<int> added{0}, puts{0}, mostHeld{0};
  std::mutex mu;
  std::condition_variable cv;
  bool overlapped = false;
  auto hook = [&](const HttpRequest& request) {
    if (request.method != "PUT") return;
    if (puts++ == 0) {
      // The first upload waits until the caller has gone on into the next
      // batch; a caller that waited for this batch would never get there.
      std::unique_lock lock(mu);
      overlapped = cv.wait_for(lock, std::chrono::seconds(20), [&] { return added > int(kBatchChunks) + 10; });
    }
    int held = added - puts + 1;
    for (int m = mostHeld; held > m && !mostHeld.compare_exchange_weak(m, held);) {
    }
  };
  Client client(config.Server, config.Token, std::make_shared<HookedTransport>(hook));
  Uploader uploader(client);
  for (int i = 0; i < 5 * int(kBatchChunks); ++i) {
    {
      std::lock_guard lock(mu);
      ++added;
    }
    cv.notify_all();
    ASSERT_TRUE(uploader.add(shaHex(tiny(i)), tiny(i), true));
  }
  ASSERT_TRUE(uploader.flush());
  EXPECT_TRUE(overlapped);
  EXPECT_LE(mostHeld, 2 * int(kBatchChunks));
  EXPECT_EQ(uploadCount(), 5 * kBatchChunks);
}

// A failed batch stops the uploads: nothing of a later batch goes up, and
// the caller gets the batch's first error.
TEST_F(JobRunTest, AFailedBatchEndsTheUploads) {
  if (agent_.windows()) GTEST_SKIP() << "runs the uploader in this process";
  Config config = loadConfig().value();
  Client client(config.Server, config.Token);
  client.wait = [](std::chrono::seconds) {};
  server_.admin({"fault", "--method", "PUT", "--path", ".*/chunks/" + shaHex(tiny(5)) + ".*", "--status", "503",
                 "--times", "6"});
  Uploader uploader(client);
  Status status = addFourBatches(uploader);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), "uploading a chunk: server said 503: Service Unavailable");
  std::vector<std::string> sent = uploadsSince(0);
  EXPECT_EQ(sent.size(), kBatchChunks - 1) << "the rest of the first batch, nothing after it";
  for (const std::string& name : sent) {
    bool inFirst = false;
    for (int i = 0; i < int(kBatchChunks); ++i) inFirst |= name == shaHex(tiny(i));
    EXPECT_TRUE(inFirst);
  }
}

// A stop given while a batch uploads ends the uploads under way and the
// caller's next add; the uploader is left without a thread running.
TEST_F(JobRunTest, AStopEndsTheBatchUnderWay) {
  if (agent_.windows()) GTEST_SKIP() << "runs the uploader in this process";
  Config config = loadConfig().value();
  StopSignal stop;
  std::atomic<int> puts{0};
  auto hook = [&](const HttpRequest& request) {
    if (request.method == "PUT" && puts++ == 10) stop.request();
  };
  Client client(config.Server, config.Token, std::make_shared<HookedTransport>(hook));
  client = client.withStop(&stop);
  Status status;
  {
    Uploader uploader(client);
    status = addFourBatches(uploader);
  }
  ASSERT_FALSE(status);
  EXPECT_TRUE(status.error().find<Stopped>()) << status.error().message();
  EXPECT_LT(uploadCount(), kBatchChunks);
}


// A check call that keeps failing ends the uploads like a failed upload:
// nothing goes up, and the caller gets the error, at once and again.
TEST_F(JobRunTest, AFailedCheckCallEndsTheUploads) {
  if (agent_.windows()) GTEST_SKIP() << "runs the uploader in this process";
  Config config = loadConfig().value();
  Client client(config.Server, config.Token);
  client.wait = [](std::chrono::seconds) {};
  server_.admin({"fault", "--method", "POST", "--path", ".*/chunks/check", "--status", "503", "--times", "1000"});
  Uploader uploader(client);
  Status status = addFourBatches(uploader);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), "server said 503: Service Unavailable");
  EXPECT_FALSE(uploader.flush());
  EXPECT_EQ(uploadCount(), 0u);
}

// A chunk added again while the batch holding it is being sent is not
// queued twice, and is on the server once the uploader is flushed.
TEST_F(JobRunTest, AChunkOfTheBatchBeingSentIsSentOnce) {
  if (agent_.windows()) GTEST_SKIP() << "runs the uploader in this process";
  Config config = loadConfig().value();
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  auto hook = [&](const HttpRequest& request) {
    std::unique_lock lock(mu);
    if (request.method == "PUT") cv.wait(lock, [&] { return release; });
  };
  Client client(config.Server, config.Token, std::make_shared<HookedTransport>(hook));
  Uploader uploader(client);
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < int(kBatchChunks); ++i) ASSERT_TRUE(uploader.add(shaHex(tiny(i)), tiny(i), true));
  }
  ASSERT_TRUE(uploader.add(shaHex("new"), "new", true));
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(uploader.flush());
  std::vector<std::string> sent = uploadsSince(0);
  EXPECT_EQ(sent.size(), kBatchChunks + 1);
  EXPECT_EQ(std::set<std::string>(sent.begin(), sent.end()).size(), sent.size());
  for (int i = 0; i < int(kBatchChunks); ++i) EXPECT_EQ(server_.store().chunks().raw(shaHex(tiny(i))).value_or(""), tiny(i));
  EXPECT_EQ(server_.store().chunks().raw(shaHex("new")).value_or(""), "new");
}

// Files of one chunk each, named so that the walk takes them in order.
std::vector<std::string> writeOneChunkFiles(const std::string& dir, int count) {
  std::vector<std::string> names;
  for (int i = 0; i < count; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "f%04d", i);
    std::string content = dir + " " + name;
    writeTree(dir + "/" + name, content);
    names.push_back(shaHex(content));
  }
  return names;
}

// A first backup stopped half way leaves the files whose chunks the server
// confirmed in the index: the next attempt reads only the rest (and the
// files of the uploads the stop cut short). A server
// that lost some of those chunks meanwhile gets them all back through the
// one full read.
TEST_F(JobRunTest, AStoppedFirstBackupLeavesTheNextAttemptOnlyTheRest) {
  if (agent_.windows()) GTEST_SKIP() << "runs the job in this process";
  for (bool lost : {false, true}) {
    SCOPED_TRACE(lost ? "the server lost chunks" : "the server kept them");
    std::string dir = src(lost ? "lost" : "kept");
    std::vector<std::string> chunks = writeOneChunkFiles(dir, 3 * int(kBatchChunks));
    std::string id = addJob({dir});
    Config config = loadConfig().value();
    StopSignal stop;
    std::atomic<int> puts{0};
    Client stopping(config.Server, config.Token, std::make_shared<HookedTransport>([&](const HttpRequest& request) {
      if (request.method == "PUT" && ++puts == int(kBatchChunks) + 40) stop.request();
    }));
    stopping = stopping.withStop(&stop);
    size_t before = uploadCount();
    auto first = runJob(stopping, jobRecord(id));
    ASSERT_FALSE(first);
    ASSERT_TRUE(first.error().find<Stopped>()) << first.error().message();
    std::vector<std::string> sent = uploadsSince(before);
    ASSERT_GE(sent.size(), kBatchChunks);
    if (lost) {
      for (size_t i = 0; i < 3; ++i) server_.admin({"forget-chunk", "--chunk", sent[i]});
    }

    std::mutex mu;
    std::set<std::string> checked;
    Client client(config.Server, config.Token, std::make_shared<HookedTransport>([&](const HttpRequest& request) {
      if (!request.url.ends_with("/chunks/check")) return;
      Json body = Json::parse(*request.body);
      std::lock_guard lock(mu);
      for (const Json& name : body["hashes"]) checked.insert(name.get<std::string>());
    }));
    auto second = runJob(client, jobRecord(id));
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_EQ(second->State, "complete");
    for (const std::string& name : chunks) EXPECT_TRUE(server_.store().chunks().has(name)) << name;
    if (!lost) {
      // Only the uploads under way as the stop came, whose answers it cut
      // short, are read again.
      EXPECT_LE(std::count_if(sent.begin(), sent.end(), [&](const std::string& name) { return checked.contains(name); }),
                kUploadWorkers);
      for (const std::string& name : chunks) {
        EXPECT_TRUE(checked.contains(name) || std::count(sent.begin(), sent.end(), name)) << name;
      }
    }
  }
}

// While a run goes on, the index is saved every few minutes of the run's
// clock: a run that then fails without a stop (here: the last chunk, which
// the server keeps refusing) leaves the files whose chunks the server
// confirmed, and no other.
TEST_F(JobRunTest, TheIndexIsSavedEveryFewMinutesOfTheRun) {
  if (agent_.windows()) GTEST_SKIP() << "runs the job in this process";
  for (int minutesPerLook : {0, 1}) {
    SCOPED_TRACE(std::to_string(minutesPerLook) + " minute(s) each time the run looks at its clock");
    std::string dir = src("every" + std::to_string(minutesPerLook));
    std::vector<std::string> chunks = writeOneChunkFiles(dir, 3 * int(kBatchChunks));
    std::string id = addJob({dir});
    Config config = loadConfig().value();
    Client client(config.Server, config.Token);
    client.wait = [](std::chrono::seconds) {};
    server_.admin({"fault", "--method", "PUT", "--path", ".*/chunks/" + chunks.back() + ".*", "--status", "503",
                   "--times", "6"});
    auto started = client.startSnapshot(id);
    ASSERT_TRUE(started) << started.error().message();
    auto now = std::chrono::steady_clock::time_point();
    auto clock = [&] { return now += std::chrono::minutes(minutesPerLook); };
    Job job = jobRecord(id);
    auto run = finishRun(client, job, jobRoots(job), *started, std::nullopt, ReadPaths(), nullptr, clock);
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error().message(), "uploading a chunk: server said 503: Service Unavailable");
    auto saved = loadIndex(id);
    ASSERT_EQ(saved.has_value(), minutesPerLook > 0);
    if (!saved) continue;
    EXPECT_GE(saved->size(), 1u);
    saved->forEach([&](std::string_view path, const cached& record) {
      ASSERT_TRUE(record.Chunks) << path;
      for (const std::string& name : *record.Chunks) EXPECT_TRUE(server_.store().chunks().has(name)) << path;
    });
    EXPECT_FALSE(saved->find(agent_.path(dir + "/f0767")));
  }
}

// One snapshot set serves the whole run, however the run ends: the files
// are read from it, the manifest names the original paths, and the set is
// released at the end; when none can be made, the live files are read.
TEST_F(JobRunTest, ASnapshotSetLastsTheRunHoweverItEnds) {
  if (agent_.windows()) GTEST_SKIP() << "runs the job in this process";
  writeTree(src("mail.pst"), "live, held open");
  writeTree(dir_.file("snap/mail.pst"), "as of the snapshot");
  std::string id = addJob({src()});
  Config config = loadConfig().value();
  StopSignal stop;
  Client client(config.Server, config.Token);
  client.wait = [](std::chrono::seconds) {};
  client = client.withStop(&stop);
  StandInSnapshots snapshots(src(), dir_.file("snap"));
  std::string log;
  LogSink previous = setLogSink([&](std::string_view line) { log += line; });

  auto ok = runJob(client, jobRecord(id), timeNow(), nullptr, snapshots);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(snapshots.asked, std::vector<std::string>{src()});
  EXPECT_EQ(snapshots.made, 1);
  EXPECT_EQ(snapshots.released, 1);
  std::vector<Json> lines = manifest(id);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1]["p"], src());
  EXPECT_EQ(lines[2]["p"], src("mail.pst"));
  EXPECT_EQ(lines[2]["c"], Json({shaHex("as of the snapshot")}));

  // A failed run releases its set.
  writeTree(dir_.file("snap/new.bin"), randomBytes(1000, 7));
  std::string newChunk = "/api/v1/backup/agent/chunks/" + shaHex(randomBytes(1000, 7)) + ".*";
  server_.admin({"fault", "--method", "PUT", "--path", newChunk, "--status", "503", "--times", "6"});
  ASSERT_FALSE(runJob(client, jobRecord(id), timeNow(), nullptr, snapshots));
  EXPECT_EQ(snapshots.made, 2);
  EXPECT_EQ(snapshots.released, 2);

  // So does a stopped one.
  snapshots.onTaken = [&] { stop.request(); };
  auto stopped = runJob(client, jobRecord(id), timeNow(), nullptr, snapshots);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message(), "the backup was interrupted");
  EXPECT_EQ(snapshots.made, 3);
  EXPECT_EQ(snapshots.released, 3);
  EXPECT_EQ(log.find("reading live files"), std::string::npos) << log;

  // No set: the live files, said once in the log.
  StopSignal fresh;
  client = client.withStop(&fresh);
  snapshots.onTaken = nullptr;
  snapshots.refusal = "cannot make a shadow copy: starting: administrator rights are needed (0x80070005)";
  auto live = runJob(client, jobRecord(id), timeNow(), nullptr, snapshots);
  setLogSink(previous);
  ASSERT_TRUE(live) << live.error().message();
  EXPECT_EQ(snapshots.made, 3);
  lines = manifest(id);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2]["c"], Json({shaHex("live, held open")}));
  EXPECT_NE(log.find(" reading live files: " + *snapshots.refusal + "\n"), std::string::npos) << log;
}

// A job path is worked out once per attempt: when the environment it names
// changes once the snapshot set is made, the walk still covers the folder
// the set was made for, read through the set.
TEST_F(JobRunTest, TheWalkCoversThePathsTheSnapshotSetWasMadeFor) {
  if (agent_.windows()) GTEST_SKIP() << "runs the job in this process";
  writeTree(src("mail.pst"), "live, held open");
  writeTree(dir_.file("snap/mail.pst"), "as of the snapshot");
  writeTree(dir_.file("elsewhere/other.txt"), "not in the job when it started");
  ScopedEnv docs("OMBRIX_TEST_DOCS", src());
  std::string id = addJob({"$OMBRIX_TEST_DOCS"});
  Config config = loadConfig().value();
  Client client(config.Server, config.Token);
  client.wait = [](std::chrono::seconds) {};
  StandInSnapshots snapshots(src(), dir_.file("snap"));
  snapshots.onTaken = [&] { setEnv("OMBRIX_TEST_DOCS", dir_.file("elsewhere")); };
  LogSink previous = setLogSink([](std::string_view) {});
  auto run = runJob(client, jobRecord(id), timeNow(), nullptr, snapshots);
  setLogSink(previous);
  ASSERT_TRUE(run) << run.error().message();
  EXPECT_EQ(snapshots.asked, std::vector<std::string>{src()});
  std::vector<Json> lines = manifest(id);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1]["p"], src());
  EXPECT_EQ(lines[2]["p"], src("mail.pst"));
  EXPECT_EQ(lines[2]["c"], Json({shaHex("as of the snapshot")}));
}

// How the files were read is among the snapshot's problems, once and
// ahead of the walk's: the set's own (a volume read live), and a fallback
// to the live files where a copy should have been made; a fallback where
// none can be had at all is the log's alone.
TEST_F(JobRunTest, HowTheFilesWereReadIsAmongTheSnapshotsProblems) {
  if (agent_.windows()) GTEST_SKIP() << "runs the job in this process";
  writeTree(src("a.txt"), "a");
  writeTree(dir_.file("snap/a.txt"), "a");
  std::string id = addJob({src(), dir_.file("missing")});
  Config config = loadConfig().value();
  Client client(config.Server, config.Token);
  client.wait = [](std::chrono::seconds) {};
  StandInSnapshots snapshots(src(), dir_.file("snap"));
  LogSink previous = setLogSink([](std::string_view) {});
  const std::string disabled =
      "cannot make a shadow copy: starting: the Volume Shadow Copy service is disabled (0x80070422)";
  const std::string noRights = "cannot make a shadow copy: starting: administrator rights are needed (0x80070005)";
  const std::string stick = "E:\\: read live, without a shadow copy: the volume (FAT32) does not support shadow copies";
  struct Case {
    std::vector<std::string> setProblems;
    std::optional<std::string> refusal;
    SnapshotFailure::Kind kind;
    std::vector<std::string> reported;  // ahead of the missing path's
  } cases[] = {
      {{stick}, std::nullopt, SnapshotFailure::Kind::other, {stick}},
      {{}, disabled, SnapshotFailure::Kind::other, {"reading live files: " + disabled}},
      {{}, noRights, SnapshotFailure::Kind::unavailable, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.refusal.value_or(c.setProblems.empty() ? "" : c.setProblems[0]));
    snapshots.problems = c.setProblems;
    snapshots.refusal = c.refusal;
    snapshots.refusalKind = c.kind;
    auto run = runJob(client, jobRecord(id), timeNow(), nullptr, snapshots);
    ASSERT_TRUE(run) << run.error().message();
    Json snap = latestSnapshot(id);
    ASSERT_EQ(snap["error_count"], c.reported.size() + 1) << snap["errors"].dump();
    ASSERT_EQ(snap["errors"].size(), c.reported.size() + 1) << snap["errors"].dump();
    for (size_t i = 0; i < c.reported.size(); ++i) EXPECT_EQ(snap["errors"][i], c.reported[i]);
    EXPECT_TRUE(std::string(snap["errors"][c.reported.size()]).starts_with(dir_.file("missing") + ": "))
        << snap["errors"].dump();
  }
  setLogSink(previous);
}

}  // namespace
}  // namespace ombrix
