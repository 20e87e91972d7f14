// The development server through real HTTP, with the agent's own client.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "admin.h"
#include "api.h"
#include "platform/fs.h"
#include "server.h"
#include "testing/temp_dir.h"
#include "util/gzip.h"
#include "util/sha256.h"

namespace devserver {
namespace {

using ombrix::APIError;
using ombrix::Client;

// Runs the server inside the test process, on a port of its own and over a temporary data folder.
// Tests reach it in three ways: through HTTP with a Client, through admin() as the command line
// would, and directly through store_ where the stored state itself is in question.
class DevServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = Store::open(dir_.path());
    ASSERT_TRUE(opened) << opened.error().message();
    store_ = std::move(*opened);
    addRoutes(server_, *store_);
    // Binding comes before the thread starts, so that the port is known here. The wait below keeps
    // a test from sending, or TearDown from stopping, before the server runs.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    base_ = "http://127.0.0.1:" + std::to_string(port_);
  }
  void TearDown() override {
    // stop() makes listen_after_bind return; without it the join would wait forever, and without
    // the join the thread's destructor would end the process.
    server_.stop();
    thread_.join();
  }

  // Runs a command that is expected to succeed. The last newline is cut off, so that a printed ID
  // or code can go straight into a path or another command.
  std::string admin(std::vector<std::string> args) {
    std::ostringstream out;
    auto s = runAdmin(*store_, args, out);
    EXPECT_TRUE(s) << s.error().message();
    std::string text = out.str();
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }

  // An enrolled machine's client, with waits that do not sleep.
  Client enrolled(const std::string& host = "pc") {
    // Enrolling needs no token, only a fresh setup code; the token it returns is what the second
    // client sends.
    Client anonymous(base_, "");
    auto result = anonymous.enroll(admin({"create-code"}), host, "linux");
    EXPECT_TRUE(result) << result.error().message();
    Client client(base_, result ? result->Token : "");
    // Several threads of one test may wait at once (retries after 500s).
    client.wait = [this](std::chrono::seconds s) {
      std::lock_guard lock(waitsLock_);
      waits_.push_back(static_cast<int>(s.count()));
    };
    // Holds the machine enrolled last: a test that enrols two must use the first one's ID before
    // it enrols the second.
    deviceID_ = result ? result->DeviceID : "";
    return client;
  }

  // Uploads data and returns its chunk name, which is the hash of the uncompressed data in both
  // encodings. It touches no fixture state, so several threads may call it.
  static std::string put(const Client& c, const std::string& data, bool gzip) {
    std::string name = ombrix::shaHex(data);
    std::string body = gzip ? ombrix::gzipCompress(data, 1) : data;
    auto a = c.doRequest("PUT", "/api/v1/backup/agent/chunks/" + name + "?encoding=" + (gzip ? "gzip" : "raw"), body,
                         "application/octet-stream");
    EXPECT_TRUE(a) << a.error().message();
    return name;
  }

  // Gives 0 for an error that carries no HTTP answer, such as a lost connection, so that a
  // comparison with an expected status fails instead of crashing.
  int status(const ombrix::Error& e) {
    auto* api = e.find<APIError>();
    return api ? api->Status : 0;
  }

  // Members are destroyed from last to first: the server goes before the store its routes use, and
  // the folder goes after both.
  ombrix::TempDir dir_;
  std::unique_ptr<Store> store_;
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::string base_, deviceID_;
  std::mutex waitsLock_;
  std::vector<int> waits_;
};

TEST_F(DevServerTest, EnrollmentAndTokens) {
  Client anonymous(base_, "");
  std::string code = admin({"create-code"});
  // Three groups of four characters and two dashes make 14, as in AAAA-BBBB-CCCC.
  EXPECT_EQ(code.size(), 14u);
  EXPECT_EQ(code[4], '-');
  auto first = anonymous.enroll(code, "pc", "linux");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Name, "pc");
  auto again = anonymous.enroll(code, "pc", "linux");
  ASSERT_FALSE(again);
  // A code that was used answers 400, one that never existed 404, so the two cases can be told
  // apart.
  EXPECT_EQ(status(again.error()), 400);
  auto unknown = anonymous.enroll("AAAA-BBBB-CCCC", "pc", "linux");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(status(unknown.error()), 404);
  EXPECT_NE(unknown.error().message().find("unknown setup code"), std::string::npos);

  auto second = anonymous.enroll(admin({"create-code"}), "pc", "linux");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Name, "pc (2)");  // names are unique in the account

  Client client(base_, first->Token);
  ASSERT_TRUE(client.config());
  EXPECT_EQ(status(Client(base_, "wrong").config().error()), 401);
  EXPECT_EQ(status(anonymous.config().error()), 401);
  // The token was good a moment ago; after the revoke the same client is refused.
  admin({"revoke", "--machine", first->DeviceID});
  EXPECT_EQ(status(client.config().error()), 401);

  // The database runs in write-ahead mode, so fresh rows may be only in the -wal file. Both files
  // are searched.
  auto db = ombrix::readFile(dir_.file("devserver.sqlite"));
  auto wal = ombrix::readFile(dir_.file("devserver.sqlite-wal"));
  std::string stored = db.value_or("") + wal.value_or("");
  EXPECT_EQ(stored.find(first->Token), std::string::npos);
  // Finding the hash shows that the search covers the place where tokens are kept; without it, the
  // missing plain token would prove nothing.
  EXPECT_NE(stored.find(ombrix::shaHex(first->Token)), std::string::npos);
}

TEST_F(DevServerTest, UploadCheckAndComplete) {
  Client c = enrolled();
  std::string job = admin({"add-job", "--machine", deviceID_, "--name", "Docs", "--path", "/data", "--schedule",
                           "daily:02:30:0,6", "--exclude", "*.tmp"});
  auto config = c.config();
  ASSERT_TRUE(config);
  ASSERT_EQ(config->Jobs.size(), 1u);
  // The schedule's text splits into the time 02:30 and the days 0 and 6.
  EXPECT_EQ(config->Jobs[0].Schedule.Time, "02:30");
  EXPECT_EQ(config->Jobs[0].Schedule.Days, (std::vector<int>{0, 6}));
  EXPECT_EQ(config->Jobs[0].Excludes, std::vector<std::string>{"*.tmp"});

  std::string a = std::string(5000, 'a'), b = "bytes of b";
  auto missing = c.missing({ombrix::shaHex(a), ombrix::shaHex(b)});
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->size(), 2u);
  std::string nameA = put(c, a, true);

  // A body that does not hash to its name is refused, in either encoding.
  for (const char* encoding : {"raw", "gzip"}) {
    // The gzip body is a valid stream of the wrong content, so it gets past decompression and
    // fails at the hash.
    std::string body = std::string(encoding) == "gzip" ? ombrix::gzipCompress("other", 1) : "other";
    auto wrong = c.doRequest("PUT", "/api/v1/backup/agent/chunks/" + ombrix::shaHex(b) + "?encoding=" + encoding,
                             body, "application/octet-stream");
    ASSERT_FALSE(wrong);
    EXPECT_EQ(status(wrong.error()), 400);
  }
  // The refused bodies left nothing behind: b is still missing, while a, sent as gzip, is found
  // under the hash of its raw bytes.
  EXPECT_EQ(*c.missing({nameA, ombrix::shaHex(b)}), std::vector<std::string>{ombrix::shaHex(b)});

  // A header line, a directory and two files, each file listing its chunks by name. File b names a
  // chunk that has not been uploaded yet.
  std::string manifest = R"({"agent":"1.2.1","created":1,"host":"pc","job":")" + job +
                         R"(","os":"linux","v":1})" "\n" R"({"p":"/data","t":"d","m":1,"mode":493})" "\n" +
                         R"({"p":"/data/a","t":"f","s":5000,"m":1,"mode":420,"c":[")" + nameA + "\"]}\n" +
                         R"({"p":"/data/b","t":"f","s":10,"m":1,"mode":420,"c":[")" + ombrix::shaHex(b) + "\"]}\n";
  // The manifest is itself stored as a chunk, and completing the snapshot refers to it by name.
  std::string piece = put(c, manifest, false);

  ombrix::Snapshot started;
  ASSERT_TRUE(c.postJSON("/api/v1/backup/agent/jobs/" + job + "/snapshots", ombrix::Json::object(), &started));
  // The server reads the manifest and answers with the chunks it lacks, so that a client can send
  // just those and try again.
  auto incomplete = c.completeSnapshot(started.ID, {piece}, {}, 0, 100);
  ASSERT_FALSE(incomplete);
  EXPECT_EQ(status(incomplete.error()), 409);
  EXPECT_EQ(incomplete.error().find<APIError>()->Missing, std::vector<std::string>{ombrix::shaHex(b)});

  put(c, b, false);
  // The same snapshot can be completed after the refusal. This time an error is reported with it,
  // which makes it partial.
  auto done = c.completeSnapshot(started.ID, {piece}, {"/x: denied"}, 1, 100);
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(done->State, "partial");
  EXPECT_EQ(done->FileCount, 2);
  // 5000 bytes of a and 10 of b; the directory counts neither as a file nor in the bytes.
  EXPECT_EQ(done->TotalBytes, 5010);
  EXPECT_EQ(done->Errors, std::vector<std::string>{"/x: denied"});
  // A partial snapshot counts as a success for the job.
  EXPECT_NE(c.config()->Jobs[0].LastSuccessAt, "");
  // admin() took off the last newline, so it is put back before the comparison.
  EXPECT_EQ(admin({"manifest", "--snapshot", started.ID}) + "\n", manifest);

  auto gz = c.getChunk(nameA);
  ASSERT_TRUE(gz);
  // Chunks come back in the encoding they were sent in: a as gzip, b as raw.
  EXPECT_EQ(gz->encoding, "gzip");
  EXPECT_EQ(ombrix::gunzip(gz->bytes, 1 << 20).value(), a);
  EXPECT_EQ(c.getChunk(ombrix::shaHex(b))->encoding, "raw");
}

TEST_F(DevServerTest, SnapshotsAreListedNewestFirstWhenFinished) {
  Client c = enrolled();
  std::string job = admin({"add-job", "--machine", deviceID_, "--path", "/d"});
  // A header alone is a complete manifest, and all the snapshots here can share the one chunk.
  std::string piece = put(c, "{\"v\":1}\n", false);
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    ombrix::Snapshot s;
    ASSERT_TRUE(c.postJSON("/api/v1/backup/agent/jobs/" + job + "/snapshots", ombrix::Json::object(), &s));
    ids.push_back(s.ID);
    // The middle snapshot is left running, to be failed below.
    if (i != 1) {
      ASSERT_TRUE(c.completeSnapshot(s.ID, {piece}, {}, 0, 0));
    }
  }
  ASSERT_TRUE(c.postJSON("/api/v1/backup/agent/snapshots/" + ids[1] + "/fail", ombrix::Json{{"error", "boom"}}));
  auto list = c.snapshots(job);
  ASSERT_TRUE(list);
  // Of three snapshots the failed one is left out, so the list holds the third and then the first.
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].ID, ids[2]);
  EXPECT_EQ((*list)[1].ID, ids[0]);
  // The administrator's list does show the failed snapshot, with its reason.
  EXPECT_NE(admin({"snapshots", "--job", job}).find("\"failure\":\"boom\""), std::string::npos);

  Client other = enrolled("other");
  ombrix::Snapshot s;
  auto refused = other.postJSON("/api/v1/backup/agent/jobs/" + job + "/snapshots", ombrix::Json::object(), &s);
  // Another machine may not start a snapshot for this job, though it sees the job in the account's
  // list, marked as belonging to another device.
  EXPECT_EQ(status(refused.error()), 403);
  auto jobs = other.allJobs();
  ASSERT_TRUE(jobs);
  ASSERT_EQ(jobs->size(), 1u);
  EXPECT_FALSE((*jobs)[0].ThisDevice);
  EXPECT_EQ((*jobs)[0].Device, "pc");
}

TEST_F(DevServerTest, RestoreClaimStates) {
  Client c = enrolled();
  // No snapshot snap_1 exists here: the request takes the ID as given.
  std::string offered = admin({"request-restore", "--machine", deviceID_, "--snapshot", "snap_1", "--path", "/d/a"});
  std::string cancelled =
      admin({"request-restore", "--machine", deviceID_, "--snapshot", "snap_2", "--path", "/d", "--to", "/tmp/x"});
  auto config = c.config();
  ASSERT_EQ(config->Restores.size(), 2u);
  EXPECT_EQ(config->Restores[0].SnapshotID, "snap_1");
  // Without --to there is no target folder at all, which differs from an empty one.
  EXPECT_FALSE(config->Restores[0].TargetDir);
  EXPECT_EQ(config->Restores[1].TargetDir.value_or(""), "/tmp/x");
  // Cancelled after the machine has seen it in its configuration, as when an agent acts on an
  // answer that is no longer current.
  admin({"cancel-restore", "--restore", cancelled});

  ombrix::WebRestore claimed;
  ASSERT_TRUE(c.postJSON("/api/v1/backup/agent/restores/" + offered + "/start", ombrix::Json::object(), &claimed));
  EXPECT_EQ(claimed.Paths, std::vector<std::string>{"/d/a"});
  auto twice = c.postJSON("/api/v1/backup/agent/restores/" + offered + "/start", ombrix::Json::object(), &claimed);
  // A restore can be claimed once; a second claim conflicts with 409, while a cancelled one is
  // gone with 410.
  EXPECT_EQ(status(twice.error()), 409);
  auto gone = c.postJSON("/api/v1/backup/agent/restores/" + cancelled + "/start", ombrix::Json::object(), &claimed);
  EXPECT_EQ(status(gone.error()), 410);
  // Neither the claimed nor the cancelled restore is offered again.
  EXPECT_TRUE(c.config()->Restores.empty());

  ombrix::RestoreReport report;
  report.OK = true;
  report.Files = 3;
  ASSERT_TRUE(c.finishRestore(offered, report));
  EXPECT_NE(admin({"restores"}).find("\"report\":{\"bytes\":0,\"errors\":[],\"failed\":0,\"files\":3"),
            std::string::npos);
}

// Without --snapshot a restore is of the machine's latest finished snapshot,
// of any of its jobs; a machine without one is refused.
TEST_F(DevServerTest, ARestoreRequestWithoutASnapshotIsOfTheLatest) {
  Client c = enrolled();
  std::ostringstream out;
  // Calls runAdmin directly, because admin() would count the expected refusal as a test failure.
  auto none = runAdmin(*store_, {"request-restore", "--machine", deviceID_, "--path", "/d"}, out);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "machine " + deviceID_ + " has no finished snapshot");
  std::string first = admin({"add-job", "--machine", deviceID_, "--path", "/d"});
  std::string second = admin({"add-job", "--machine", deviceID_, "--path", "/e"});
  std::string older = store_->importSnapshot(first, {"{\"v\":1}\n"}).value();
  // The later snapshot belongs to the second job, so a search in the first job alone would give
  // the wrong one.
  std::string newer = store_->importSnapshot(second, {"{\"v\":1}\n"}).value();
  ASSERT_TRUE(c.startSnapshot(first));  // running: not finished, never offered
  admin({"request-restore", "--machine", deviceID_, "--path", "/e"});
  auto config = c.config();
  ASSERT_EQ(config->Restores.size(), 1u);
  EXPECT_EQ(config->Restores[0].SnapshotID, newer);
  // Were the two IDs equal, the check above could not tell which snapshot was chosen.
  EXPECT_NE(older, newer);
}

TEST_F(DevServerTest, FaultRules) {
  Client c = enrolled();
  admin({"fault", "--method", "POST", "--path", "/api/v1/backup/agent/chunks/check", "--status", "503", "--times", "2"});
  // Two requests get 503 and the third succeeds, after recorded waits of 2 and 4 seconds. The name
  // aa is no valid chunk name and simply counts as missing.
  ASSERT_TRUE(c.missing({"aa"}));
  EXPECT_EQ(waits_, (std::vector<int>{2, 4}));

  // Sent raw on purpose: 100000 equal letters compress so well that the answer might never reach
  // the 1000 bytes at which the rule cuts it.
  std::string name = put(c, std::string(100000, 'q'), false);
  admin({"fault", "--path", "/api/v1/backup/agent/chunks/.*", "--method", "GET", "--cut", "1000", "--times", "6"});
  auto cut = c.getChunk(name);
  EXPECT_FALSE(cut);
  // The rule covers six requests. The first getChunk fails within them, and this one succeeds once
  // they are used up.
  ASSERT_TRUE(c.getChunk(name));

  admin({"corrupt-chunk", "--chunk", name});
  // The server hands out the damaged bytes without complaint; it is the reader who finds out by
  // hashing them.
  EXPECT_NE(ombrix::shaHex(c.getChunk(name)->bytes), name);
  admin({"forget-chunk", "--chunk", name});
  EXPECT_EQ(status(c.getChunk(name).error()), 404);
  // A forgotten chunk is reported as missing again, so an agent would send it anew.
  EXPECT_EQ(*c.missing({name}), std::vector<std::string>{name});
}

TEST_F(DevServerTest, BadRequestsGetClearAnswers) {
  Client c = enrolled();
  // The names are well formed and all the same, so it is their number that is refused.
  std::vector<std::string> names(1001, std::string(64, 'a'));
  EXPECT_EQ(status(c.missing(names).error()), 400);
  auto bad = c.doRequest("POST", "/api/v1/backup/agent/chunks/check", "{not json", "application/json");
  EXPECT_EQ(status(bad.error()), 400);
  // Malformed JSON gets a 400 with a readable reason.
  EXPECT_NE(bad.error().message().find("JSON object"), std::string::npos);
  auto noSnapshot = c.snapshot("nope");
  EXPECT_EQ(status(noSnapshot.error()), 404);
  auto unknown = c.completeSnapshot("nope", {"x"}, {}, 0, 0);
  EXPECT_EQ(status(unknown.error()), 404);
  std::ostringstream out;
  EXPECT_FALSE(runAdmin(*store_, {"add-job", "--machine", "nope", "--path", "/x"}, out));
}

TEST_F(DevServerTest, DeeplyNestedBodiesAreRefused) {
  Client anonymous(base_, "");
  // The brackets balance, so this is valid JSON but for its depth. A parser that calls itself for
  // each level could run out of stack and take the whole process down.
  std::string deep = std::string(200000, '[') + std::string(200000, ']');
  // Three shapes: 2097152 brackets never closed, deep nesting inside a field the route reads, and
  // deep nesting as the whole body.
  for (const std::string& body : {std::string(2 << 20, '['), R"({"setup_code":)" + deep + "}", deep}) {
    auto a = anonymous.doRequest("POST", "/api/v1/backup/enroll", body, "application/json");
    ASSERT_FALSE(a);
    EXPECT_EQ(status(a.error()), 400) << a.error().message();
  }
  EXPECT_TRUE(anonymous.enroll(admin({"create-code"}), "pc", "linux"));  // still serving
}

TEST_F(DevServerTest, ConcurrentUploadsOfOneChunkLeaveOneVerifiedCopy) {
  Client c = enrolled();
  for (int round = 0; round < 100; ++round) {
    // The round number makes the data new each time, so every round races for a first entry, not
    // for one that exists.
    std::string data = "round " + std::to_string(round) + std::string(100000, 'r');
    std::string name = ombrix::shaHex(data);
    std::vector<std::thread> threads;
    // Two raw and two gzip uploads of the same name compete. gzip is captured by value, because
    // the loop variable changes while the threads run.
    for (bool gzip : {false, true, false, true}) threads.emplace_back([&, gzip] { put(c, data, gzip); });
    for (auto& th : threads) th.join();
    // Either encoding may have won; raw() decompresses when needed, so the result must be the same
    // data.
    auto raw = store_->chunks().raw(name);
    ASSERT_TRUE(raw) << raw.error().message();
    EXPECT_EQ(*raw, data);
  }
}

// The index and the packs are the store: a chunk outlives the process
// that took it, and one forgotten or damaged reads so.
TEST_F(DevServerTest, ChunksOutliveTheStore) {
  Client c = enrolled();
  std::string kept = "kept" + std::string(5000, 'k'), gone = "gone" + std::string(5000, 'g');
  std::string keptName = put(c, kept, true), goneName = put(c, gone, false), damaged = put(c, "damaged", false);
  ASSERT_TRUE(store_->chunks().forget(goneName));
  ASSERT_TRUE(store_->chunks().corrupt(damaged));
  // A second store over the same folder has no open packs or kept state of its own, so all it
  // knows comes from the index and the pack files.
  auto again = Store::open(dir_.path());
  ASSERT_TRUE(again) << again.error().message();
  ChunkStore& chunks = (*again)->chunks();
  EXPECT_EQ(chunks.raw(keptName).value_or(""), kept);
  EXPECT_EQ(chunks.get(keptName)->encoding, "gzip");
  EXPECT_FALSE(chunks.has(goneName));
  // corrupt adds an exclamation mark to the content, and raw() returns it without checking the
  // hash.
  EXPECT_EQ(chunks.raw(damaged).value_or(""), "damaged!");
  EXPECT_FALSE(chunks.has("nope"));
}

// Uploads that arrive together are committed together; each is answered
// only once its entry is in the index.
TEST_F(DevServerTest, ParallelUploadsFromTwoMachines) {
  Client first = enrolled("one"), second = enrolled("two");
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  // Sized before the threads start, so that each writes only its own slots, t * 30 + i, and no
  // lock is needed.
  std::vector<std::string> names(6 * 30);
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      // Five threads share the first client and the sixth uses the second, so one commit can hold
      // uploads of both machines.
      const Client& c = t == 5 ? second : first;
      for (int i = 0; i < 30; ++i) {
        // The thread and the index make every chunk different; their sizes grow by 700 bytes a
        // step.
        std::string data = "chunk " + std::to_string(t) + "/" + std::to_string(i) + std::string(i * 700, 'x');
        std::string name = ombrix::shaHex(data);
        if (!c.doRequest("PUT", "/api/v1/backup/agent/chunks/" + name + "?encoding=raw", data,
                         "application/octet-stream")) {
          ++failures;
          continue;
        }
        // Asked straight after the upload's answer: were it sent before the commit, the chunk
        // could still be missing here.
        auto missing = c.missing({name});
        if (!missing || !missing->empty() || store_->chunks().raw(name).value_or("") != data) ++failures;
        names[t * 30 + i] = name;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(first.missing(names)->size(), 0u);
  std::string uploads = admin({"uploads"});
  // One line for each of the 6 * 30 uploads. admin() removed the last newline, so the lines are
  // one more than the newlines left.
  EXPECT_EQ(std::count(uploads.begin(), uploads.end(), '\n') + 1, 180);
}

// A commit that fails fails every upload in it: none is answered as
// stored, and none is in the index.
TEST_F(DevServerTest, UploadsOfAFailedCommitAreNotStored) {
  Client c = enrolled();
  auto other = Db::open(dir_.file("devserver.sqlite"));
  ASSERT_TRUE(other);
  // The trigger makes each insert into uploads fail while the chunk table itself still accepts
  // rows. A chunk can then be absent only because it was rolled back together with its upload
  // record.
  ASSERT_TRUE((*other)->exec("CREATE TRIGGER refuse_uploads BEFORE INSERT ON uploads "
                             "BEGIN SELECT RAISE(ABORT, 'the disk is full'); END;"));
  std::vector<std::string> data;
  for (int i = 0; i < 6; ++i) data.push_back("refused " + std::to_string(i));
  std::vector<std::thread> threads;
  std::atomic<int> refused{0};
  for (const std::string& d : data) {
    // d refers to an element of data, which must not grow or go away until the threads are joined.
    threads.emplace_back([&] {
      auto a = c.doRequest("PUT", "/api/v1/backup/agent/chunks/" + ombrix::shaHex(d) + "?encoding=raw", d,
                           "application/octet-stream");
      // The status must be 500: a 400 would blame the request for a failure of the storage.
      if (!a && status(a.error()) == 500) ++refused;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(refused, 6);
  for (const std::string& d : data) EXPECT_FALSE(store_->chunks().has(ombrix::shaHex(d)));
  EXPECT_EQ(admin({"uploads"}), "");

  ASSERT_TRUE((*other)->exec("DROP TRIGGER refuse_uploads"));
  // The same chunk goes through once the trigger is gone, so the failed attempt left nothing that
  // blocks it.
  EXPECT_EQ(store_->chunks().raw(put(c, data[0], false)).value_or(""), data[0]);
}

// The server keeps the machines and fault rules it reads for every
// request, yet what the admin command changes from its own process counts
// from the very next request.
TEST_F(DevServerTest, AdminChangesFromAnotherProcessCountAtTheNextRequest) {
  Client c = enrolled();
  // This first request makes the server read the machine, so that the changes below meet a kept
  // copy.
  ASSERT_TRUE(c.config());
  auto other = Store::open(dir_.path());  // a connection of its own, as the admin command's
  ASSERT_TRUE(other);

  ASSERT_TRUE((*other)->setPollSeconds(deviceID_, 900));
  // The other connection's commit moves the database's version, which tells the server that its
  // copy is out of date.
  EXPECT_EQ(c.config()->PollSeconds, 900);

  Fault once;
  // The number of requests is left at its default, which is one, as the two calls below show.
  once.method = "GET";
  once.pattern = "/api/v1/backup/agent/config";
  once.status = 403;
  ASSERT_TRUE((*other)->addFault(once));
  auto refused = c.config();
  ASSERT_FALSE(refused);
  EXPECT_EQ(status(refused.error()), 403);
  EXPECT_TRUE(c.config()) << "the rule was for one request";

  ASSERT_TRUE((*other)->revoke(deviceID_));
  // The kept machine must not outlive the revoke, or its token would still be accepted.
  auto revoked = c.config();
  ASSERT_FALSE(revoked);
  EXPECT_EQ(status(revoked.error()), 401);
}

// A request held up by a fault rule's delay sees what the admin command
// changed meanwhile: a machine revoked during the delay is refused. (Should
// the revoke come before the request, it is refused too; only a revoke
// after the 3-second delay could pass, which would be a fault.)
TEST_F(DevServerTest, AMachineRevokedWhileARequestIsDelayedIsRefused) {
  Client c = enrolled();
  ASSERT_TRUE(c.config());
  auto other = Store::open(dir_.path());
  ASSERT_TRUE(other);
  Fault slow;
  slow.method = "GET";
  slow.pattern = "/api/v1/backup/agent/config";
  slow.delayMs = 3000;
  ASSERT_TRUE((*other)->addFault(slow));
  // This goes to another path than the rule's pattern, so it does not use the rule up.
  ASSERT_TRUE(c.allJobs());  // the server holds the machine again, the rule known
  // launch::async starts the request at once in its own thread; a deferred one would begin only at
  // get(), after the revoke.
  auto answer = std::async(std::launch::async, [&] { return c.config(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // into the delay
  ASSERT_TRUE((*other)->revoke(deviceID_));
  auto revoked = answer.get();
  ASSERT_FALSE(revoked);
  // The machine was valid when the request arrived, so a check made only before the delay would
  // let it through.
  EXPECT_EQ(status(revoked.error()), 401);
}

}  // namespace
}  // namespace devserver

namespace devserver {
namespace {

TEST_F(DevServerTest, OffersItsSystemsReleaseOnlyToOlderAgentsAndServesItWithoutToken) {
  Client client = enrolled();  // a Linux machine whose agent is 1.2.1
  std::string file = dir_.path() + "/release";
  ASSERT_TRUE(ombrix::writeFile(file, "the program", 0644));
  // Writes the offer to a file and publishes it as an administrator would. An ASSERT in here
  // leaves only the lambda, not the test.
  auto publish = [&](const std::string& asset, const std::string& version) {
    std::string offer = dir_.path() + "/offer.json";
    Json json = {{"asset", asset}, {"version", version}, {"sha256", std::string(64, 'a')}, {"signature", "sig"}};
    ASSERT_TRUE(ombrix::writeFile(offer, json.dump(), 0600));
    admin({"publish-release", "--offer", offer, "--file", file});
  };
  // The Windows release is much newer but for another system, and the Linux one equals the agent's
  // version, so neither may be offered.
  publish("ombrix-backup-windows-amd64.exe", "9.0.0");
  publish("ombrix-backup-linux-amd64", "1.2.1");
  EXPECT_FALSE(client.config()->Update) << "the same version, and another system's release";

  publish("ombrix-backup-linux-amd64", "1.2.10");
  auto config = client.config();
  ASSERT_TRUE(config && config->Update);
  EXPECT_EQ(config->Update->Version, "1.2.10");
  EXPECT_EQ(config->Update->URL, "/backup/download/ombrix-backup-linux-amd64");
  // The hash and the signature reach the agent just as the offer file gave them.
  EXPECT_EQ(config->Update->SHA256, std::string(64, 'a'));
  EXPECT_EQ(config->Update->Signature, "sig");

  // A client without a token can follow the offered URL, which is a path on this server.
  Client anonymous(base_, "");
  auto got = anonymous.doRequest("GET", config->Update->URL, std::nullopt, "");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->body, "the program");
  auto missing = anonymous.doRequest("GET", "/backup/download/ombrix-backup-macos-amd64", std::nullopt, "");
  ASSERT_FALSE(missing);
  EXPECT_EQ(status(missing.error()), 404);
  // The version was learned from the agent's own requests; no command set it.
  EXPECT_EQ((*store_->machines())[0]["agent_version"], "1.2.1");
  admin({"withdraw-release"});
  // Withdrawing takes effect at the next request, though the agent is still older than the release
  // was.
  EXPECT_FALSE(client.config()->Update);
}

TEST_F(DevServerTest, AFaultRuleCanApplyToOneAgentVersion) {
  Client client = enrolled();
  // The rule names a version one step above this agent's, so it has to let the request pass.
  admin({"fault", "--path", "/api/v1/backup/agent/config", "--status", "403", "--agent-version", "1.2.2"});
  EXPECT_TRUE(client.config()) << "the agent here is 1.2.1";
  // Removes the rule that never matched, so that the refusal below can come only from the second
  // one.
  admin({"clear-faults"});
  admin({"fault", "--path", "/api/v1/backup/agent/config", "--status", "403", "--agent-version", "1.2.1"});
  auto refused = client.config();
  ASSERT_FALSE(refused);
  EXPECT_EQ(status(refused.error()), 403);
}

}  // namespace
}  // namespace devserver
