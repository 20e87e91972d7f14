#include "config.h"

#include "platform/env.h"
#include "platform/fs.h"

namespace ombrix {

void Config::readFrom(JsonFields& f, Config& c) {
  f.get("server", c.Server);
  f.get("device_id", c.DeviceID);
  f.get("name", c.Name);
  f.get("token", c.Token);
  f.get("no_web_restore", c.NoWebRestore);
}

bool homeFromEnvironment() {
  auto v = getEnv(kHomeVariable);
  return v && !v->empty();
}

std::string homeDir() {
  std::string home = homeFromEnvironment() ? *getEnv(kHomeVariable) : defaultHomeDir();
  // One form of the folder for every use, so that the walk recognises it.
  auto absolute = absolutePath(home);
  return absolute ? *absolute : home;
}

std::string configPath() { return joinPath(homeDir(), "config.json"); }

Result<Config> loadConfig() {
  std::string path = configPath();
  auto data = readFile(path);
  if (!data) {
    if (isSysKind(data.error(), SysError::Kind::notFound)) {
      return fail(
          "this machine is not set up yet: run `ombrix-backup enroll --code <code>` with the setup code from the "
          "Backups page");
    }
    if (isSysKind(data.error(), SysError::Kind::accessDenied)) {
      return fail("cannot read " + path + ": run this command as administrator (sudo on Linux and macOS)");
    }
    return fail(data.error());
  }
  Config config;
  if (auto s = decodeRecord(*data, config); !s) return failWrap(path + " is damaged", s.error());
  if (config.Server.empty() || config.Token.empty()) {
    return fail(path + " is incomplete; set this machine up again");
  }
  return config;
}

std::string encodeConfig(const Config& c) {
  OrderedJson j;
  j["server"] = c.Server;
  j["device_id"] = c.DeviceID;
  j["name"] = c.Name;
  j["token"] = c.Token;
  if (c.NoWebRestore) j["no_web_restore"] = true;
  return writeJson(j, {.indent = 2});
}

namespace {

std::string knownJobsPath() { return joinPath(homeDir(), "known-jobs.json"); }

}  // namespace

Status saveConfig(const Config& config) {
  std::string home = homeDir();
  if (auto s = makeDirs(home, 0700); !s) {
    return failWrap("cannot create " + home + " (run as administrator / with sudo)", s.error());
  }
  auto previous = loadConfig();
  if (auto s = writeFileAtomic(configPath(), encodeConfig(config), 0600); !s) return s;
  // The jobs last heard of are those of the machine as it was set up: set
  // up again with another server or as another machine, it knows none yet.
  if (!previous || previous->Server != config.Server || previous->DeviceID != config.DeviceID) {
    (void)removeFile(knownJobsPath());
  }
  return {};
}

// Best effort: the file only helps `status` while the server is away. It
// is written when the jobs change, not at every poll.
void saveKnownJobs(const AgentConfig& config) {
  if (config.JobsText.empty()) return;
  std::string text = "{\"jobs\": " + config.JobsText + "}\n";
  if (readFile(knownJobsPath()).value_or("") != text) (void)writeFileAtomic(knownJobsPath(), text, 0600);
}

std::optional<KnownJobs> loadKnownJobs() {
  auto text = readFile(knownJobsPath());
  if (!text) return std::nullopt;
  KnownJobs known;
  if (!decodeRecord(*text, known)) return std::nullopt;
  return known;
}

}  // namespace ombrix
