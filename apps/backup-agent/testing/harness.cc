#include "testing/harness.h"

#include <fcntl.h>
#include <spawn.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "admin.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "server.h"

extern char** environ;

namespace ombrix {

void writeTree(const std::string& path, const std::string& content) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

namespace {

// Serves `server` on a free port of `host` from a thread of its own, once
// it listens; its address as "host:port".
std::string serveInBackground(httplib::Server& server, std::thread& thread, const std::string& host) {
  int port = server.bind_to_any_port(host);
  thread = std::thread([&server] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return host + ":" + std::to_string(port);
}

}  // namespace

DevServer::DevServer(const std::string& dataDir) {
  auto store = devserver::Store::open(dataDir);
  EXPECT_TRUE(store) << store.error().message();
  store_ = std::move(*store);
  devserver::addRoutes(server_, *store_);
  server_.set_logger([this](const httplib::Request& req, const httplib::Response&) {
    std::lock_guard lock(requestsMu_);
    requests_.push_back(req.method + " " + req.path);
  });
  url_ = "http://" + serveInBackground(server_, thread_, "127.0.0.1");
}

DevServer::~DevServer() {
  server_.stop();
  thread_.join();
}

std::string DevServer::admin(const std::vector<std::string>& args) {
  std::ostringstream out;
  auto s = devserver::runAdmin(*store_, args, out);
  EXPECT_TRUE(s) << s.error().message();
  std::string text = out.str();
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

int DevServer::requests(const std::string& method, const std::string& path) {
  std::lock_guard lock(requestsMu_);
  return static_cast<int>(std::count(requests_.begin(), requests_.end(), method + " " + path));
}

int DevServer::chunksAsked(const std::vector<std::string>& chunks, int mostEach) {
  int asked = 0;
  for (const std::string& name : chunks) {
    int times = requests("GET", "/api/v1/backup/agent/chunks/" + name);
    EXPECT_LE(times, mostEach) << name;
    asked += times > 0;
  }
  return asked;
}

ForwardingProxy::ForwardingProxy(std::string basicCredentials) : wanted_(std::move(basicCredentials)) {
  auto handler = [this](const httplib::Request& req, httplib::Response& res) { forward(req, res); };
  server_.Get(".*", handler);
  server_.Post(".*", handler);
  server_.Put(".*", handler);
  // Another loopback address than the servers': Wine's WinHTTP sends a
  // proxy the plain path when both have the same host, whatever the ports.
  hostPort_ = serveInBackground(server_, thread_, "127.0.0.2");
}

ForwardingProxy::~ForwardingProxy() {
  server_.stop();
  thread_.join();
}

std::vector<ForwardingProxy::Seen> ForwardingProxy::seen() {
  std::lock_guard lock(mu_);
  return seen_;
}

void ForwardingProxy::forward(const httplib::Request& req, httplib::Response& res) {
  std::string credentials = req.get_header_value("Proxy-Authorization");
  {
    std::lock_guard lock(mu_);
    seen_.push_back({req.method, req.target, credentials});
  }
  if (!wanted_.empty() && credentials != wanted_) {
    res.status = 407;
    res.set_header("Proxy-Authenticate", "Basic realm=\"test\"");
    return;
  }
  // "http://host:port/path?query": only plain HTTP is forwarded.
  std::string_view target = req.target;
  if (!target.starts_with("http://")) {
    res.status = 400;
    return;
  }
  target.remove_prefix(7);
  size_t slash = std::min(target.find('/'), target.size());
  httplib::Client upstream("http://" + std::string(target.substr(0, slash)));
  httplib::Request onward;
  onward.method = req.method;
  onward.path = slash < target.size() ? std::string(target.substr(slash)) : "/";
  for (const auto& [name, value] : req.headers) {
    if (name != "Proxy-Authorization" && name != "Proxy-Connection" && !name.starts_with("REMOTE_") &&
        !name.starts_with("LOCAL_")) {
      onward.headers.emplace(name, value);
    }
  }
  onward.body = req.body;
  auto answer = upstream.send(onward);
  if (!answer) {
    res.status = 502;
    return;
  }
  res.status = answer->status;
  for (const auto& [name, value] : answer->headers) {
    if (name != "Content-Length" && name != "Transfer-Encoding" && name != "Connection") res.set_header(name, value);
  }
  res.body = answer->body;
}

namespace {

// Starts a program with this process's environment, in which
// OMBRIX_BACKUP_HOME is replaced by `home` (or removed, with none).
RunningAgent spawnProgram(std::vector<std::string> argv, const std::optional<std::string>& home) {
  auto io = std::make_shared<TempDir>();
  std::string outPath = io->file("out"), errPath = io->file("err");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> cargv;
  for (std::string& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    if (!std::string_view(*e).starts_with("OMBRIX_BACKUP_HOME=")) env.emplace_back(*e);
  }
  if (home) env.push_back("OMBRIX_BACKUP_HOME=" + *home);
  std::vector<char*> cenv;
  for (std::string& e : env) cenv.push_back(e.data());
  cenv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, cargv[0], &actions, nullptr, cargv.data(), cenv.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return RunningAgent(pid, outPath, errPath, std::move(io));
}

}  // namespace

AgentRun runProgram(const std::vector<std::string>& argv) { return startProgram(argv).finish(); }

RunningAgent startProgram(const std::vector<std::string>& argv) {
  return spawnProgram(argv, getEnv("OMBRIX_BACKUP_HOME"));
}

namespace {

std::vector<std::string> words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

}  // namespace

Agent::Agent(std::string home) : Agent(std::move(home), words(getEnv("OMBRIX_AGENT").value_or(""))) {}

Agent::Agent(std::string home, std::vector<std::string> command) : command_(std::move(command)), home_(std::move(home)) {
  if (command_.empty()) ADD_FAILURE() << "no agent program named (OMBRIX_AGENT)";
  windows_ = !command_.empty() && command_.back().ends_with(".exe");
}

std::string Agent::path(const std::string& local) const {
  if (!windows_) return local;
  std::string p = "Z:" + local;
  std::replace(p.begin(), p.end(), '/', '\\');
  return p;
}

std::optional<std::string> Agent::homeSetting() const {
  if (home_.empty()) return std::nullopt;
  return path(home_);
}

RunningAgent Agent::start(const std::vector<std::string>& args) const {
  std::vector<std::string> argv = command_;
  argv.insert(argv.end(), args.begin(), args.end());
  return spawnProgram(std::move(argv), homeSetting());
}

AgentRun Agent::runAs(int uid, const std::vector<std::string>& args) const {
  std::string id = std::to_string(uid);
  std::vector<std::string> argv = {"setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups"};
  argv.insert(argv.end(), command_.begin(), command_.end());
  argv.insert(argv.end(), args.begin(), args.end());
  return spawnProgram(std::move(argv), homeSetting()).finish();
}

AgentRun Agent::run(const std::vector<std::string>& args) const { return start(args).finish(); }

void RunningAgent::signal(int sig) const {
  if (pid_ > 0) ::kill(pid_, sig);
}

AgentRun RunningAgent::finish() {
  AgentRun run;
  if (pid_ > 0) {
    int status = 0;
    waitpid(pid_, &status, 0);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    pid_ = -1;
  }
  run.out = readFile(outPath_).value_or("");
  run.err = readFile(errPath_).value_or("");
  return run;
}

std::string RunningAgent::outSoFar() const { return readFile(outPath_).value_or(""); }
std::string RunningAgent::errSoFar() const { return readFile(errPath_).value_or(""); }

bool RunningAgent::waitForErr(const std::string& text) const {
  for (int i = 0; i < 1500; ++i) {
    if (errSoFar().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

std::string Agent::enroll(DevServer& server) const {
  std::string code = server.admin({"create-code"});
  AgentRun r = run({"enroll", "--code", code, "--server", server.url()});
  EXPECT_EQ(r.status, 0) << r.err;
  auto machines = server.store().machines();
  return machines && !machines->empty() ? machines->back()["id"].get<std::string>() : "";
}

namespace {

// The folder holding the last of `names`, opened level by level from root.
int openParent(const std::string& root, const std::vector<std::string>& names, bool make) {
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (size_t i = 0; fd >= 0 && i + 1 < names.size(); ++i) {
    if (make) (void)::mkdirat(fd, names[i].c_str(), 0755);
    int next = ::openat(fd, names[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(fd);
    fd = next;
  }
  return fd;
}

}  // namespace

void writeDeep(const std::string& root, const std::vector<std::string>& names, const std::string& content) {
  int dir = openParent(root, names, true);
  ASSERT_GE(dir, 0) << root;
  int fd = ::openat(dir, names.back().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ::close(dir);
  ASSERT_GE(fd, 0) << names.back();
  EXPECT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  ::close(fd);
}

std::optional<std::string> readDeep(const std::string& root, const std::vector<std::string>& names) {
  int dir = openParent(root, names, false);
  if (dir < 0) return std::nullopt;
  int fd = ::openat(dir, names.back().c_str(), O_RDONLY | O_CLOEXEC);
  ::close(dir);
  if (fd < 0) return std::nullopt;
  std::string content;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) content.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return content;
}

}  // namespace ombrix
