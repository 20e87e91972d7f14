// Power cuts: the real program (the update tests' build A, 1.2.1) runs with
// its home folder, its own folder and the files it restores on cutfs, a
// file system that journals every write, flush and rename
// (lib/testing/cutfs). Each scenario sets up what it needs, marks that as
// on the disk, and does one thing: enroll, back up, set the upload limit,
// carry out a restore from the website that overwrites a file, swap in an
// update, roll an update back. Then the disk is rebuilt as a power cut at
// each point of that journal would leave it (what was not flushed lost,
// zeroed or kept; names not committed by a folder's flush kept, dropped or
// some of each), and each disk is checked and booted:
// - every file that was replaced through a rename is whole: the one there
//   before, or one of those renamed onto it (config.json, the job state,
//   update.json, limits.json, the restored file, the program and its side
//   copies); the file index may be anything, it is only a cache;
// - the program at its path is the old or the new one, whole;
// - `status` runs on the home folder that survived, and where a backup job
//   exists so does the next `backup-now`.
// OMBRIX_POWERCUT_CUTS and OMBRIX_POWERCUT_SEEDS choose how many cuts each
// scenario tries (below); the default, every flush and change of names,
// takes seconds.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mount.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <random>
#include <set>
#include <thread>

#include "platform/env.h"
#include "platform/fs.h"
#include "swap.h"
#include "testing/cutfs/journal.h"
#include "testing/harness.h"
#include "util/release.h"

namespace ombrix {
namespace {

namespace fs = std::filesystem;
using cutfs::Cut;
using cutfs::Record;
using cutfs::Tree;

constexpr long kFuseMagic = 0x65735546;

std::string env(const char* name) {
  auto v = getEnv(name);
  if (!v) ADD_FAILURE() << name << " is not set";
  return v.value_or("");
}

// cutfs mounted at a folder of its own, started and ended by the test.
class CutFs {
 public:
  explicit CutFs(const std::string& dir) : mount_(dir + "/disk"), journal_(dir + "/journal") {
    fs::create_directories(mount_);
    if (::access("/dev/fuse", R_OK | W_OK) != 0) {
      why_ = "/dev/fuse cannot be opened here";
      return;
    }
    running_.emplace(startProgram({env("OMBRIX_CUTFS"), mount_, journal_}));
    for (int i = 0; i < 200 && !mounted(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (!mounted()) why_ = "cutfs did not mount: " + running_->errSoFar();
  }
  ~CutFs() { (void)unmount(); }
  // Why the file system cannot be used here; empty when it can.
  const std::string& unavailable() const { return why_; }
  std::string path(const std::string& relative) const { return mount_ + "/" + relative; }
  // Everything so far counts as on the disk.
  void checkpoint() const {
    int fd = ::open(path(".checkpoint").c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600);
    EXPECT_LT(fd, 0) << "the checkpoint made a file";
    EXPECT_EQ(errno, EEXIST);
  }
  std::vector<Record> journal() const { return cutfs::readJournal(journal_); }
  AgentRun unmount() {
    if (!running_) return {};
    if (mounted()) {
      EXPECT_EQ(::umount2(mount_.c_str(), 0), 0) << std::strerror(errno);
    }
    AgentRun end = running_->finish();
    running_.reset();
    return end;
  }

 private:
  bool mounted() const {
    struct statfs st;
    return ::statfs(mount_.c_str(), &st) == 0 && st.f_type == kFuseMagic;
  }

  std::string mount_, journal_, why_;
  std::optional<RunningAgent> running_;
};

// One scenario's world: the server, the disk, the program on it.
struct World {
  explicit World(TempDir& dir) : dir(dir), server(dir.file("server")), disk(dir.path()) {}
  TempDir& dir;
  DevServer server;
  CutFs disk;
  std::string exe, machine, job, snapshot;
  std::unique_ptr<Agent> agent;
  // The builds without their debugging sections: the same programs, with
  // a thirtieth of the bytes to journal and replay.
  std::string programA = stripped("OMBRIX_UPDATE_A", "a"), programB = stripped("OMBRIX_UPDATE_B", "b");
  std::string a = readFile(programA).value_or("");
  std::string b = readFile(programB).value_or("");
  std::vector<std::optional<std::string>> programs{a, b};

  // Signs B as release 1.2.2 for Linux and offers it.
  void publishB() {
    AgentRun signed_ = runProgram({env("OMBRIX_RELEASE_TOOL"), "sign", "--key", env("OMBRIX_RELEASE_KEY"), "--version",
                                   "1.2.2", "--asset", releaseAssetName("linux", "amd64"), programB});
    ASSERT_EQ(signed_.status, 0) << signed_.err;
    ASSERT_TRUE(writeFile(dir.file("offer.json"), signed_.out, 0600));
    server.admin({"publish-release", "--offer", dir.file("offer.json"), "--file", programB});
  }
  void addJob() {
    writeTree(disk.path("data/a.txt"), "as backed up");
    writeTree(disk.path("data/sub/b.txt"), std::string(100000, 'b'));
    job = server.admin({"add-job", "--machine", machine, "--name", "Docs", "--path", disk.path("data")});
  }
  std::string stripped(const char* variable, const std::string& name) const {
    std::string to = dir.file(name);
    AgentRun r = runProgram({"strip", "-o", to, env(variable)});
    EXPECT_EQ(r.status, 0) << r.err;
    return to;
  }
  // One `run`: until it ends by itself, or until `until` is in its log and
  // SIGTERM ends it.
  AgentRun run(const std::string& until = "") const {
    RunningAgent running = agent->start({"run"});
    if (!until.empty()) {
      EXPECT_TRUE(running.waitForErr(until)) << running.errSoFar();
      running.signal(SIGTERM);
    }
    return running.finish();
  }
};

struct Scenario {
  const char* name;
  std::function<void(World&)> before;  // set up, then counted as on the disk
  std::function<void(World&)> action;  // cut anywhere
};

void PrintTo(const Scenario& scenario, std::ostream* out) { *out << scenario.name; }

void enroll(World& w) { w.machine = w.agent->enroll(w.server); }

const Scenario kScenarios[] = {
    {"Enroll", [](World&) {}, enroll},
    {"Backup",
     [](World& w) {
       enroll(w);
       w.addJob();
     },
     [](World& w) { EXPECT_EQ(w.agent->run({"backup-now"}).status, 0); }},
    {"Limit",
     [](World& w) {
       enroll(w);
       ASSERT_EQ(w.agent->run({"limit", "--upload", "1MB"}).status, 0);
     },
     [](World& w) { EXPECT_EQ(w.agent->run({"limit", "--upload", "2MB"}).status, 0); }},
    {"WebRestoreWithOverwrite",
     [](World& w) {
       enroll(w);
       w.addJob();
       ASSERT_EQ(w.agent->run({"backup-now"}).status, 0);
       writeTree(w.disk.path("data/a.txt"), "changed since");
       writeTree(w.disk.path("data/sub/b.txt"), std::string(70000, 'B'));
       std::string snap = w.server.store().allSnapshots("").value()[0]["id"];
       w.server.admin({"request-restore", "--machine", w.machine, "--snapshot", snap, "--path", w.disk.path("data"),
                       "--overwrite"});
     },
     [](World& w) {
       AgentRun r = w.run("restore finished: ");
       EXPECT_NE(r.err.find("restore finished: 2 files, 0 skipped, 0 failed"), std::string::npos) << r.err;
     }},
    {"UpdateSwap",
     [](World& w) {
       enroll(w);
       w.publishB();
     },
     [](World& w) {
       AgentRun r = w.run();
       EXPECT_EQ(r.status, 3) << r.err;
       EXPECT_TRUE(readFile(w.exe).value_or("") == w.b) << "B is in place";
     }},
    {"UpdateRollback",
     [](World& w) {
       enroll(w);
       w.server.admin({"fault", "--path", "/api/v1/backup/agent/config", "--status", "403", "--times", "100000",
                       "--agent-version", "1.2.2"});
       w.publishB();
       ASSERT_EQ(w.run().status, 3);
       for (int starts = 1; starts <= 3; ++starts) ASSERT_EQ(w.run("retrying in 1m0s").status, 0);
     },
     [](World& w) {
       AgentRun r = w.run();
       EXPECT_EQ(r.status, 3) << r.err;
       EXPECT_TRUE(readFile(w.exe).value_or("") == w.a) << "A is back";
     }},
};

std::string describe(const std::string* content) {
  if (!content) return "nothing";
  std::string head = content->substr(0, 24);
  for (char& c : head) {
    if (static_cast<unsigned char>(c) < 32 || static_cast<unsigned char>(c) > 126) c = '.';
  }
  return std::to_string(content->size()) + " bytes \"" + head + "\"";
}

// What each file replaced through a rename may hold after any cut: what it
// held at the checkpoint (or nothing), or what one of the renames put there.
std::map<std::string, std::vector<std::optional<std::string>>> wholeVersions(const std::vector<Record>& journal,
                                                                            size_t start) {
  Tree live;
  auto contentOf = [&](const std::string& path) -> std::optional<std::string> {
    auto id = live.lookup(path);
    if (!id) return std::nullopt;
    return live.node(*id)->data;
  };
  std::map<std::string, std::string> atCheckpoint;
  std::map<std::string, std::vector<std::optional<std::string>>> versions;
  for (size_t i = 0; i < journal.size(); ++i) {
    const Record& r = journal[i];
    if (i == start) {
      for (const auto& [path, data] : live.files()) atCheckpoint[path] = *data;
    }
    if (i >= start && r.op == cutfs::Op::rename && !r.to.ends_with(".index.gz")) {
      auto& list = versions[r.to];
      if (list.empty()) {
        auto before = atCheckpoint.find(r.to);
        list.push_back(before == atCheckpoint.end() ? std::nullopt : std::optional(before->second));
      }
      list.push_back(contentOf(r.path));
    }
    (void)live.apply(r);
  }
  return versions;
}

// Tells disks apart by their files' names, sizes and contents.
std::string stateKey(const Tree& disk) {
  std::string key;
  for (const auto& [path, content] : disk.files()) {
    key += path + '\0' + std::to_string(content->size()) + '\0' + std::to_string(std::hash<std::string>()(*content)) +
           '\n';
  }
  return key;
}

struct Figures {
  int cuts = 0, states = 0, problems = 0;
};

class PowerCutTest : public ::testing::TestWithParam<Scenario> {
 protected:
  // The cut points to try: before the first record after the checkpoint
  // and after each one (OMBRIX_POWERCUT_CUTS=all), only after each flush and
  // change of names (the default), or N of all spread over the journal.
  static std::vector<size_t> cutPoints(const std::vector<Record>& journal, size_t start) {
    std::string setting = getEnv("OMBRIX_POWERCUT_CUTS").value_or("steps");
    std::vector<size_t> points{start};
    for (size_t i = start; i < journal.size(); ++i) {
      bool dataOnly = journal[i].op == cutfs::Op::write || journal[i].op == cutfs::Op::truncate;
      if (setting != "steps" || !dataOnly || i + 1 == journal.size()) points.push_back(i + 1);
    }
    if (setting == "steps" || setting == "all") return points;
    size_t want = std::max<size_t>(2, std::stoul(setting));
    if (points.size() <= want) return points;
    std::vector<size_t> spread;
    for (size_t k = 0; k < want; ++k) spread.push_back(points[k * (points.size() - 1) / (want - 1)]);
    return spread;
  }

  // The namings of each cut: all kept, all dropped, and
  // OMBRIX_POWERCUT_SEEDS (default 1) random choices of some of each.
  static std::vector<std::pair<Cut::Names, uint64_t>> namings() {
    int seeds = std::stoi(getEnv("OMBRIX_POWERCUT_SEEDS").value_or("1"));
    std::vector<std::pair<Cut::Names, uint64_t>> out{{Cut::Names::kept, 0}, {Cut::Names::dropped, 0}};
    for (int seed = 1; seed <= seeds; ++seed) out.emplace_back(Cut::Names::random, seed);
    return out;
  }

  // The problems of one disk.
  std::vector<std::string> check(World& w, const Tree& disk,
                                 const std::map<std::string, std::vector<std::optional<std::string>>>& versions) {
    std::vector<std::string> problems;
    std::string exe = w.exe.substr(w.disk.path("").size() - 1);
    auto files = disk.files();
    auto contentOf = [&](const std::string& path) -> const std::string* {
      auto it = files.find(path);
      return it == files.end() ? nullptr : it->second;
    };
    auto isOneOf = [](const std::string* content, const std::vector<std::optional<std::string>>& allowed) {
      return std::any_of(allowed.begin(), allowed.end(), [&](const std::optional<std::string>& version) {
        return content ? version == *content : !version;
      });
    };
    for (const auto& [path, allowed] : versions) {
      if (path == exe) continue;  // judged below
      const std::string* content = contentOf(path);
      if (!isOneOf(content, allowed)) {
        problems.push_back(path + " holds " + describe(content) + ", neither the old file nor a new one");
      }
    }
    auto whole = [&](const std::string& path) { return isOneOf(contentOf(path), w.programs); };
    // The previous program is kept by a second name before the new one is
    // renamed over it, so that the path never lacks a whole program.
    if (!whole(exe)) problems.push_back("the program holds " + describe(contentOf(exe)));
    for (std::string& problem : boot(w, disk)) problems.push_back(std::move(problem));
    return problems;
  }

  // The agent started on the home folder that survived.
  std::vector<std::string> boot(World& w, const Tree& disk) {
    std::vector<std::string> problems;
    std::string home = w.dir.file("boot/home");
    fs::remove_all(w.dir.file("boot"));
    fs::create_directories(home);
    bool enrolled = false;
    // The machine comes back a few minutes after the cut: what the cut left
    // was last changed before that.
    auto cutTime = fs::file_time_type::clock::now() - std::chrono::minutes(5);
    for (const auto& [path, content] : disk.files("/home")) {
      writeTree(home + path.substr(5), *content);
      fs::last_write_time(home + path.substr(5), cutTime);
      enrolled = enrolled || path == "/home/config.json";
    }
    Agent agent(home, {w.programA});
    AgentRun status = agent.run({"status"});
    if (enrolled && status.status != 0) problems.push_back("status ends with " + std::to_string(status.status) + ": " + status.err);
    if (!w.job.empty() && enrolled) {
      AgentRun next = agent.run({"backup-now"});
      if (next.status != 0) problems.push_back("the next backup ends with " + std::to_string(next.status) + ": " + next.err);
    }
    return problems;
  }

  Figures figures_;
};

TEST_P(PowerCutTest, WhatSurvivesIsWholeAndBoots) {
  TempDir dir;
  World w(dir);
  if (!w.disk.unavailable().empty()) GTEST_SKIP() << "no power-cut file system: " << w.disk.unavailable();
  fs::create_directories(w.disk.path("prog"));
  w.exe = w.disk.path("prog/ombrix-backup");
  ASSERT_TRUE(writeFile(w.exe, w.a, 0755));
  w.agent = std::make_unique<Agent>(w.disk.path("home"), std::vector<std::string>{w.exe});
  const Scenario& scenario = GetParam();
  ASSERT_NO_FATAL_FAILURE(scenario.before(w));
  w.disk.checkpoint();
  ASSERT_NO_FATAL_FAILURE(scenario.action(w));
  auto checksBegin = std::chrono::steady_clock::now();

  std::vector<Record> journal = w.disk.journal();
  cutfs::Replay replay(journal);
  size_t start = replay.start();
  ASSERT_GT(start, 0u);
  auto versions = wholeVersions(journal, start);
  Figures& figures = figures_;
  std::set<size_t> seen;
  for (size_t at : cutPoints(journal, start)) {
    ++figures.cuts;
    for (auto [names, seed] : namings()) {
      for (Cut::Data data : {Cut::Data::lost, Cut::Data::zeros, Cut::Data::kept}) {
        Cut cut{at, names, data, seed * 1000003 + at};
        Tree disk = replay.survivor(cut);
        // Many cuts leave the same disk: each is checked once.
        size_t key = std::hash<std::string>()(stateKey(disk));
        if (!seen.insert(key).second) continue;
        ++figures.states;
        for (const std::string& problem : check(w, disk, versions)) {
          ++figures.problems;
          static const char* const kNames[] = {"kept", "dropped", "some kept"};
          static const char* const kData[] = {"lost", "zeros", "kept"};
          ADD_FAILURE() << "cut after record " << at << " of " << journal.size() << " (names "
                        << kNames[static_cast<int>(names)] << ", unflushed data " << kData[static_cast<int>(data)]
                        << "): " << problem;
        }
      }
    }
  }
  std::cout << scenario.name << ": " << journal.size() - start << " records, " << figures.cuts << " cuts, "
            << figures.states << " states checked, " << figures.problems << " problems; checks took "
            << std::chrono::duration<double>(std::chrono::steady_clock::now() - checksBegin).count() << " s\n";
}

INSTANTIATE_TEST_SUITE_P(Scenarios, PowerCutTest, ::testing::ValuesIn(kScenarios),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ombrix
