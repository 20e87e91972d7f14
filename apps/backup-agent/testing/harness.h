// Integration tests: a development server in this process (real HTTP, real
// SQLite, real chunk files) and the real agent program run as a child
// process against it. The agent command comes from OMBRIX_AGENT (for
// example "ombrix-backup", or "scripts/wine-run ombrix-backup.exe" for the
// Windows build under Wine; Linux paths then appear as Z:\...).
#pragma once

#include <httplib.h>

#include <memory>
#include <optional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "store.h"
#include "testing/temp_dir.h"

namespace ombrix {

// Writes a file with `content`, making the folders above it.
void writeTree(const std::string& path, const std::string& content);

struct AgentRun {
  int status = -1;
  std::string out, err;
};

class DevServer {
 public:
  explicit DevServer(const std::string& dataDir);
  ~DevServer();
  devserver::Store& store() { return *store_; }
  const std::string& url() const { return url_; }
  // Runs an admin command and returns its output without the final newline.
  std::string admin(const std::vector<std::string>& args);
  // How many requests with this method and path were answered so far.
  int requests(const std::string& method, const std::string& path);
  // How many of `chunks` were asked for at all; none more than `mostEach`
  // times (a test failure otherwise).
  int chunksAsked(const std::vector<std::string>& chunks, int mostEach);

 private:
  std::unique_ptr<devserver::Store> store_;
  httplib::Server server_;
  std::thread thread_;
  std::string url_;
  std::mutex requestsMu_;
  std::vector<std::string> requests_;  // "METHOD path" of each request answered
};

// A plain-HTTP forwarding proxy on loopback: it passes each request for an
// absolute address on to its server and keeps what it was asked. With
// credentials set, a request without them (Proxy-Authorization, Basic) is
// answered 407 instead.
class ForwardingProxy {
 public:
  struct Seen {
    std::string method, target, credentials;  // credentials: the Proxy-Authorization header
  };
  explicit ForwardingProxy(std::string basicCredentials = "");
  ~ForwardingProxy();
  // "127.0.0.2:PORT".
  const std::string& hostPort() const { return hostPort_; }
  std::vector<Seen> seen();

 private:
  void forward(const httplib::Request& req, httplib::Response& res);

  std::string wanted_;  // "Basic ..." or empty
  httplib::Server server_;
  std::thread thread_;
  std::string hostPort_;
  std::mutex mu_;
  std::vector<Seen> seen_;
};

// An agent program started in the background.
class RunningAgent {
 public:
  RunningAgent(int pid, std::string outPath, std::string errPath, std::shared_ptr<TempDir> io)
      : pid_(pid), outPath_(std::move(outPath)), errPath_(std::move(errPath)), io_(std::move(io)) {}
  void signal(int sig) const;
  // Waits for the program to end.
  AgentRun finish();
  // What it wrote to standard output and standard error so far.
  std::string outSoFar() const;
  std::string errSoFar() const;
  // Waits (30 seconds at most) until its standard error holds `text`.
  bool waitForErr(const std::string& text) const;

 private:
  int pid_;
  std::string outPath_, errPath_;
  std::shared_ptr<TempDir> io_;
};

// A file at root/names[0]/.../names[n-1], its folders made when missing,
// each level opened relative to the one above: the whole path may be longer
// than the system takes in one piece (PATH_MAX).
void writeDeep(const std::string& root, const std::vector<std::string>& names, const std::string& content);
// Its content, read the same way; nothing when it cannot be read.
std::optional<std::string> readDeep(const std::string& root, const std::vector<std::string>& names);

// Runs a program with this process's environment and waits for its end.
AgentRun runProgram(const std::vector<std::string>& argv);
// Starts it without waiting.
RunningAgent startProgram(const std::vector<std::string>& argv);

class Agent {
 public:
  // An agent with OMBRIX_BACKUP_HOME set to `home`, or not set at all when
  // `home` is empty.
  explicit Agent(std::string home);
  // The same with the agent command given: the program, after "scripts/wine-run"
  // for a Windows build.
  Agent(std::string home, std::vector<std::string> command);
  // Whether the agent is the Windows build.
  bool windows() const { return windows_; }
  // The program file, as the local system names it.
  const std::string& program() const { return command_.back(); }
  // The whole command: the program, after "scripts/wine-run" for a Windows build.
  const std::vector<std::string>& command() const { return command_; }
  // A local path as the agent sees it.
  std::string path(const std::string& local) const;
  AgentRun run(const std::vector<std::string>& args) const;
  RunningAgent start(const std::vector<std::string>& args) const;
  // Runs it as another user (through setpriv; the test must be root).
  AgentRun runAs(int uid, const std::vector<std::string>& args) const;
  // Enrolls with a fresh setup code; returns the machine's id.
  std::string enroll(DevServer& server) const;

 private:
  // OMBRIX_BACKUP_HOME as the agent sees it; none when not set.
  std::optional<std::string> homeSetting() const;

  std::vector<std::string> command_;
  std::string home_;
  bool windows_ = false;
};

}  // namespace ombrix
