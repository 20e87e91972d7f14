#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "platform/service-posix.h"

extern char** environ;

namespace ombrix {

const char* const kServiceName = "ombrix-backup.service";

namespace {

constexpr auto kToolTimeout = std::chrono::seconds(10);

// Whether systemd manages this machine (what sd_booted() asks).
bool systemdRuns() {
  struct stat st;
  return ::lstat("/run/systemd/system", &st) == 0 && S_ISDIR(st.st_mode);
}

// systemctl by its full path, with its standard output; nothing when it
// cannot start, fails or takes longer than ten seconds.
std::optional<std::string> systemctl(std::vector<std::string> args) {
  std::string tool = "/usr/bin/systemctl";
  if (::access(tool.c_str(), X_OK) != 0) tool = "/bin/systemctl";
  args.insert(args.begin(), tool);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  int spawned = posix_spawn(&pid, tool.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeFds[1]);
  if (spawned != 0) {
    ::close(pipeFds[0]);
    return std::nullopt;
  }
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + kToolTimeout;
  bool timedOut = false;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd pfd{pipeFds[0], POLLIN, 0};
    if (left.count() <= 0 || ::poll(&pfd, 1, static_cast<int>(left.count())) == 0) {
      timedOut = true;
      break;
    }
    char buf[4096];
    ssize_t n = ::read(pipeFds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(pipeFds[0]);
  if (timedOut) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timedOut || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

}  // namespace

ServiceState serviceStateFromSystemd(std::string_view shown) {
  std::string load, active;
  while (!shown.empty()) {
    size_t end = shown.find('\n');
    std::string_view line = shown.substr(0, end);
    shown.remove_prefix(end == std::string_view::npos ? shown.size() : end + 1);
    if (line.starts_with("LoadState=")) load = line.substr(10);
    if (line.starts_with("ActiveState=")) active = line.substr(12);
  }
  if (load == "not-found") return {ServiceState::kNotInstalled, ""};
  if (load != "loaded" || active.empty()) return {ServiceState::kUnknown, ""};
  if (active == "active") return {ServiceState::kRunning, ""};
  if (active == "inactive" || active == "failed") return {ServiceState::kStopped, ""};
  return {ServiceState::kOther, active};
}

ServiceState queryService() {
  if (!systemdRuns()) return {ServiceState::kUnknown, ""};
  auto shown = systemctl({"show", "--property=LoadState,ActiveState", "--", kServiceName});
  if (!shown) return {ServiceState::kUnknown, ""};
  return serviceStateFromSystemd(*shown);
}

}  // namespace ombrix
