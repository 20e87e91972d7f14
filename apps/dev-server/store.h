// The development server's account: machines, jobs, snapshots, restores,
// the release offer and fault rules in SQLite, chunks in a ChunkStore. One
// Store serves the HTTP server and the admin command alike; every change is
// one transaction, so a killed process loses nothing that was answered.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "chunk_store.h"
#include "db.h"
#include "util/json.h"

namespace devserver {

using ombrix::Json;

// An answer other than success: the HTTP status and the JSON body.
class Refusal : public ombrix::ErrorDetail {
 public:
  Refusal(int status, Json body) : status(status), body(std::move(body)) {}
  int status;
  Json body;
};
ombrix::Error refuse(int status, const std::string& detail, Json extra = Json::object());

struct Device {
  std::string id, name;
  int64_t pollSeconds = 0;
  std::string os, agentVersion;  // as enrolled; the version as last reported
};

// A rule that makes the server misbehave for matching requests.
struct Fault {
  int64_t id = 0;
  std::string method;   // "*" for any
  std::string pattern;  // regular expression over the whole path
  int64_t remaining = 1;
  int status = 0;       // 0: answer normally (after the delay, or cut short)
  std::string body;
  int64_t delayMs = 0;
  int64_t cutBytes = -1;  // >= 0: a chunk download stops after this many bytes
  std::string agentVersion;  // not empty: only requests from agents of this version
};

// A release offered to the machines of one system (its asset name).
struct Release {
  std::string asset, version, file, sha256, signature;
};

class Store {
 public:
  static Result<std::unique_ptr<Store>> open(const std::string& dataDir);

  ChunkStore& chunks() { return chunks_; }

  // Machines and setup codes.
  Result<std::string> createSetupCode();
  Result<Json> enroll(const std::string& code, const std::string& hostName, const std::string& os,
                      const std::string& agentVersion);
  // Drops what every request reads (the machine of a token, whether there
  // are fault rules) once the database may have changed, so that a machine
  // revoked or a fault rule added by the admin command counts from the next
  // request on. Called once at the start of each request: the lookups
  // below rely on it.
  Status forgetIfChanged();
  Result<Device> deviceForToken(const std::string& token);
  Result<Json> machines();
  Status revoke(const std::string& deviceID);
  Status setPollSeconds(const std::string& deviceID, int64_t seconds);

  // Jobs.
  Result<std::string> addJob(const std::string& deviceID, const Json& job);
  Status changeJob(const std::string& jobID, const Json& changes);
  Status deleteJob(const std::string& jobID);
  Status requestRun(const std::string& jobID);
  Result<Json> agentConfig(const Device& device);
  Result<Json> allJobs(const Device& device);

  // Snapshots.
  Result<Json> startSnapshot(const Device& device, const std::string& jobID);
  Result<Json> completeSnapshot(const Device& device, const std::string& snapshotID, const Json& body);
  Status failSnapshot(const Device& device, const std::string& snapshotID, const std::string& error);
  Result<Json> finishedSnapshots(const std::string& jobID);
  Result<Json> snapshot(const std::string& snapshotID);
  Result<Json> allSnapshots(const std::string& jobID);  // every state, for the admin
  // The id of the newest finished snapshot of any of the machine's jobs.
  Result<std::string> latestSnapshotOf(const std::string& deviceID);
  // Stores hand-made manifest pieces as raw chunks and records a finished
  // snapshot of them without any check, for restore fixtures.
  Result<std::string> importSnapshot(const std::string& jobID, const std::vector<std::string>& pieces);
  // The manifest text of a snapshot, its pieces joined.
  Result<std::string> manifestText(const std::string& snapshotID);

  // Stores an uploaded chunk (checked against its name) and records the
  // upload, for tests and demos, in the same transaction.
  Status takeUpload(const std::string& name, const std::string& body, const std::string& encoding);
  Result<Json> uploads();
  Status clearUploads();

  // Web restores.
  Result<std::string> requestRestore(const std::string& deviceID, const Json& request);
  Status cancelRestore(const std::string& restoreID);
  Result<Json> claimRestore(const Device& device, const std::string& restoreID);
  Status finishRestore(const Device& device, const std::string& restoreID, const Json& report);
  Result<Json> restores();

  // The release offers, one per asset; a machine is offered its system's
  // release when its agent is older.
  Status publishRelease(const Release& release);
  Status withdrawRelease();
  Result<std::optional<Release>> release(const std::string& asset);
  // Records the version an agent reported in its request.
  Status noteAgentVersion(const Device& device, const std::string& version);

  // Fault rules.
  Result<int64_t> addFault(const Fault& fault);
  Status clearFaults();
  // The first rule matching the request, with its count taken down by one.
  Result<std::optional<Fault>> takeFault(const std::string& method, const std::string& path,
                                         const std::string& agentVersion);

 private:
  Store(std::unique_ptr<Db> db, std::string chunkDir) : db_(std::move(db)), chunks_(std::move(chunkDir), *db_) {}
  Result<Json> jobRecord(const std::string& jobID);
  Result<Json> snapshotRecord(const std::string& where, const std::vector<Value>& values);
  Result<Json> readManifest(const Json& pieces, std::vector<std::string>* missing);

  std::unique_ptr<Db> db_;
  ChunkStore chunks_;
  Db::Version readAt_;
  std::unordered_map<std::string, Device> deviceByToken_;  // connected machines by their token
  std::optional<bool> anyFaultRules_;                      // with a count left
};

std::string randomHex(size_t bytes);

}  // namespace devserver
