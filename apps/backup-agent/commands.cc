#include "commands.h"

#include <cstdio>
#include <iostream>

#include "access.h"
#include "backup.h"
#include "flags.h"
#include "platform/env.h"
#include "util/text.h"

namespace ombrix {

void printOut(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void printErr(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

Result<ConfiguredClient> clientFromConfig() {
  auto config = loadConfig();
  if (!config) return fail(config.error());
  return ConfiguredClient{Client(config->Server, config->Token), *config};
}

Result<Job> pickJob(const std::vector<Job>& jobs, const std::string& wanted) {
  if (!wanted.empty()) {
    for (const Job& job : jobs) {
      if (job.ID == wanted || equalFold(job.Name, wanted)) return job;
    }
    return fail("no job " + quote(wanted) + " on this machine");
  }
  if (jobs.size() == 1) return jobs[0];
  if (jobs.empty()) return fail("no backup jobs for this machine yet: add one on the Backups page");
  std::vector<std::string> names;
  for (const Job& job : jobs) names.push_back(quote(job.Name));
  return fail("choose a job with --job (" + join(names, ", ") + ")");
}

Status cmdEnroll(const Args& args) {
  std::string code, server;
  bool force = false;
  FlagSet flags("enroll");
  flags.stringFlag("code", &code, "", "setup code from the Backups page");
  flags.stringFlag("server", &server, OMBRIX_DEFAULT_SERVER, "Ombrix address");
  flags.boolFlag("force", &force, false, "replace an existing setup of this machine");
  if (auto s = flags.parse(args, std::cerr); !s) return s;

  if (code.empty()) return fail("give the setup code: ombrix-backup enroll --code XXXX-XXXX-XXXX");
  if (auto s = needAdmin(); !s) return s;
  if (auto existing = loadConfig(); existing && !force) {
    return fail("this machine is already connected as " + quote(existing->Name) + "; add --force to replace that");
  }
  server = trimRight(server, '/');
  Client client(server, "");
  auto result = client.enroll(code, hostName(), kOSName);
  if (!result) return fail(result.error());
  Config config{server, result->DeviceID, result->Name, result->Token, false};
  if (auto s = saveConfig(config); !s) return s;
  if (auto s = secureHome(); !s) {
    printErr("warning: could not restrict access to " + homeDir() + ": " + s.error().message() + "\n");
  }
  printOut("This machine is now connected to Ombrix as " + quote(result->Name) + ".\n");
  printOut("Next: `ombrix-backup install` to run backups in the background, then choose what to back\n");
  printOut("up and when on the Backups page.\n");
  return {};
}

Status cmdBackupNow(const Args& args) {
  std::string wanted;
  FlagSet flags("backup-now");
  flags.stringFlag("job", &wanted, "", "job name or id");
  if (auto s = flags.parse(args, std::cerr); !s) return s;

  auto configured = clientFromConfig();
  if (!configured) return fail(configured.error());
  const Client& client = configured->client;
  auto agentConfig = client.config();
  if (!agentConfig) return fail(agentConfig.error());
  auto job = pickJob(agentConfig->Jobs, wanted);
  if (!job) return fail(job.error());
  auto snap = runJob(client, *job);
  if (!snap) return fail(snap.error());
  printOut("Done: " + snap->State + ", " + std::to_string(snap->FileCount) + " files, " + humanBytes(snap->TotalBytes) +
           ".\n");
  for (const std::string& problem : snap->Errors) printOut("  problem: " + problem + "\n");
  return {};
}

}  // namespace ombrix
