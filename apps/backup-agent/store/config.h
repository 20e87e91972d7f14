// The home folder and the machine's enrollment record (config.json), which
// is replaced whole like every small file (platform/fs.h's
// writeFileAtomic).
#pragma once

#include <string>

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

}  // namespace ombrix
