// Processes and access rights on POSIX systems.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "platform/fs.h"
#include "platform/process.h"
#include "platform/sys_error.h"

extern char** environ;

namespace ombrix {
namespace {

// A program's argument vector as posix_spawn takes it; not to be copied,
// as the pointers point into the texts.
struct SpawnArgv {
  SpawnArgv(const std::string& program, const std::vector<std::string>& args) : texts{program} {
    texts.insert(texts.end(), args.begin(), args.end());
    for (std::string& a : texts) pointers.push_back(a.data());
    pointers.push_back(nullptr);
  }
  SpawnArgv(const SpawnArgv&) = delete;
  std::vector<std::string> texts;
  std::vector<char*> pointers;
};

}  // namespace

Result<std::string> currentExe() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  if (n < 0 || n == static_cast<ssize_t>(sizeof buf)) return fail(errnoError("readlink", "/proc/self/exe", errno));
  return std::string(buf, static_cast<size_t>(n));
}

Result<long> startDetached(const std::string& program, const std::vector<std::string>& args) {
  SpawnArgv argv(program, args);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attrs;
  posix_spawnattr_init(&attrs);
  posix_spawnattr_setflags(&attrs, POSIX_SPAWN_SETSID);
  pid_t pid = -1;
  int err = posix_spawn(&pid, program.c_str(), &actions, &attrs, argv.pointers.data(), environ);
  posix_spawnattr_destroy(&attrs);
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) return fail(errnoError("exec", program, err));
  return static_cast<long>(pid);
}

bool processIsElevated() { return ::geteuid() == 0; }

const char* elevationHint() { return "run this command with sudo and try again"; }

Status makePrivateFolder(const std::string& folder) {
  if (size_t slash = folder.find_last_of('/'); slash != std::string::npos && slash > 0) {
    if (auto s = makeDirs(folder.substr(0, slash), 0755); !s) return s;
  }
  // Made with 0700 it is private from the start; one that was there is
  // taken over through a handle that no link leads elsewhere.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return fail(errnoError("mkdir", folder, errno));
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(errnoError("open", folder, errno));
  Status s;
  if (::fchown(fd, ::geteuid(), ::getegid()) != 0) {
    s = fail(errnoError("chown", folder, errno));
  } else if (::fchmod(fd, 0700) != 0) {
    s = fail(errnoError("chmod", folder, errno));
  }
  ::close(fd);
  return s;
}

namespace {

// How often the program's end is looked for while its output pipe stays
// open: a child of the program may hold the pipe long after the program
// itself has ended.
constexpr std::chrono::milliseconds kEndCheck{20};

// Appends what the pipe holds now, without waiting; false at its end.
bool readReady(int fd, std::string& out) {
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, 0);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return ready == 0;  // a failing poll ends the read like an end
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    out.append(buf, static_cast<size_t>(n));
  }
}

// Whether the program has ended; it stays a zombie, so that its id, which
// names its process group too, is not reused before the group is ended.
bool hasEnded(pid_t pid) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    if (errno != EINTR) return true;
  }
  return info.si_pid == pid;
}

// Reads the program's output until it ends or the deadline passes; false
// at the deadline.
bool readUntilEnd(pid_t pid, int fd, std::string& out, std::chrono::steady_clock::time_point deadline) {
  bool open = true;
  while (!hasEnded(pid)) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    auto slice = std::min(left, kEndCheck);
    if (!open) {  // the pipe has ended: only the program's end is waited for
      std::this_thread::sleep_for(slice);
      continue;
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(slice.count())) > 0) open = readReady(fd, out);
  }
  if (open) readReady(fd, out);  // what it wrote before its end
  return true;
}

}  // namespace

Result<ProgramOutput> runCapturing(const std::string& program, const std::vector<std::string>& args, Capture capture,
                                   std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(errnoError("pipe", "", errno));
  SpawnArgv argv(program, args);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  if (capture == Capture::outputAndErrors) {
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  // A process group of its own, so that whatever it starts ends with it.
  posix_spawnattr_t attrs;
  posix_spawnattr_init(&attrs);
  posix_spawnattr_setflags(&attrs, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attrs, 0);
  pid_t pid = -1;
  int err = posix_spawn(&pid, program.c_str(), &actions, &attrs, argv.pointers.data(), environ);
  posix_spawnattr_destroy(&attrs);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (err != 0) {
    ::close(fds[0]);
    return fail(errnoError("exec", program, err));
  }
  ProgramOutput run;
  run.killed = !readUntilEnd(pid, fds[0], run.output, deadline);
  ::close(fds[0]);
  ::kill(-pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

}  // namespace ombrix
