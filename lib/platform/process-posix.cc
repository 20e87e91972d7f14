// Processes and access rights on POSIX systems.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "platform/process.h"
#include "platform/sys_error.h"

extern char** environ;

namespace ombrix {

Result<std::string> currentExe() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  if (n < 0 || n == static_cast<ssize_t>(sizeof buf)) return fail(errnoError("readlink", "/proc/self/exe", errno));
  return std::string(buf, static_cast<size_t>(n));
}

Result<long> startDetached(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {program};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  for (std::string& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attrs;
  posix_spawnattr_init(&attrs);
  posix_spawnattr_setflags(&attrs, POSIX_SPAWN_SETSID);
  pid_t pid = -1;
  int err = posix_spawn(&pid, program.c_str(), &actions, &attrs, cargv.data(), environ);
  posix_spawnattr_destroy(&attrs);
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) return fail(errnoError("exec", program, err));
  return static_cast<long>(pid);
}

bool processIsElevated() { return ::geteuid() == 0; }

const char* elevationHint() { return "run this command with sudo and try again"; }

Status restrictToAdministrators(const std::string& folder) {
  if (::chown(folder.c_str(), 0, 0) != 0) return fail(errnoError("chown", folder, errno));
  if (::chmod(folder.c_str(), 0700) != 0) return fail(errnoError("chmod", folder, errno));
  return {};
}

}  // namespace ombrix
