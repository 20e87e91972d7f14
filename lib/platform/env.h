// The process's environment: variables, host name, process id, current
// folder, and the words naming this platform in texts sent to the server.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace ombrix {

#if defined(_WIN32)
inline constexpr const char* kOSName = "windows";
#else
inline constexpr const char* kOSName = "linux";
#endif
#if defined(__x86_64__) || defined(_M_X64)
inline constexpr const char* kArchName = "amd64";
#elif defined(__aarch64__)
inline constexpr const char* kArchName = "arm64";
#else
inline constexpr const char* kArchName = "unknown";
#endif

// The variable that chooses the agent's home folder.
inline constexpr const char* kHomeVariable = "OMBRIX_BACKUP_HOME";

// The variable's value, or none when it is not set.
std::optional<std::string> getEnv(const std::string& name);
// Sets (or, with none, removes) a variable of this process.
void setEnv(const std::string& name, const std::optional<std::string>& value);
// The machine's host name; empty when it cannot be found.
std::string hostName();
long processId();
// Whether a process with this id runs and started no later than
// `notAfterSec` (Unix seconds), so that a reused id does not count; true as
// well when the system will not tell.
bool processRunningSince(long pid, int64_t notAfterSec);
// A word (no blanks) that tells this run of the process apart from every
// other process that had or will have its id, and that no step of the
// clock changes: the boot's id and the starting tick on Linux, the creation
// time as the system recorded it on Windows. None when the process does not
// run or the system will not tell.
std::optional<std::string> processStartMark(long pid);

// The folder that holds the program's files when OMBRIX_BACKUP_HOME is not
// set: "Ombrix Backup" in the common application data folder on Windows
// (the known folder ProgramData, which services and commands see alike),
// /var/lib/ombrix-backup elsewhere.
std::string defaultHomeDir();

}  // namespace ombrix
