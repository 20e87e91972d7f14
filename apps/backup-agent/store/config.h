// The home folder, the machine's enrollment record (config.json), which
// is replaced whole like every small file (platform/fs.h's
// writeFileAtomic), and the jobs the server last sent (known-jobs.json).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "api.h"
#include "util/error.h"
#include "util/json.h"

namespace ombrix {

struct Config {
  std::string Server;
  std::string DeviceID;
  std::string Name;
  std::string Token;
  bool NoWebRestore = false;

  static void readFrom(JsonFields& f, Config& c);
};

// OMBRIX_BACKUP_HOME when set and not empty, otherwise the platform default.
std::string homeDir();
// Whether OMBRIX_BACKUP_HOME chooses the home folder (which also turns off
// the administrator check and the folder protection).
bool homeFromEnvironment();
std::string configPath();

Result<Config> loadConfig();
Status saveConfig(const Config& config);
// The exact bytes of config.json for a record.
std::string encodeConfig(const Config& config);

// The jobs of the server's last answer, kept in the home folder
// (known-jobs.json) so that `status` can tell what it knows while the
// server cannot be reached.
struct KnownJobs {
  std::vector<Job> jobs;
  static void readFrom(JsonFields& f, KnownJobs& k) { f.getRecords("jobs", k.jobs); }
};
void saveKnownJobs(const AgentConfig& config);
// Absent when never saved or unreadable.
std::optional<KnownJobs> loadKnownJobs();

}  // namespace ombrix
