// Backup speed and memory on a generated corpus, against the development
// server on loopback, beside this machine's own limits on the same data.
//
//   backup_bench AGENT-PROGRAM WORK-DIR
// Generates (once) a 1 GiB corpus and a tree of 100,000 small files under
// WORK-DIR, then prints, for a first and an unchanged second backup of
// each, wall time, MB/s, CPU time and the agent's peak memory.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "admin.h"
#include "chunker.h"
#include "server.h"
#include "util/gzip.h"
#include "util/sha256.h"

namespace fs = std::filesystem;
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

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

void generateCorpus(const fs::path& dir) {
  if (fs::exists(dir / ".complete")) return;
  std::printf("generating %s ...\n", dir.c_str());
  Lcg rng{42};
  for (int i = 0; i < 41; ++i) writeFile(dir / "text" / ("doc" + std::to_string(i) + ".txt"), text(10u << 20, rng));
  for (int i = 0; i < 41; ++i) {
    std::string name = i % 2 ? "photo" + std::to_string(i) + ".jpg" : "blob" + std::to_string(i) + ".bin";
    writeFile(dir / "media" / name, incompressible(10u << 20, rng));
  }
  for (int i = 0; i < 20000; ++i) {
    size_t size = 1024 + rng.next() % (19 * 1024);
    fs::path p = dir / "small" / std::to_string(i % 20) / std::to_string(i / 20 % 50) / ("f" + std::to_string(i) + ".txt");
    writeFile(p, i % 2 ? text(size, rng) : incompressible(size, rng));
  }
  writeFile(dir / ".complete", "");
}

void generateManyFiles(const fs::path& dir) {
  if (fs::exists(dir / ".complete")) return;
  std::printf("generating %s ...\n", dir.c_str());
  Lcg rng{7};
  for (int i = 0; i < 100000; ++i) {
    size_t size = rng.next() % (8 * 1024 + 1);
    fs::path p = dir / std::to_string(i % 100) / std::to_string(i / 100 % 100) / ("f" + std::to_string(i));
    writeFile(p, text(size, rng));
  }
  writeFile(dir / ".complete", "");
}

struct Measured {
  double wall = 0, cpu = 0;
  long peakKiB = 0;
  int status = -1;
};

Measured runProgram(const std::vector<std::string>& args, const std::string& home) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.push_back("OMBRIX_BACKUP_HOME=" + home);
  std::vector<char*> cargv, cenv;
  std::vector<std::string> a = args;
  for (auto& s : a) cargv.push_back(s.data());
  cargv.push_back(nullptr);
  for (auto& s : env) cenv.push_back(s.data());
  cenv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  Measured m;
  auto start = Clock::now();
  pid_t pid;
  if (posix_spawn(&pid, cargv[0], &actions, nullptr, cargv.data(), cenv.data()) != 0) return m;
  // The child's own high-water mark, read from /proc while it runs: the
  // rusage figure would also count this (large) process, whose memory a
  // spawned child shares until it starts the program.
  int status = 0;
  rusage usage{};
  std::string statusFile = "/proc/" + std::to_string(pid) + "/status";
  while (wait4(pid, &status, WNOHANG, &usage) == 0) {
    std::ifstream in(statusFile);
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("VmHWM:")) m.peakKiB = std::max(m.peakKiB, std::atol(line.c_str() + 6));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  m.wall = seconds(Clock::now() - start);
  m.cpu = usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  m.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  posix_spawn_file_actions_destroy(&actions);
  return m;
}

struct Limits {
  double read = 0, hash = 0, gzip = 0;
  int64_t bytes = 0;
};

// Reading every file once, SHA-256 of all bytes, and level-1 gzip of the
// files the agent would try to compress, each on one core.
Limits measureLimits(const fs::path& dir) {
  Limits l;
  std::vector<char> buf(4u << 20);
  ombrix::GzipCompressor gz(1);
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    auto t0 = Clock::now();
    int fd = ::open(e.path().c_str(), O_RDONLY);
    std::vector<std::string> chunks;
    for (ssize_t n; (n = ::read(fd, buf.data(), buf.size())) > 0;) chunks.emplace_back(buf.data(), n);
    ::close(fd);
    auto t1 = Clock::now();
    for (const auto& c : chunks) (void)ombrix::shaHex(c);
    auto t2 = Clock::now();
    if (ombrix::compressible(e.path().string())) {
      for (const auto& c : chunks) (void)gz.compress(c);
    }
    auto t3 = Clock::now();
    l.read += seconds(t1 - t0);
    l.hash += seconds(t2 - t1);
    l.gzip += seconds(t3 - t2);
    for (const auto& c : chunks) l.bytes += static_cast<int64_t>(c.size());
  }
  return l;
}

double timeCommand(const std::string& command) {
  auto t0 = Clock::now();
  if (std::system(command.c_str()) != 0) return -1;
  return seconds(Clock::now() - t0);
}

void report(const char* what, const Measured& m, int64_t bytes) {
  std::printf("  %-34s wall %7.2f s  %8.1f MB/s  cpu %7.2f s  peak %6.1f MiB%s\n", what, m.wall,
              bytes / 1e6 / m.wall, m.cpu, m.peakKiB / 1024.0, m.status == 0 ? "" : "  (FAILED)");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: backup_bench AGENT-PROGRAM WORK-DIR\n");
    return 2;
  }
  std::string agent = fs::absolute(argv[1]).string();
  fs::path work = fs::absolute(argv[2]);
  fs::path corpus = work / "corpus", many = work / "many";
  generateCorpus(corpus);
  generateManyFiles(many);

  fs::remove_all(work / "server");
  fs::remove_all(work / "home");
  auto store = devserver::Store::open((work / "server").string());
  if (!store) return 1;
  httplib::Server server;
  devserver::addRoutes(server, **store);
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { server.listen_after_bind(); });
  std::string home = (work / "home").string();
  auto admin = [&](std::vector<std::string> args) {
    std::ostringstream out;
    (void)devserver::runAdmin(**store, args, out);
    std::string s = out.str();
    if (!s.empty()) s.pop_back();
    return s;
  };
  runProgram({agent, "enroll", "--code", admin({"create-code"}), "--server", "http://127.0.0.1:" + std::to_string(port)},
             home);
  std::string machine = (*(*store)->machines())[0]["id"];

  for (const auto& [name, dir] : {std::pair{"1 GiB corpus", corpus}, {"100,000 small files", many}}) {
    Limits l = measureLimits(dir);
    std::string job = admin({"add-job", "--machine", machine, "--name", name, "--path", dir.string()});
    std::printf("\n%s: %.1f MB\n", name, l.bytes / 1e6);
    Measured first = runProgram({agent, "backup-now", "--job", job}, home);
    Measured second = runProgram({agent, "backup-now", "--job", job}, home);
    report("first backup", first, l.bytes);
    report("second backup, nothing changed", second, l.bytes);
    double find = timeCommand("find '" + dir.string() + "' -printf '%s %T@\\n' > /dev/null");
    std::printf("  limits: read %.2f s, sha-256 %.2f s, gzip-1 %.2f s (%.2f s on two cores), metadata walk %.2f s\n",
                l.read, l.hash, l.gzip, l.gzip / 2, find);
    double target = l.read + l.hash + l.gzip / 2;
    std::printf("  first backup / (read + hash + gzip/2) = %.2f (target <= 1.4)\n", first.wall / target);
    std::printf("  unchanged backup / metadata walk = %.2f (target <= 3)\n", second.wall / find);
  }
  // Restore of the 1 GiB corpus, beside copying it, hashing it and gunzip of
  // the chunks the server holds compressed.
  {
    std::string job = (*(*store)->allJobs({machine, "", 60}))["jobs"][0]["id"];
    fs::remove_all(work / "restore");
    fs::remove_all(work / "copy");
    Measured r = runProgram({agent, "restore", "--job", job, "--to", (work / "restore").string()}, home);
    double copy = timeCommand("cp -r '" + corpus.string() + "' '" + (work / "copy").string() + "'");
    Limits l = measureLimits(corpus);
    double gunzipTime = 0;
    for (const auto& e : fs::recursive_directory_iterator(work / "server" / "chunks")) {
      if (!e.is_regular_file() || e.path().extension() != ".gzip") continue;
      std::ifstream in(e.path(), std::ios::binary);
      std::string data((std::istreambuf_iterator<char>(in)), {});
      auto t0 = Clock::now();
      (void)ombrix::gunzip(data, 9u << 20);
      gunzipTime += seconds(Clock::now() - t0);
    }
    std::printf("\nrestore of the 1 GiB corpus\n");
    report("restore", r, l.bytes);
    std::printf("  limits: copy %.2f s, sha-256 %.2f s, gunzip %.2f s\n", copy, l.hash, gunzipTime);
    std::printf("  restore / (copy + hash + gunzip) = %.2f (target <= 1.5)\n", r.wall / (copy + l.hash + gunzipTime));
    fs::remove_all(work / "restore");
    fs::remove_all(work / "copy");
  }
  server.stop();
  serving.join();
  return 0;
}
