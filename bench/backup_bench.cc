// The agent against restic, side by side in one run, on two generated
// corpora, beside this machine's own limits on the same data.
//
//   backup_bench AGENT-PROGRAM DEVSERVER-PROGRAM WORK-DIR [RUNS [--million] [--big] [--extra-only]]
//
// Generates (once, with fixed seeds) the corpus `mixed` (text, random data
// in .jpg and .bin files, 20,000 small files) and `many` (100,000 files of
// 0-8 KiB) under WORK-DIR. Each run backs each corpus up with the agent
// against a fresh development server on loopback and with restic into a
// fresh local repository, one right after the other: a first backup, an
// unchanged second one and a restore, checked byte for byte in the first
// run. Prints the medians of RUNS (default 3) as a table with wall and CPU
// times, the development server's CPU, peak memory, the machine's load
// average, and the ratio of the agent's wall time to restic's. With
// --million, the corpus `million` (1,000,000 files of 0-256 bytes) is also
// generated and run once, after the others, for the rows that show how
// time and memory grow with the number of files. With --big, the corpus
// `big` (one 4 GiB file, text and random data in turns of 6 MiB) is run
// once too, for the throughput of one large file beside the machine's
// limits. --extra-only leaves `mixed` and `many` out.
//
//   backup_bench --generate WORK-DIR
//
// Only generates the four corpora.
//
//   backup_bench --upload-limit RATE AGENT-PROGRAM DEVSERVER-PROGRAM WORK-DIR
//
// Sets the agent's upload limit to RATE (as `limit --upload` takes it),
// backs up incompressible data worth 40 seconds at that rate, and prints
// the rate at which the chunks reached the development server over 20
// seconds (from the 5th second on) beside the limit.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "chunker.h"
#include "limit.h"
#include "util/gzip.h"
#include "util/sha256.h"

namespace fs = std::filesystem;
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Corpora.

struct Lcg {
  uint32_t state;
  uint32_t next() { return state = state * 1664525 + 1013904223; }
};

std::string incompressible(size_t n, Lcg& rng) {
  std::string out(n, '\0');
  for (size_t i = 0; i + 4 <= n; i += 4) {
    uint32_t v = rng.next();
    std::memcpy(&out[i], &v, 4);
  }
  return out;
}

std::string text(size_t n, Lcg& rng) {
  static const char* const kWords[] = {"backup", "chunk", "server", "restore", "the", "of", "and", "file",
                                       "folder", "snapshot", "manifest", "upload", "a", "to", "in", "data"};
  std::string out;
  out.reserve(n + 16);
  while (out.size() < n) {
    out += kWords[rng.next() >> 28];
    out += (rng.next() >> 29) == 0 ? '\n' : ' ';
  }
  out.resize(n);
  return out;
}

void writeFile(const fs::path& path, const std::string& data) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
}

// The corpora live one level down, so that the marker of a complete one is
// not part of what is backed up.
void generateMixed(const fs::path& dir) {
  if (fs::exists(dir / ".complete")) return;
  std::printf("generating %s ...\n", dir.c_str());
  fs::remove_all(dir);
  fs::path data = dir / "data";
  Lcg rng{42};
  for (int i = 0; i < 41; ++i) writeFile(data / "text" / ("doc" + std::to_string(i) + ".txt"), text(10u << 20, rng));
  for (int i = 0; i < 41; ++i) {
    std::string name = i % 2 ? "photo" + std::to_string(i) + ".jpg" : "blob" + std::to_string(i) + ".bin";
    writeFile(data / "media" / name, incompressible(10u << 20, rng));
  }
  for (int i = 0; i < 20000; ++i) {
    size_t size = 1024 + rng.next() % (19 * 1024);
    fs::path p = data / "small" / std::to_string(i % 20) / std::to_string(i / 20 % 50) / ("f" + std::to_string(i) + ".txt");
    writeFile(p, i % 2 ? text(size, rng) : incompressible(size, rng));
  }
  writeFile(dir / ".complete", "");
}

void generateMany(const fs::path& dir) {
  if (fs::exists(dir / ".complete")) return;
  std::printf("generating %s ...\n", dir.c_str());
  fs::remove_all(dir);
  Lcg rng{7};
  for (int i = 0; i < 100000; ++i) {
    size_t size = rng.next() % (8 * 1024 + 1);
    fs::path p = dir / "data" / std::to_string(i % 100) / std::to_string(i / 100 % 100) / ("f" + std::to_string(i));
    writeFile(p, text(size, rng));
  }
  writeFile(dir / ".complete", "");
}

void generateMillion(const fs::path& dir) {
  if (fs::exists(dir / ".complete")) return;
  std::printf("generating %s ...\n", dir.c_str());
  std::fflush(stdout);
  fs::remove_all(dir);
  Lcg rng{11};
  for (int i = 0; i < 1000000; ++i) {
    fs::path folder = dir / "data" / std::to_string(i % 100) / std::to_string(i / 100 % 100);
    if (i < 10000) fs::create_directories(folder);
    std::string content = text(rng.next() % 257, rng);
    std::ofstream(folder / ("f" + std::to_string(i)), std::ios::binary)
        .write(content.data(), static_cast<std::streamsize>(content.size()));
  }
  writeFile(dir / ".complete", "");
}

void generateBig(const fs::path& dir) {
  if (fs::exists(dir / ".complete")) return;
  std::printf("generating %s ...\n", dir.c_str());
  std::fflush(stdout);
  fs::remove_all(dir);
  fs::create_directories(dir / "data");
  Lcg rng{13};
  constexpr size_t kPiece = 6u << 20;
  constexpr int64_t kSize = int64_t{4} << 30;
  std::ofstream out(dir / "data" / "disk.img", std::ios::binary);
  for (int64_t written = 0, i = 0; written < kSize; written += kPiece, ++i) {
    std::string piece = i % 2 ? incompressible(kPiece, rng) : text(kPiece, rng);
    out.write(piece.data(), static_cast<std::streamsize>(std::min<int64_t>(kPiece, kSize - written)));
  }
  out.close();
  writeFile(dir / ".complete", "");
}

// Processes.

struct Spawned {
  pid_t pid = -1;
};

Spawned spawn(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv, const std::string& out) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.insert(env.end(), extraEnv.begin(), extraEnv.end());
  std::vector<std::string> a = args;
  std::vector<char*> cargv, cenv;
  for (auto& s : a) cargv.push_back(s.data());
  cargv.push_back(nullptr);
  for (auto& s : env) cenv.push_back(s.data());
  cenv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  Spawned s;
  if (posix_spawnp(&s.pid, cargv[0], &actions, nullptr, cargv.data(), cenv.data()) != 0) s.pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return s;
}

// User and system CPU seconds a running process has used so far.
std::pair<double, double> cpuOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string f;
  double user = 0, sys = 0;
  for (int i = 3; fields >> f; ++i) {
    if (i == 14) user = std::stod(f);
    if (i == 15) {
      sys = std::stod(f);
      break;
    }
  }
  double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  return {user / tick, sys / tick};
}

double loadAverage() {
  std::ifstream in("/proc/loadavg");
  double load = 0;
  in >> load;
  return load;
}

struct Measured {
  double wall = 0, user = 0, sys = 0, peakMiB = 0, serverCpu = 0, load = 0;
  bool ok = false;
};

// Runs a program to its end: wall and CPU time, and its own high-water
// mark of memory, read from /proc while it runs (rusage would also count
// this process, whose memory a spawned child shares until its exec).
Measured measure(const std::vector<std::string>& args, const std::vector<std::string>& env, pid_t server = -1) {
  Measured m;
  m.load = loadAverage();
  auto serverBefore = server > 0 ? cpuOf(server) : std::pair{0.0, 0.0};
  auto start = Clock::now();
  Spawned child = spawn(args, env, "/dev/null");
  if (child.pid < 0) return m;
  int status = 0;
  rusage usage{};
  std::string statusFile = "/proc/" + std::to_string(child.pid) + "/status";
  long peakKiB = 0;
  while (wait4(child.pid, &status, WNOHANG, &usage) == 0) {
    std::ifstream in(statusFile);
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("VmHWM:")) peakKiB = std::max(peakKiB, std::atol(line.c_str() + 6));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  m.wall = seconds(Clock::now() - start);
  if (server > 0) {
    auto after = cpuOf(server);
    m.serverCpu = after.first + after.second - serverBefore.first - serverBefore.second;
  }
  m.user = usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6;
  m.sys = usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6;
  m.peakMiB = peakKiB / 1024.0;
  m.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return m;
}

std::string capture(const std::string& command) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    pclose(p);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

std::string quoted(const std::string& s) { return "'" + s + "'"; }

// The development server on a free loopback port with a data folder of its own.
class DevServer {
 public:
  DevServer(const std::string& program, const fs::path& data) : program_(program), data_(data) {
    fs::remove_all(data_);
    fs::create_directories(data_);
    std::string out = (data_ / "server.out").string();
    child_ = spawn({program_, "serve", "--data", (data_ / "db").string()}, {}, out);
    for (int i = 0; i < 400 && port_.empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
      std::ifstream in(out);
      std::string line;
      if (std::getline(in, line) && line.starts_with("listening on ")) port_ = line.substr(13);
    }
  }
  ~DevServer() {
    if (child_.pid > 0) {
      kill(child_.pid, SIGTERM);
      waitpid(child_.pid, nullptr, 0);
    }
    fs::remove_all(data_);
  }
  bool up() const { return !port_.empty(); }
  pid_t pid() const { return child_.pid; }
  std::string url() const { return "http://127.0.0.1:" + port_; }
  std::string admin(const std::string& args) const {
    return capture(quoted(program_) + " admin --data " + quoted((data_ / "db").string()) + " " + args);
  }
  // The id of the machine enrolled; empty when none is.
  std::string machine() const {
    std::string machines = admin("machines");
    size_t at = machines.find("\"id\":\"");
    if (at == std::string::npos) return "";
    at += 6;
    return machines.substr(at, machines.find('"', at) - at);
  }

 private:
  std::string program_;
  fs::path data_;
  Spawned child_;
  std::string port_;
};

// Files under `original` whose copy under `restored` (the same absolute
// path below it) differs or is missing.
int64_t differingFiles(const fs::path& original, const fs::path& restored) {
  int64_t bad = 0;
  for (const auto& e : fs::recursive_directory_iterator(original)) {
    if (!e.is_regular_file()) continue;
    fs::path copy = restored / e.path().relative_path();
    std::ifstream a(e.path(), std::ios::binary), b(copy, std::ios::binary);
    std::vector<char> x(1u << 20), y(1u << 20);
    bool same = static_cast<bool>(b);
    while (same) {
      a.read(x.data(), static_cast<std::streamsize>(x.size()));
      b.read(y.data(), static_cast<std::streamsize>(y.size()));
      same = a.gcount() == b.gcount() && std::equal(x.begin(), x.begin() + a.gcount(), y.begin());
      if (a.gcount() == 0) break;
    }
    if (!same) ++bad;
  }
  return bad;
}

// Limits: one read of every file, SHA-256 of all bytes, and level-1 gzip
// of the files the agent's extension list lets it try, each on one core.
struct Limits {
  double read = 0, hash = 0, gzip = 0;
  int64_t bytes = 0, files = 0;
};

Limits measureLimits(const fs::path& dir) {
  Limits l;
  std::vector<char> buf(4u << 20);
  ombrix::GzipCompressor gz(1);
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    ++l.files;
    bool gzip = ombrix::compressible(e.path().string());
    auto t0 = Clock::now();
    int fd = ::open(e.path().c_str(), O_RDONLY);
    for (;;) {
      ssize_t n = ::read(fd, buf.data(), buf.size());
      auto t1 = Clock::now();
      l.read += seconds(t1 - t0);
      if (n <= 0) break;
      std::string_view block(buf.data(), static_cast<size_t>(n));
      (void)ombrix::shaHex(block);
      auto t2 = Clock::now();
      if (gzip) (void)gz.compress(block);
      t0 = Clock::now();
      l.hash += seconds(t2 - t1);
      l.gzip += seconds(t0 - t2);
      l.bytes += n;
    }
    ::close(fd);
  }
  return l;
}

// One row of the table: the agent's and restic's figures of every run.
struct Row {
  std::vector<Measured> agent, restic;
};

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

template <class F>
double medianOf(const std::vector<Measured>& runs, F field) {
  std::vector<double> v;
  for (const Measured& m : runs) v.push_back(field(m));
  return median(v);
}

struct Bench {
  std::string agent, devserver;
  fs::path work;
  std::map<std::string, Row> rows;
  std::vector<std::string> order;
  int failures = 0;

  void record(const std::string& row, const Measured& agentRun, const Measured& resticRun) {
    if (!rows.contains(row)) order.push_back(row);
    rows[row].agent.push_back(agentRun);
    rows[row].restic.push_back(resticRun);
    if (!agentRun.ok || !resticRun.ok) {
      ++failures;
      std::printf("  %s: %s FAILED\n", row.c_str(), agentRun.ok ? "restic" : "the agent");
    }
  }

  // One run over one corpus: agent and restic, each row one after the other.
  void runCorpus(const std::string& name, const fs::path& corpus, bool restoreToo, bool check) {
    fs::path data = corpus / "data";
    DevServer server(devserver, work / "server");
    if (!server.up()) {
      std::printf("the development server did not start\n");
      ++failures;
      return;
    }
    std::string home = "OMBRIX_BACKUP_HOME=" + (work / "home").string();
    fs::remove_all(work / "home");
    measure({agent, "enroll", "--code", server.admin("create-code"), "--server", server.url()}, {home});
    std::string machine = server.machine();
    if (machine.empty()) {
      std::printf("the agent did not enroll\n");
      ++failures;
      return;
    }
    std::string job = server.admin("add-job --machine " + machine + " --name bench --path " + quoted(data.string()));

    fs::path repo = work / "restic-repo";
    fs::remove_all(repo);
    std::vector<std::string> resticEnv = {"RESTIC_PASSWORD=bench", "RESTIC_REPOSITORY=" + repo.string(),
                                          "RESTIC_CACHE_DIR=" + (work / "restic-cache").string()};
    measure({"restic", "init"}, resticEnv);

    std::vector<std::string> backup = {agent, "backup-now", "--job", job};
    std::vector<std::string> resticBackup = {"restic", "backup", "--quiet", data.string()};
    Measured a = measure(backup, {home}, server.pid());
    record("first backup, " + name, a, measure(resticBackup, resticEnv));
    a = measure(backup, {home}, server.pid());
    record("unchanged, " + name, a, measure(resticBackup, resticEnv));
    if (restoreToo) {
      fs::path agentTo = work / "restore-agent", resticTo = work / "restore-restic";
      fs::remove_all(agentTo);
      fs::remove_all(resticTo);
      a = measure({agent, "restore", "--job", job, "--to", agentTo.string()}, {home}, server.pid());
      Measured r = measure({"restic", "restore", "latest", "--target", resticTo.string()}, resticEnv);
      record("restore, " + name, a, r);
      if (check) {
        int64_t agentBad = differingFiles(data, agentTo), resticBad = differingFiles(data, resticTo);
        std::printf("  restores of %s: %lld file(s) differ in the agent's, %lld in restic's\n", name.c_str(),
                    static_cast<long long>(agentBad), static_cast<long long>(resticBad));
        if (agentBad || resticBad) ++failures;
      }
      fs::remove_all(agentTo);
      fs::remove_all(resticTo);
    }
    fs::remove_all(repo);
  }

  void printTable() const {
    std::printf("\n| run | agent wall | agent CPU | dev server CPU | agent peak | restic wall | restic CPU | restic peak | "
                "ratio | load |\n|---|---|---|---|---|---|---|---|---|---|\n");
    for (const std::string& name : order) {
      const Row& row = rows.at(name);
      auto wall = [](const Measured& m) { return m.wall; };
      auto cpu = [](const Measured& m) { return m.user + m.sys; };
      double agentWall = medianOf(row.agent, wall), resticWall = medianOf(row.restic, wall);
      std::vector<Measured> both = row.agent;
      both.insert(both.end(), row.restic.begin(), row.restic.end());
      std::printf("| %s | %.2f s | %.2f s (%.2f s system) | %.2f s | %.0f MiB | %.2f s | %.2f s | %.0f MiB | %.2fx | %.1f |\n",
                  name.c_str(), agentWall, medianOf(row.agent, cpu),
                  medianOf(row.agent, [](const Measured& m) { return m.sys; }),
                  medianOf(row.agent, [](const Measured& m) { return m.serverCpu; }),
                  medianOf(row.agent, [](const Measured& m) { return m.peakMiB; }), resticWall,
                  medianOf(row.restic, cpu), medianOf(row.restic, [](const Measured& m) { return m.peakMiB; }),
                  agentWall / resticWall, medianOf(both, [](const Measured& m) { return m.load; }));
    }
    std::printf("\nmedians of %zu runs; load: the 1-minute load average as each measurement began\n",
                rows.empty() ? size_t{0} : rows.begin()->second.agent.size());
  }
};

void printLimits(const char* name, const fs::path& dir) {
  Limits l = measureLimits(dir / "data");
  std::printf("%s: %.0f MB in %lld files; on one core: read %.2f s (%.0f MB/s), sha-256 %.2f s (%.0f MB/s), "
              "gzip-1 of what the extension list lets through %.2f s\n",
              name, l.bytes / 1e6, static_cast<long long>(l.files), l.read, l.bytes / 1e6 / l.read, l.hash,
              l.bytes / 1e6 / l.hash, l.gzip);
}

// Bytes in the files below `dir`.
int64_t bytesBelow(const fs::path& dir) {
  int64_t total = 0;
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(dir, ec)) {
    if (e.is_regular_file(ec)) total += static_cast<int64_t>(e.file_size(ec));
  }
  return total;
}

int benchUploadLimit(const std::string& rateText, const std::string& agent, const std::string& devserver,
                     const fs::path& work) {
  constexpr double kSkipSeconds = 5, kWindowSeconds = 20;
  std::string home = "OMBRIX_BACKUP_HOME=" + (work / "home").string();
  fs::remove_all(work / "home");
  Measured limit = measure({agent, "limit", "--upload", rateText}, {home});
  auto parsed = ombrix::parseRate(rateText);
  int64_t rate = parsed ? *parsed : 0;
  if (!limit.ok || rate <= 0) {
    std::printf("the agent did not take the limit %s\n", rateText.c_str());
    return 1;
  }
  fs::path data = work / "limited";
  fs::remove_all(data);
  Lcg rng{7};
  for (int64_t left = rate * 40, i = 0; left > 0; left -= 8 << 20, ++i) {
    writeFile(data / ("part" + std::to_string(i) + ".bin"), incompressible(std::min<int64_t>(left, 8 << 20), rng));
  }
  DevServer server(devserver, work / "server");
  if (!server.up()) {
    std::printf("the development server did not start\n");
    return 1;
  }
  measure({agent, "enroll", "--code", server.admin("create-code"), "--server", server.url()}, {home});
  std::string machine = server.machine();
  if (machine.empty()) {
    std::printf("the agent did not enroll\n");
    return 1;
  }
  std::string job = server.admin("add-job --machine " + machine + " --name limited --path " + quoted(data.string()));

  Spawned backup = spawn({agent, "backup-now", "--job", job}, {home}, (work / "backup.out").string());
  std::this_thread::sleep_for(std::chrono::duration<double>(kSkipSeconds));
  int64_t before = bytesBelow(work / "server");
  auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(kWindowSeconds));
  int64_t after = bytesBelow(work / "server");
  double span = seconds(Clock::now() - start);
  kill(backup.pid, SIGTERM);
  waitpid(backup.pid, nullptr, 0);
  fs::remove_all(data);
  double achieved = static_cast<double>(after - before) / span;
  std::printf("| upload limit | %s (%lld B/s) | %.0f B/s over %.1f s | %+.1f %% | load %.1f |\n", rateText.c_str(),
              static_cast<long long>(rate), achieved, span, 100.0 * (achieved / static_cast<double>(rate) - 1),
              loadAverage());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::string(argv[1]) == "--upload-limit") {
    return benchUploadLimit(argv[2], fs::absolute(argv[3]).string(), fs::absolute(argv[4]).string(),
                            fs::absolute(argv[5]));
  }
  if (argc == 3 && std::string(argv[1]) == "--generate") {
    fs::path work = fs::absolute(argv[2]);
    generateMixed(work / "mixed");
    generateMany(work / "many");
    generateMillion(work / "million");
    generateBig(work / "big");
    return 0;
  }
  bool million = false, big = false, extraOnly = false, known = argc >= 4;
  const std::map<std::string, bool*> options = {{"--million", &million}, {"--big", &big}, {"--extra-only", &extraOnly}};
  for (int i = 5; i < argc; ++i) {
    auto option = options.find(argv[i]);
    if (option == options.end()) {
      known = false;
    } else {
      *option->second = true;
    }
  }
  if (!known) {
    std::fprintf(stderr,
                 "usage: backup_bench AGENT-PROGRAM DEVSERVER-PROGRAM WORK-DIR [RUNS [--million] [--big] [--extra-only]]\n"
                 "       backup_bench --generate WORK-DIR\n"
                 "       backup_bench --upload-limit RATE AGENT-PROGRAM DEVSERVER-PROGRAM WORK-DIR\n");
    return 2;
  }
  Bench bench{fs::absolute(argv[1]).string(), fs::absolute(argv[2]).string(), fs::absolute(argv[3])};
  int runs = argc >= 5 ? std::max(1, std::atoi(argv[4])) : 3;

  std::printf("machine: %s, %u cores; %s\n", capture("uname -srm").c_str(), std::thread::hardware_concurrency(),
              capture("grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ //'").c_str());
  std::printf("restic: %s\n", capture("restic version").c_str());
  if (!extraOnly) {
    fs::path mixed = bench.work / "mixed", many = bench.work / "many";
    generateMixed(mixed);
    generateMany(many);
    printLimits("mixed", mixed);
    printLimits("many", many);
    for (int run = 0; run < runs; ++run) {
      std::printf("run %d of %d (load %.2f)\n", run + 1, runs, loadAverage());
      std::fflush(stdout);
      bench.runCorpus("mixed", mixed, true, run == 0);
      bench.runCorpus("many", many, true, run == 0);
    }
  }
  // The large corpora run once: `million` without the limits, whose pass
  // over a million files would take minutes of its own.
  auto runOnce = [&](const char* name, void (*generate)(const fs::path&), bool limits) {
    fs::path corpus = bench.work / name;
    generate(corpus);
    if (limits) printLimits(name, corpus);
    std::printf("run of %s (load %.2f)\n", name, loadAverage());
    std::fflush(stdout);
    bench.runCorpus(name, corpus, true, true);
  };
  if (million) runOnce("million", generateMillion, false);
  if (big) runOnce("big", generateBig, true);
  bench.printTable();
  return bench.failures == 0 ? 0 : 1;
}
