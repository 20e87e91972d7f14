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
// Only generates the six corpora.
//
//   backup_bench --upload-limit RATE AGENT-PROGRAM DEVSERVER-PROGRAM WORK-DIR
//
// Sets the agent's upload limit to RATE (as `limit --upload` takes it),
// backs up incompressible data worth 40 seconds at that rate, and prints
// the rate at which the chunks reached the development server over 20
// seconds (from the 5th second on) beside the limit.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "chunker.h"
#include "config.h"
#include "limit.h"
#include "uploader.h"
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

// `files` text files of 0-8 KiB in 100 folders of `subfolders` folders each.
void generateSmallFiles(const fs::path& dir, int files, int subfolders, uint32_t seed) {
  if (fs::exists(dir / ".complete")) return;
  std::printf("generating %s ...\n", dir.c_str());
  fs::remove_all(dir);
  Lcg rng{seed};
  for (int i = 0; i < files; ++i) {
    size_t size = rng.next() % (8 * 1024 + 1);
    fs::path p = dir / "data" / std::to_string(i % 100) / std::to_string(i / 100 % subfolders) / ("f" + std::to_string(i));
    writeFile(p, text(size, rng));
  }
  writeFile(dir / ".complete", "");
}

void generateMany(const fs::path& dir) { generateSmallFiles(dir, 100000, 100, 7); }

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

// The link corpora: `docs`, 300 MB of text and random data with 3,000
// small files among them, and `small`, 20,000 files of 0-8 KiB.
void generateDocs(const fs::path& dir) {
  if (fs::exists(dir / ".complete")) return;
  std::printf("generating %s ...\n", dir.c_str());
  fs::remove_all(dir);
  fs::path data = dir / "data";
  Lcg rng{23};
  for (int i = 0; i < 20; ++i) writeFile(data / "text" / ("doc" + std::to_string(i) + ".txt"), text(6u << 20, rng));
  for (int i = 0; i < 20; ++i) {
    std::string name = i % 2 ? "photo" + std::to_string(i) + ".jpg" : "blob" + std::to_string(i) + ".bin";
    writeFile(data / "media" / name, incompressible(6u << 20, rng));
  }
  for (int i = 0; i < 3000; ++i) {
    size_t size = 1024 + rng.next() % (39 * 1024);
    fs::path p = data / "small" / std::to_string(i % 30) / ("f" + std::to_string(i) + ".txt");
    writeFile(p, i % 2 ? text(size, rng) : incompressible(size, rng));
  }
  writeFile(dir / ".complete", "");
}

void generateSmall(const fs::path& dir) { generateSmallFiles(dir, 20000, 20, 29); }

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
  int64_t bytesRead = 0;  // what the program read through its own calls (rchar)
  bool ok = false;
  // Over an emulated link: the bytes that crossed each way and the
  // requests the development server answered.
  int64_t up = 0, down = 0, requests = 0;
};

// A value of a "key: value" line of a /proc file.
long procField(const std::string& file, std::string_view key) {
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':') {
      return std::atol(line.c_str() + key.size() + 1);
    }
  }
  return -1;
}

// Runs a program to its end: wall and CPU time, its own high-water mark of
// memory and the bytes it read, from /proc while it runs (rusage would also
// count this process, whose memory a spawned child shares until its exec).
// Once `interruptWhen` says so, the program is sent SIGTERM.
Measured measure(const std::vector<std::string>& args, const std::vector<std::string>& env, pid_t server = -1,
                 const std::function<bool()>& interruptWhen = {}) {
  Measured m;
  m.load = loadAverage();
  auto serverBefore = server > 0 ? cpuOf(server) : std::pair{0.0, 0.0};
  auto start = Clock::now();
  Spawned child = spawn(args, env, "/dev/null");
  if (child.pid < 0) return m;
  int status = 0;
  rusage usage{};
  std::string proc = "/proc/" + std::to_string(child.pid);
  long peakKiB = 0;
  bool interrupted = false;
  while (wait4(child.pid, &status, WNOHANG, &usage) == 0) {
    peakKiB = std::max(peakKiB, procField(proc + "/status", "VmHWM"));
    m.bytesRead = std::max<int64_t>(m.bytesRead, procField(proc + "/io", "rchar"));
    if (interruptWhen && !interrupted && interruptWhen()) {
      kill(child.pid, SIGTERM);
      interrupted = true;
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

int64_t numberIn(const std::string& file) {
  std::ifstream in(file);
  int64_t n = 0;
  in >> n;
  return n;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Links.

struct LinkProfile {
  const char* name;
  int rttMs;
  int64_t up, down;  // bytes per second
};
constexpr LinkProfile kProfiles[] = {{"office", 20, 12'500'000, 12'500'000}, {"home", 40, 1'250'000, 5'000'000}};

// An emulated link (scripts/link) to a network namespace of its own, taken
// down again at the end.
class Link {
 public:
  Link(std::string script, int number, const LinkProfile& profile)
      : script_(std::move(script)), number_(number), profile_(profile) {
    std::istringstream out(capture(quoted(script_) + " up " + std::to_string(number) + " " +
                                   std::to_string(profile.rttMs) + " " + std::to_string(profile.up) + " " +
                                   std::to_string(profile.down)));
    out >> ns_ >> address_;
  }
  ~Link() { capture(quoted(script_) + " down " + std::to_string(number_)); }
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  bool up() const { return !address_.empty(); }
  const LinkProfile& profile() const { return profile_; }
  const std::string& address() const { return address_; }
  // The command run inside the namespace, behind the link.
  std::vector<std::string> inside(std::vector<std::string> args) const {
    args.insert(args.begin(), {"ip", "netns", "exec", ns_});
    return args;
  }
  // The bytes this side has sent and received over the link so far.
  std::pair<int64_t, int64_t> counters() const {
    std::string dir = "/sys/class/net/obxl" + std::to_string(number_) + "c/statistics/";
    return {numberIn(dir + "tx_bytes"), numberIn(dir + "rx_bytes")};
  }

 private:
  const std::string script_;
  int number_;
  const LinkProfile& profile_;
  std::string ns_, address_;
};

bool sendAll(int fd, const char* p, size_t n) {
  for (ssize_t k; n > 0; p += k, n -= static_cast<size_t>(k)) {
    if ((k = ::send(fd, p, n, MSG_NOSIGNAL)) <= 0) return false;
  }
  return true;
}

bool receiveAll(int fd, char* p, size_t n) {
  for (ssize_t k; n > 0; p += k, n -= static_cast<size_t>(k)) {
    if ((k = ::recv(fd, p, n, 0)) <= 0) return false;
  }
  return true;
}

// The link's probe protocol: a command byte and a count (8 bytes). 'e'
// is answered by one byte, 'd' by `count` bytes, 'u' is followed by
// `count` bytes, answered by one byte once all came.
bool probe(int fd, char command, uint64_t count) {
  char head[9] = {command};
  std::memcpy(head + 1, &count, sizeof count);
  return sendAll(fd, head, sizeof head);
}

void serveProbes(int fd) {
  std::vector<char> buffer(1u << 20);
  for (char head[9]; receiveAll(fd, head, sizeof head);) {
    uint64_t count;
    std::memcpy(&count, head + 1, sizeof count);
    for (uint64_t left = head[0] == 'e' ? 0 : count; left > 0;) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(left, buffer.size()));
      if (!(head[0] == 'd' ? sendAll(fd, buffer.data(), n) : receiveAll(fd, buffer.data(), n))) return;
      left -= n;
    }
    if (head[0] != 'd' && !sendAll(fd, head, 1)) return;
  }
}

sockaddr_in inetAddress(const std::string& address, int port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
  return sa;
}

void noDelay(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// The far end of the link's probes, run inside its namespace.
int linkPeer(const std::string& address, int port) {
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa = inetAddress(address, port);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(listener, 4) != 0) return 1;
  for (;;) {
    int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) continue;
    noDelay(fd);
    serveProbes(fd);
    ::close(fd);
  }
}

// A connection to address:port, tried for up to 10 seconds while the far
// end starts; -1 when none came.
int connectTo(const std::string& address, int port) {
  for (int i = 0; i < 200; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa = inetAddress(address, port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
      noDelay(fd);
      return fd;
    }
    ::close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return -1;
}

void stop(Spawned& child) {
  if (child.pid <= 0) return;
  kill(child.pid, SIGTERM);
  waitpid(child.pid, nullptr, 0);
  child.pid = -1;
}

struct LinkFigures {
  double rttMs = 0, upMBps = 0, downMBps = 0;
};

constexpr int kProbePort = 7000;

// The link as measured: the median of 10 round trips of one byte, and one
// transfer each way of two seconds' worth at the profile's bandwidth.
LinkFigures measureLink(const Link& link, const std::string& self) {
  LinkFigures f;
  Spawned peer = spawn(link.inside({self, "--link-peer", link.address(), std::to_string(kProbePort)}), {}, "/dev/null");
  int fd = connectTo(link.address(), kProbePort);
  if (fd >= 0) {
    std::vector<double> trips;
    char answer[1];
    for (int i = 0; i < 10; ++i) {
      auto t0 = Clock::now();
      if (!probe(fd, 'e', 0) || !receiveAll(fd, answer, 1)) break;
      trips.push_back(seconds(Clock::now() - t0) * 1000);
    }
    f.rttMs = median(trips);
    auto transfer = [&](char command, int64_t bytes) {
      std::vector<char> buffer(static_cast<size_t>(bytes));
      auto t0 = Clock::now();
      bool ok = probe(fd, command, static_cast<uint64_t>(bytes)) &&
                (command == 'd' ? receiveAll(fd, buffer.data(), buffer.size())
                                : sendAll(fd, buffer.data(), buffer.size()) && receiveAll(fd, answer, 1));
      return ok ? static_cast<double>(bytes) / 1e6 / seconds(Clock::now() - t0) : 0.0;
    };
    f.downMBps = transfer('d', 2 * link.profile().down);
    f.upMBps = transfer('u', 2 * link.profile().up);
    ::close(fd);
  }
  stop(peer);
  return f;
}

// The development server on a free port with a data folder of its own:
// on loopback, or behind the link, where it logs its requests to count them.
class DevServer {
 public:
  DevServer(const std::string& program, const fs::path& data, const Link* link = nullptr)
      : program_(program), data_(data), host_(link ? link->address() : "127.0.0.1") {
    fs::remove_all(data_);
    fs::create_directories(data_);
    std::string out = (data_ / "server.out").string();
    std::vector<std::string> args = {program_, "serve", "--data", (data_ / "db").string()};
    if (link) {
      args.insert(args.end(), {"--listen", host_ + ":0", "--log-requests", requestLog()});
      args = link->inside(args);
    }
    child_ = spawn(args, {}, out);
    for (int i = 0; i < 400 && port_.empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
      std::ifstream in(out);
      std::string line;
      if (std::getline(in, line) && line.starts_with("listening on ")) port_ = line.substr(13);
    }
  }
  ~DevServer() {
    stop(child_);
    fs::remove_all(data_);
  }
  bool up() const { return !port_.empty(); }
  pid_t pid() const { return child_.pid; }
  std::string url() const { return "http://" + host_ + ":" + port_; }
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
  // The requests answered so far behind a link.
  int64_t requests() const {
    std::ifstream in(requestLog());
    return std::count(std::istreambuf_iterator<char>(in), {}, '\n');
  }

 private:
  std::string requestLog() const { return (data_ / "requests.log").string(); }

  std::string program_;
  fs::path data_;
  std::string host_;
  Spawned child_;
  std::string port_;
};

// restic's REST server behind the link: rclone's, over a local folder.
class ResticServer {
 public:
  static constexpr int kPort = 8000;
  ResticServer(const Link& link, const fs::path& repo) : url_("rest:http://" + link.address() + ":" + std::to_string(kPort) + "/") {
    fs::create_directories(repo);
    child_ = spawn(link.inside({"rclone", "serve", "restic", "--addr", link.address() + ":" + std::to_string(kPort),
                                repo.string()}),
                   {}, (repo.parent_path() / "rclone.out").string());
    int fd = connectTo(link.address(), kPort);
    if (fd >= 0) ::close(fd);
    up_ = fd >= 0;
  }
  ~ResticServer() { stop(child_); }
  bool up() const { return up_; }
  const std::string& url() const { return url_; }

 private:
  std::string url_;
  Spawned child_;
  bool up_ = false;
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

// Bytes in the files below `dir`.
int64_t bytesBelow(const fs::path& dir) {
  int64_t total = 0;
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(dir, ec)) {
    if (e.is_regular_file(ec)) total += static_cast<int64_t>(e.file_size(ec));
  }
  return total;
}

// One row of a table: the agent's and restic's figures of every run; the
// link's profile for a row over the link.
struct Row {
  std::vector<Measured> agent, restic;
  const LinkProfile* link = nullptr;
};

template <class F>
double medianOf(const std::vector<Measured>& runs, F field) {
  std::vector<double> v;
  for (const Measured& m : runs) v.push_back(field(m));
  return median(v);
}

// The link's limit for a transfer: the time of the slower direction.
double limitSeconds(const LinkProfile& link, double up, double down) {
  return std::max(up / static_cast<double>(link.up), down / static_cast<double>(link.down));
}

// A measurement with what crossed the link meanwhile: bytes each way and,
// when the server is given, its requests.
template <class F>
Measured across(const Link* link, const DevServer* server, F run) {
  if (!link) return run();
  auto before = link->counters();
  int64_t requestsBefore = server ? server->requests() : 0;
  Measured m = run();
  auto after = link->counters();
  m.up = after.first - before.first;
  m.down = after.second - before.second;
  if (server) m.requests = server->requests() - requestsBefore;
  return m;
}

struct Bench {
  std::string agent, devserver;
  fs::path work;
  std::map<std::string, Row> rows;
  std::vector<std::string> order;
  int failures = 0;

  void record(const std::string& row, const Measured& agentRun, const Measured& resticRun,
              const LinkProfile* link = nullptr) {
    if (!rows.contains(row)) order.push_back(row);
    rows[row].agent.push_back(agentRun);
    rows[row].restic.push_back(resticRun);
    rows[row].link = link;
    std::printf("  %s: agent %.2f s, restic %.2f s\n", row.c_str(), agentRun.wall, resticRun.wall);
    std::fflush(stdout);
    if (!agentRun.ok || !resticRun.ok) {
      ++failures;
      std::printf("  %s: %s FAILED\n", row.c_str(), agentRun.ok ? "restic" : "the agent");
    }
  }

  std::string homeEnv() const { return "OMBRIX_BACKUP_HOME=" + (work / "home").string(); }

  // A fresh home enrolled with the server and a job over `data`; the
  // job's id, empty when the agent did not enroll.
  std::string enrolledJob(const DevServer& server, const fs::path& data) {
    fs::remove_all(work / "home");
    measure({agent, "enroll", "--code", server.admin("create-code"), "--server", server.url()}, {homeEnv()});
    std::string machine = server.machine();
    if (machine.empty()) {
      std::printf("the agent did not enroll\n");
      ++failures;
      return "";
    }
    return server.admin("add-job --machine " + machine + " --name bench --path " + quoted(data.string()));
  }

  // One run over one corpus, on loopback or over the link: agent and
  // restic, each row one after the other.
  void runCorpus(const std::string& name, const fs::path& corpus, bool restoreToo, bool check,
                 const Link* link = nullptr) {
    fs::path data = corpus / "data";
    DevServer server(devserver, work / "server", link);
    if (!server.up()) {
      std::printf("the development server did not start\n");
      ++failures;
      return;
    }
    std::string job = enrolledJob(server, data);
    if (job.empty()) return;

    fs::path repo = work / "restic-repo";
    fs::remove_all(repo);
    std::optional<ResticServer> rest;
    if (link) rest.emplace(*link, repo);
    if (rest && !rest->up()) {
      std::printf("restic's REST server did not start\n");
      ++failures;
      return;
    }
    std::vector<std::string> resticEnv = {"RESTIC_PASSWORD=bench",
                                          "RESTIC_REPOSITORY=" + (rest ? rest->url() : repo.string()),
                                          "RESTIC_CACHE_DIR=" + (work / "restic-cache").string()};
    measure({"restic", "init"}, resticEnv);

    std::string suffix = link ? std::string(", ") + link->profile().name : "";
    const LinkProfile* profile = link ? &link->profile() : nullptr;
    auto both = [&](const std::string& row, const std::vector<std::string>& agentArgs,
                    const std::vector<std::string>& resticArgs) {
      Measured a = across(link, &server, [&] { return measure(agentArgs, {homeEnv()}, server.pid()); });
      Measured r = across(link, nullptr, [&] { return measure(resticArgs, resticEnv); });
      record(row + ", " + name + suffix, a, r, profile);
    };
    std::vector<std::string> backup = {agent, "backup-now", "--job", job};
    std::vector<std::string> resticBackup = {"restic", "backup", "--quiet", data.string()};
    both("first backup", backup, resticBackup);
    both("unchanged", backup, resticBackup);
    if (restoreToo) {
      fs::path agentTo = work / "restore-agent", resticTo = work / "restore-restic";
      fs::remove_all(agentTo);
      fs::remove_all(resticTo);
      both("restore", {agent, "restore", "--job", job, "--to", agentTo.string()},
           {"restic", "restore", "latest", "--target", resticTo.string()});
      if (check) {
        int64_t agentBad = differingFiles(data, agentTo), resticBad = differingFiles(data, resticTo);
        std::printf("  restores of %s: %lld file(s) differ in the agent's, %lld in restic's\n", name.c_str(),
                    static_cast<long long>(agentBad), static_cast<long long>(resticBad));
        if (agentBad || resticBad) ++failures;
      }
      fs::remove_all(agentTo);
      fs::remove_all(resticTo);
    }
    rest.reset();
    fs::remove_all(repo);
  }

  // A first backup stopped once it has sent half of what a whole one sent
  // over the link (`wholeUp` bytes), then started again.
  void resumeFirstBackup(const std::string& name, const fs::path& corpus, const Link& link, int64_t wholeUp) {
    fs::path data = corpus / "data";
    DevServer server(devserver, work / "server", &link);
    std::string job = server.up() ? enrolledJob(server, data) : "";
    if (job.empty()) return;
    std::vector<std::string> backup = {agent, "backup-now", "--job", job};
    int64_t start = link.counters().first;
    Measured first = across(&link, &server, [&] {
      return measure(backup, {homeEnv()}, server.pid(), [&] { return link.counters().first - start >= wholeUp / 2; });
    });
    Measured second = across(&link, &server, [&] { return measure(backup, {homeEnv()}, server.pid()); });
    if (!second.ok) ++failures;
    int64_t corpusBytes = bytesBelow(data);
    std::printf("\nfirst backup of %s over %s, stopped at half and started again (%.0f MB in the corpus):\n\n"
                "| attempt | wall | read | sent | requests |\n|---|---|---|---|---|\n",
                name.c_str(), link.profile().name, corpusBytes / 1e6);
    for (const auto& [attempt, m] : {std::pair{"stopped", &first}, std::pair{"again", &second}}) {
      std::printf("| %s | %.2f s | %.0f MB | %.0f MB | %lld |\n", attempt, m->wall, m->bytesRead / 1e6, m->up / 1e6,
                  static_cast<long long>(m->requests));
    }
    // What the first attempt sent is about what it read of the files it
    // finished (its first files are incompressible); the second attempt
    // should read the rest of the corpus and no more.
    int64_t again = second.bytesRead - (corpusBytes - first.up);
    std::printf("\nread again of what the first attempt sent: %.0f MB, %.1f %% of it (the second attempt's reads "
                "less the part of the corpus the first did not send)%s\n",
                again / 1e6, 100.0 * static_cast<double>(again) / static_cast<double>(std::max<int64_t>(first.up, 1)),
                second.ok ? "" : "; the second attempt FAILED");
  }

  int64_t agentMedianUp(const std::string& row) const {
    auto it = rows.find(row);
    if (it == rows.end()) return 0;
    return static_cast<int64_t>(medianOf(it->second.agent, [](const Measured& m) { return double(m.up); }));
  }

  void printTable() const {
    bool header = false;
    for (const std::string& name : order) {
      const Row& row = rows.at(name);
      if (row.link) continue;
      if (!std::exchange(header, true)) {
        std::printf("\n| run | agent wall | agent CPU | dev server CPU | agent peak | restic wall | restic CPU | "
                    "restic peak | ratio | load |\n|---|---|---|---|---|---|---|---|---|---|\n");
      }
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
    printLinkTable();
    std::printf("\nmedians of %zu runs; load: the 1-minute load average as each measurement began\n",
                rows.empty() ? size_t{0} : rows.begin()->second.agent.size());
  }

  // The rows over the link: wall times, the agent's requests, the bytes
  // that crossed (up / down), the link's limit for the agent's bytes, and
  // the time of its requests at one round trip each, four at a time.
  void printLinkTable() const {
    bool header = false;
    for (const std::string& name : order) {
      const Row& row = rows.at(name);
      if (!row.link) continue;
      if (!std::exchange(header, true)) {
        std::printf("\n| run | agent | restic | ratio | agent requests | agent up / down | restic up / down | "
                    "link limit | four in flight |\n|---|---|---|---|---|---|---|---|---|\n");
      }
      auto wall = [](const Measured& m) { return m.wall; };
      auto up = [](const Measured& m) { return double(m.up); };
      auto down = [](const Measured& m) { return double(m.down); };
      double agentWall = medianOf(row.agent, wall), resticWall = medianOf(row.restic, wall);
      double agentUp = medianOf(row.agent, up), agentDown = medianOf(row.agent, down);
      double requests = medianOf(row.agent, [](const Measured& m) { return double(m.requests); });
      std::printf("| %s | %.2f s | %.2f s | %.2fx | %.0f | %.1f / %.1f MB | %.1f / %.1f MB | %.1f s | %.1f s |\n",
                  name.c_str(), agentWall, resticWall, agentWall / resticWall, requests, agentUp / 1e6,
                  agentDown / 1e6, medianOf(row.restic, up) / 1e6, medianOf(row.restic, down) / 1e6,
                  limitSeconds(*row.link, agentUp, agentDown),
                  requests * row.link->rttMs / 1000.0 / ombrix::kUploadWorkers);
    }
  }
};

void printLimits(const char* name, const fs::path& dir) {
  Limits l = measureLimits(dir / "data");
  std::printf("%s: %.0f MB in %lld files; on one core: read %.2f s (%.0f MB/s), sha-256 %.2f s (%.0f MB/s), "
              "gzip-1 of what the extension list lets through %.2f s\n",
              name, l.bytes / 1e6, static_cast<long long>(l.files), l.read, l.bytes / 1e6 / l.read, l.hash,
              l.bytes / 1e6 / l.hash, l.gzip);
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

// The uploader alone over the link, in this process: the files of `small`
// (`count` of them) sent as chunks through one Uploader, and how busy its
// four workers were between the first batch and the end.
void measureOccupancy(Bench& bench, const Link& link, const fs::path& corpus, int count) {
  DevServer server(bench.devserver, bench.work / "server", &link);
  std::string job = server.up() ? bench.enrolledJob(server, corpus / "data") : "";
  if (job.empty()) return;
  setenv("OMBRIX_BACKUP_HOME", (bench.work / "home").c_str(), 1);
  auto config = ombrix::loadConfig();
  if (!config) return;
  ombrix::Client client(config->Server, config->Token);
  // The server takes chunks while a snapshot of the machine is running.
  if (auto started = client.startSnapshot(job); !started) {
    std::printf("uploader alone: %s\n", started.error().message().c_str());
    return;
  }
  auto start = Clock::now();
  ombrix::Uploader uploader(client);
  int added = 0;
  for (const auto& e : fs::recursive_directory_iterator(corpus / "data")) {
    if (!e.is_regular_file() || added == count) continue;
    std::ifstream in(e.path(), std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(in)), {});
    std::string name = ombrix::shaHex(data);
    if (!uploader.add(name, std::move(data), true)) break;
    ++added;
  }
  ombrix::Status flushed = uploader.flush();
  bool ok = static_cast<bool>(flushed);
  if (!ok) std::printf("uploader alone: %s\n", flushed.error().message().c_str());
  double wall = seconds(Clock::now() - start);
  auto occupancy = uploader.occupancy();
  double busy = seconds(occupancy.busy), span = seconds(occupancy.span);
  std::printf("uploader alone over %s: %d chunks in %.2f s%s; uploads under way %.2f on average (of %d), the four "
              "in-flight bound %.2f s\n",
              link.profile().name, added, wall, ok ? "" : " (FAILED)", span > 0 ? busy / span : 0.0,
              ombrix::kUploadWorkers, added * link.profile().rttMs / 1000.0 / ombrix::kUploadWorkers);
}

// The link rows: each profile's link set up, measured, and both corpora
// run over it; over "home", also the first backup of `docs` stopped half
// way and started again.
void runLinks(Bench& bench, const std::vector<const LinkProfile*>& profiles, int runs, bool restores) {
  const char* script = std::getenv("OMBRIX_LINK_SCRIPT");
  const char* number = std::getenv("OMBRIX_LINK_NUMBER");
  std::string self = fs::read_symlink("/proc/self/exe").string();
  fs::path docs = bench.work / "docs", small = bench.work / "small";
  generateDocs(docs);
  generateSmall(small);
  printLimits("docs", docs);
  printLimits("small", small);
  for (const LinkProfile* profile : profiles) {
    Link link(script ? script : fs::absolute("scripts/link").string(), number ? std::atoi(number) : 1, *profile);
    if (!link.up()) {
      std::printf("the link %s could not be set up\n", profile->name);
      ++bench.failures;
      continue;
    }
    LinkFigures f = measureLink(link, self);
    std::printf("link %s: round trip %.1f ms (%d ms set), down %.2f MB/s (%.2f set), up %.2f MB/s (%.2f set)\n",
                profile->name, f.rttMs, profile->rttMs, f.downMBps, profile->down / 1e6, f.upMBps, profile->up / 1e6);
    measureOccupancy(bench, link, small, 2000);
    for (int run = 0; run < runs; ++run) {
      std::printf("run %d of %d over %s (load %.2f)\n", run + 1, runs, profile->name, loadAverage());
      std::fflush(stdout);
      bench.runCorpus("docs", docs, restores, run == 0, &link);
      bench.runCorpus("small", small, restores, run == 0, &link);
    }
    if (std::string(profile->name) == "home") {
      bench.resumeFirstBackup("docs", docs, link, bench.agentMedianUp("first backup, docs, home"));
    }
  }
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
    generateDocs(work / "docs");
    generateSmall(work / "small");
    return 0;
  }
  if (argc == 4 && std::string(argv[1]) == "--link-peer") return linkPeer(argv[2], std::atoi(argv[3]));
  bool million = false, big = false, extraOnly = false, loopbackOnly = false, backupsOnly = false, known = argc >= 4;
  std::string linkChoice = "all";
  const std::map<std::string, bool*> options = {{"--million", &million},
                                                {"--big", &big},
                                                {"--extra-only", &extraOnly},
                                                {"--loopback-only", &loopbackOnly},
                                                {"--link-backups-only", &backupsOnly}};
  for (int i = 5; i < argc; ++i) {
    auto option = options.find(argv[i]);
    if (std::string(argv[i]) == "--link" && i + 1 < argc) {
      linkChoice = argv[++i];
    } else if (option == options.end()) {
      known = false;
    } else {
      *option->second = true;
    }
  }
  std::vector<const LinkProfile*> profiles;
  for (const LinkProfile& p : kProfiles) {
    if (linkChoice == "all" || linkChoice == p.name) profiles.push_back(&p);
  }
  if (!known || profiles.empty()) {
    std::fprintf(stderr,
                 "usage: backup_bench AGENT-PROGRAM DEVSERVER-PROGRAM WORK-DIR [RUNS [--million] [--big] [--extra-only]\n"
                 "                    [--loopback-only | --link office|home|all] [--link-backups-only]]\n"
                 "       backup_bench --generate WORK-DIR\n"
                 "       backup_bench --upload-limit RATE AGENT-PROGRAM DEVSERVER-PROGRAM WORK-DIR\n");
    return 2;
  }
  // One profile alone is a short run of its rows; the loopback rows and
  // both links make the whole run.
  bool loopback = !extraOnly && linkChoice == "all";
  if (extraOnly || loopbackOnly) profiles.clear();
  Bench bench{fs::absolute(argv[1]).string(), fs::absolute(argv[2]).string(), fs::absolute(argv[3])};
  int runs = argc >= 5 ? std::max(1, std::atoi(argv[4])) : 3;

  std::printf("machine: %s, %u cores; %s\n", capture("uname -srm").c_str(), std::thread::hardware_concurrency(),
              capture("grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ //'").c_str());
  std::printf("restic: %s\n", capture("restic version").c_str());
  if (loopback) {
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
  if (!profiles.empty()) runLinks(bench, profiles, runs, !backupsOnly);
  bench.printTable();
  return bench.failures == 0 ? 0 : 1;
}
