#include "store.h"

#include <random>
#include <regex>
#include <unordered_set>

#include "platform/clock.h"
#include "platform/fs.h"
#include "util/gzip.h"
#include "util/release.h"
#include "util/sha256.h"
#include "util/timefmt.h"

namespace devserver {

using ombrix::fail;

namespace {

const char* const kSchema = R"(
CREATE TABLE IF NOT EXISTS setup_codes(code TEXT PRIMARY KEY, created_at TEXT NOT NULL, used_at TEXT);
CREATE TABLE IF NOT EXISTS devices(
  id TEXT PRIMARY KEY, name TEXT NOT NULL UNIQUE, hostname TEXT NOT NULL, os TEXT NOT NULL,
  agent_version TEXT NOT NULL, token_sha256 TEXT NOT NULL UNIQUE, revoked INTEGER NOT NULL DEFAULT 0,
  poll_seconds INTEGER NOT NULL DEFAULT 60, created_at TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS jobs(
  id TEXT PRIMARY KEY, device_id TEXT NOT NULL REFERENCES devices(id), name TEXT NOT NULL,
  paths TEXT NOT NULL, excludes TEXT NOT NULL, schedule TEXT NOT NULL, enabled INTEGER NOT NULL,
  run_requested_at TEXT, last_success_at TEXT, seq INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS snapshots(
  id TEXT PRIMARY KEY, job_id TEXT NOT NULL, state TEXT NOT NULL, started_at TEXT NOT NULL, finished_at TEXT,
  file_count INTEGER NOT NULL DEFAULT 0, total_bytes INTEGER NOT NULL DEFAULT 0,
  error_count INTEGER NOT NULL DEFAULT 0, errors TEXT NOT NULL DEFAULT '[]', manifest TEXT NOT NULL DEFAULT '[]',
  uploaded_bytes INTEGER NOT NULL DEFAULT 0, failure TEXT, seq INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS uploads(seq INTEGER PRIMARY KEY, name TEXT NOT NULL,
  encoding TEXT NOT NULL, bytes INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS restores(
  id TEXT PRIMARY KEY, device_id TEXT NOT NULL, snapshot_id TEXT, paths TEXT NOT NULL, target_dir TEXT,
  overwrite INTEGER NOT NULL, state TEXT NOT NULL, report TEXT, seq INTEGER NOT NULL);
DROP TABLE IF EXISTS releases;
CREATE TABLE IF NOT EXISTS release_offers(asset TEXT PRIMARY KEY, version TEXT NOT NULL, file TEXT NOT NULL,
  sha256 TEXT NOT NULL, signature TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS faults(id INTEGER PRIMARY KEY AUTOINCREMENT, method TEXT NOT NULL,
  pattern TEXT NOT NULL, remaining INTEGER NOT NULL, status INTEGER NOT NULL, body TEXT NOT NULL,
  delay_ms INTEGER NOT NULL, cut_bytes INTEGER NOT NULL, agent_version TEXT NOT NULL DEFAULT '');
)";

std::string now() { return ombrix::formatRFC3339(ombrix::timeNow()); }

int64_t nextSeq() {
  ombrix::Time t = ombrix::timeNow();
  return t.unixNano();
}

Json parseStored(const std::string& text) {
  auto j = ombrix::parseJson(text);
  return j ? *j : Json();
}

Json orNull(const std::optional<std::string>& v) { return v ? Json(*v) : Json(); }

}  // namespace

ombrix::Error refuse(int status, const std::string& detail, Json extra) {
  extra["detail"] = detail;
  return ombrix::Error(detail, std::make_shared<Refusal>(status, std::move(extra)));
}

std::string randomHex(size_t bytes) {
  static std::mutex mu;
  static std::random_device rd;
  static const char kHex[] = "0123456789abcdef";
  std::lock_guard lock(mu);
  std::string out;
  for (size_t i = 0; i < bytes; ++i) {
    unsigned v = rd() & 0xFF;
    out += kHex[v >> 4];
    out += kHex[v & 0xF];
  }
  return out;
}

Result<std::unique_ptr<Store>> Store::open(const std::string& dataDir) {
  if (auto s = ombrix::makeDirs(dataDir + "/chunks", 0700); !s) return fail(s.error());
  auto db = Db::open(dataDir + "/devserver.sqlite");
  if (!db) return fail(db.error());
  (*db)->watch({"devices", "faults"});  // what every request reads
  if (auto s = (*db)->exec(kSchema); !s) return fail(s.error());
  if (auto s = ChunkStore::createIndex(**db); !s) return fail(s.error());
  return std::unique_ptr<Store>(new Store(std::move(*db), dataDir + "/chunks"));
}

// Machines.

Result<std::string> Store::createSetupCode() {
  static const char kLetters[] = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  std::string hex = randomHex(12), code;
  for (size_t i = 0; i < 12; ++i) {
    if (i && i % 4 == 0) code += '-';
    code += kLetters[std::stoi(hex.substr(2 * i, 2), nullptr, 16) % 32];
  }
  std::lock_guard lock(db_->lock());
  if (auto s = db_->query("INSERT INTO setup_codes(code, created_at) VALUES(?, ?)", {code, now()}); !s) {
    return fail(s.error());
  }
  return code;
}

Result<Json> Store::enroll(const std::string& code, const std::string& hostName, const std::string& os,
                           const std::string& agentVersion) {
  std::lock_guard lock(db_->lock());
  Json answer;
  auto s = transaction(*db_, Access::write, [&]() -> Status {
    bool known = false, used = false;
    if (auto q = db_->query("SELECT used_at FROM setup_codes WHERE code = ?", {code},
                            [&](const Row& r) { known = true, used = r.optText(0).has_value(); });
        !q) {
      return q;
    }
    if (!known) return fail(refuse(404, "unknown setup code; create a new one on the Backups page"));
    if (used) return fail(refuse(400, "this setup code was already used; create a new one on the Backups page"));

    std::string base = hostName.empty() ? "machine" : hostName, name = base;
    for (int n = 2;; ++n) {
      bool taken = false;
      if (auto q = db_->query("SELECT 1 FROM devices WHERE name = ?", {name}, [&](const Row&) { taken = true; }); !q) {
        return q;
      }
      if (!taken) break;
      name = base + " (" + std::to_string(n) + ")";
    }
    std::string id = "dev_" + randomHex(8), token = randomHex(32);
    if (auto q = db_->query("UPDATE setup_codes SET used_at = ? WHERE code = ?", {now(), code}); !q) return q;
    if (auto q = db_->query(
            "INSERT INTO devices(id, name, hostname, os, agent_version, token_sha256, created_at) VALUES(?,?,?,?,?,?,?)",
            {id, name, hostName, os, agentVersion, ombrix::shaHex(token), now()});
        !q) {
      return q;
    }
    answer = {{"device_id", id}, {"name", name}, {"token", token}};
    return {};
  });
  if (!s) return fail(s.error());
  return answer;
}

Status Store::forgetIfChanged() {
  std::lock_guard lock(db_->lock());
  auto version = db_->version();
  if (!version) return fail(version.error());
  if (*version == readAt_) return {};
  readAt_ = *version;
  deviceByToken_.clear();
  anyFaultRules_.reset();
  return {};
}

Result<Device> Store::deviceForToken(const std::string& token) {
  std::lock_guard lock(db_->lock());
  if (auto it = deviceByToken_.find(token); it != deviceByToken_.end()) return it->second;
  std::optional<Device> device;
  auto s = db_->query(
      "SELECT id, name, poll_seconds, os, agent_version FROM devices WHERE token_sha256 = ? AND revoked = 0",
      {ombrix::shaHex(token)},
      [&](const Row& r) { device = Device{r.text(0), r.text(1), r.integer(2), r.text(3), r.text(4)}; });
  if (!s) return fail(s.error());
  if (!device) return fail(refuse(401, "this machine is not connected (unknown or revoked token)"));
  deviceByToken_.emplace(token, *device);
  return *device;
}

Result<Json> Store::machines() {
  std::lock_guard lock(db_->lock());
  Json list = Json::array();
  auto s = db_->query("SELECT id, name, hostname, os, agent_version, revoked, poll_seconds FROM devices ORDER BY created_at",
                      {}, [&](const Row& r) {
                        list.push_back({{"id", r.text(0)}, {"name", r.text(1)}, {"hostname", r.text(2)},
                                        {"os", r.text(3)}, {"agent_version", r.text(4)},
                                        {"revoked", r.integer(5) != 0}, {"poll_seconds", r.integer(6)}});
                      });
  if (!s) return fail(s.error());
  return list;
}

Status Store::revoke(const std::string& deviceID) {
  std::lock_guard lock(db_->lock());
  if (auto s = db_->query("UPDATE devices SET revoked = 1 WHERE id = ?", {deviceID}); !s) return s;
  if (db_->changes() == 0) return fail("no machine " + deviceID);
  return {};
}

Status Store::setPollSeconds(const std::string& deviceID, int64_t seconds) {
  std::lock_guard lock(db_->lock());
  if (auto s = db_->query("UPDATE devices SET poll_seconds = ? WHERE id = ?", {seconds, deviceID}); !s) return s;
  if (db_->changes() == 0) return fail("no machine " + deviceID);
  return {};
}

// Jobs.

Result<std::string> Store::addJob(const std::string& deviceID, const Json& job) {
  std::lock_guard lock(db_->lock());
  bool known = false;
  if (auto s = db_->query("SELECT 1 FROM devices WHERE id = ?", {deviceID}, [&](const Row&) { known = true; }); !s) {
    return fail(s.error());
  }
  if (!known) return fail("no machine " + deviceID);
  std::string id = "job_" + randomHex(6);
  auto s = db_->query(
      "INSERT INTO jobs(id, device_id, name, paths, excludes, schedule, enabled, seq) VALUES(?,?,?,?,?,?,?,?)",
      {id, deviceID, job.value("name", "Backup"), job.value("paths", Json::array()).dump(),
       job.value("excludes", Json::array()).dump(), job.value("schedule", Json{{"type", "manual"}}).dump(),
       int64_t{job.value("enabled", true)}, nextSeq()});
  if (!s) return fail(s.error());
  return id;
}

Status Store::changeJob(const std::string& jobID, const Json& changes) {
  std::lock_guard lock(db_->lock());
  return transaction(*db_, Access::write, [&]() -> Status {
    for (auto it = changes.begin(); it != changes.end(); ++it) {
      const std::string& key = it.key();
      Value value;
      if (key == "name") value = it->get<std::string>();
      else if (key == "paths" || key == "excludes" || key == "schedule") value = it->dump();
      else if (key == "enabled") value = int64_t{it->get<bool>()};
      else return fail("unknown job setting " + key);
      if (auto s = db_->query("UPDATE jobs SET " + key + " = ? WHERE id = ?", {value, jobID}); !s) return s;
      if (db_->changes() == 0) return fail("no job " + jobID);
    }
    return {};
  });
}

Status Store::deleteJob(const std::string& jobID) {
  std::lock_guard lock(db_->lock());
  if (auto s = db_->query("DELETE FROM jobs WHERE id = ?", {jobID}); !s) return s;
  if (db_->changes() == 0) return fail("no job " + jobID);
  return {};
}

Status Store::requestRun(const std::string& jobID) {
  std::lock_guard lock(db_->lock());
  if (auto s = db_->query("UPDATE jobs SET run_requested_at = ? WHERE id = ?", {now(), jobID}); !s) return s;
  if (db_->changes() == 0) return fail("no job " + jobID);
  return {};
}

Result<Json> Store::jobRecord(const std::string& jobID) {
  Json job;
  auto s = db_->query(
      "SELECT id, name, paths, excludes, schedule, enabled, run_requested_at, last_success_at FROM jobs WHERE id = ?",
      {jobID}, [&](const Row& r) {
        job = {{"id", r.text(0)},
               {"name", r.text(1)},
               {"paths", parseStored(r.text(2))},
               {"excludes", parseStored(r.text(3))},
               {"schedule", parseStored(r.text(4))},
               {"enabled", r.integer(5) != 0},
               {"run_requested_at", orNull(r.optText(6))},
               {"last_success_at", orNull(r.optText(7))}};
      });
  if (!s) return fail(s.error());
  if (job.is_null()) return fail(refuse(404, "no job " + jobID));
  return job;
}

Result<Json> Store::agentConfig(const Device& device) {
  std::lock_guard lock(db_->lock());
  std::vector<std::string> jobIDs;
  if (auto s = db_->query("SELECT id FROM jobs WHERE device_id = ? ORDER BY seq", {device.id},
                          [&](const Row& r) { jobIDs.push_back(r.text(0)); });
      !s) {
    return fail(s.error());
  }
  Json jobs = Json::array();
  for (const std::string& id : jobIDs) {
    auto job = jobRecord(id);
    if (!job) return fail(job.error());
    jobs.push_back(*job);
  }
  Json restores = Json::array();
  auto s = db_->query(
      "SELECT id, snapshot_id, paths, target_dir, overwrite FROM restores WHERE device_id = ? AND state = 'offered' "
      "ORDER BY seq",
      {device.id}, [&](const Row& r) {
        restores.push_back({{"id", r.text(0)},
                            {"snapshot_id", orNull(r.optText(1))},
                            {"paths", parseStored(r.text(2))},
                            {"target_dir", orNull(r.optText(3))},
                            {"overwrite", r.integer(4) != 0}});
      });
  if (!s) return fail(s.error());
  // The release for the machine's system, offered only to an older agent.
  Json update;
  std::string asset = ombrix::releaseAssetName(device.os, "amd64");
  s = db_->query("SELECT version, sha256, signature FROM release_offers WHERE asset = ?", {asset}, [&](const Row& r) {
    if (!ombrix::newerVersion(r.text(0), device.agentVersion)) return;
    update = {{"version", r.text(0)},
              {"url", std::string(ombrix::kReleaseDownloadPrefix) + asset},
              {"sha256", r.text(1)},
              {"signature", r.text(2)}};
  });
  if (!s) return fail(s.error());
  return Json{{"device", {{"id", device.id}, {"name", device.name}}},
              {"poll_seconds", device.pollSeconds},
              {"chunk_max", kMaxChunkBytes},
              {"jobs", jobs},
              {"restores", restores},
              {"update", update}};
}

Result<Json> Store::allJobs(const Device& device) {
  std::lock_guard lock(db_->lock());
  Json jobs = Json::array();
  auto s = db_->query(
      "SELECT jobs.id, jobs.name, devices.id, devices.name, jobs.paths FROM jobs JOIN devices ON devices.id = "
      "jobs.device_id ORDER BY jobs.seq",
      {}, [&](const Row& r) {
        jobs.push_back({{"id", r.text(0)},
                        {"name", r.text(1)},
                        {"device_id", r.text(2)},
                        {"device", r.text(3)},
                        {"this_device", r.text(2) == device.id},
                        {"paths", parseStored(r.text(4))}});
      });
  if (!s) return fail(s.error());
  return Json{{"jobs", jobs}};
}

// Snapshots.

Result<Json> Store::snapshotRecord(const std::string& where, const std::vector<Value>& values) {
  Json list = Json::array();
  auto s = db_->query(
      "SELECT id, job_id, state, started_at, finished_at, file_count, total_bytes, error_count, errors, manifest, "
      "failure FROM snapshots " + where,
      values, [&](const Row& r) {
        Json snap = {{"id", r.text(0)},
                     {"job_id", r.text(1)},
                     {"state", r.text(2)},
                     {"started_at", r.text(3)},
                     {"finished_at", orNull(r.optText(4))},
                     {"file_count", r.integer(5)},
                     {"total_bytes", r.integer(6)},
                     {"error_count", r.integer(7)},
                     {"errors", parseStored(r.text(8))},
                     {"manifest", parseStored(r.text(9))}};
        if (auto failure = r.optText(10)) snap["failure"] = *failure;
        list.push_back(snap);
      });
  if (!s) return fail(s.error());
  return list;
}

Result<Json> Store::startSnapshot(const Device& device, const std::string& jobID) {
  std::lock_guard lock(db_->lock());
  std::string owner;
  if (auto s = db_->query("SELECT device_id FROM jobs WHERE id = ?", {jobID}, [&](const Row& r) { owner = r.text(0); });
      !s) {
    return fail(s.error());
  }
  if (owner.empty()) return fail(refuse(404, "no job " + jobID));
  if (owner != device.id) return fail(refuse(403, "this job belongs to another machine"));
  std::string id = "snap_" + randomHex(8);
  if (auto s = db_->query("INSERT INTO snapshots(id, job_id, state, started_at, seq) VALUES(?,?,'running',?,?)",
                          {id, jobID, now(), nextSeq()});
      !s) {
    return fail(s.error());
  }
  auto list = snapshotRecord("WHERE id = ?", {id});
  if (!list) return fail(list.error());
  return (*list)[0];
}

Result<Json> Store::readManifest(const Json& pieces, std::vector<std::string>* missing) {
  std::string text;
  for (const Json& piece : pieces) {
    std::string name = piece.is_string() ? piece.get<std::string>() : "";
    auto raw = chunks_.raw(name);
    if (!raw) {
      missing->push_back(name);
      continue;
    }
    text += *raw;
  }
  if (!missing->empty()) return Json();
  int64_t files = 0, bytes = 0;
  std::unordered_set<std::string> seen;
  std::vector<std::string> named;  // each chunk once, in the manifest's order
  size_t start = 0;
  bool first = true;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + start, end - start);
    start = end + 1;
    if (line.empty()) continue;
    auto entry = ombrix::parseJson(line);
    if (!entry || !entry->is_object()) return fail(refuse(400, "the manifest has a line that is not a JSON object"));
    if (first && entry->contains("v")) {
      first = false;
      continue;
    }
    first = false;
    if (entry->value("t", "") == "f") {
      ++files;
      bytes += entry->value("s", int64_t{0});
    }
    if (auto c = entry->find("c"); c != entry->end() && c->is_array()) {
      for (const Json& name : *c) {
        std::string n = name.is_string() ? name.get<std::string>() : "";
        if (seen.insert(n).second) named.push_back(std::move(n));
      }
    }
  }
  auto stored = chunks_.has(named);
  if (!stored) return fail(stored.error());
  for (size_t i = 0; i < named.size(); ++i) {
    if (!(*stored)[i]) missing->push_back(named[i]);
  }
  return Json{{"files", files}, {"bytes", bytes}};
}

Result<Json> Store::completeSnapshot(const Device& device, const std::string& snapshotID, const Json& body) {
  {
    std::lock_guard lock(db_->lock());
    std::string state;
    auto s = db_->query(
        "SELECT snapshots.state FROM snapshots JOIN jobs ON jobs.id = snapshots.job_id WHERE snapshots.id = ? AND "
        "jobs.device_id = ?",
        {snapshotID, device.id}, [&](const Row& r) { state = r.text(0); });
    if (!s) return fail(s.error());
    if (state.empty()) return fail(refuse(404, "no snapshot " + snapshotID));
    if (state != "running") return fail(refuse(409, "snapshot " + snapshotID + " is already " + state));
  }
  Json pieces = body.value("manifest", Json::array());
  if (!pieces.is_array() || pieces.empty()) return fail(refuse(400, "a snapshot needs its manifest pieces"));
  std::vector<std::string> missing;
  auto stats = readManifest(pieces, &missing);
  if (!stats) return fail(stats.error());
  if (!missing.empty()) {
    return fail(refuse(409, std::to_string(missing.size()) + " chunk(s) are not stored", {{"missing", missing}}));
  }
  int64_t errorCount = body.value("error_count", int64_t{0});
  std::lock_guard lock(db_->lock());
  auto s = transaction(*db_, Access::write, [&]() -> Status {
    std::string finished = now();
    if (auto q = db_->query(
            "UPDATE snapshots SET state = ?, finished_at = ?, file_count = ?, total_bytes = ?, error_count = ?, "
            "errors = ?, manifest = ?, uploaded_bytes = ? WHERE id = ? AND state = 'running'",
            {errorCount > 0 ? "partial" : "complete", finished, (*stats)["files"].get<int64_t>(),
             (*stats)["bytes"].get<int64_t>(), errorCount, body.value("errors", Json::array()).dump(), pieces.dump(),
             body.value("uploaded_bytes", int64_t{0}), snapshotID});
        !q) {
      return q;
    }
    if (db_->changes() == 0) return fail(refuse(409, "snapshot " + snapshotID + " was finished meanwhile"));
    return db_->query("UPDATE jobs SET last_success_at = ? WHERE id = (SELECT job_id FROM snapshots WHERE id = ?)",
                      {finished, snapshotID});
  });
  if (!s) return fail(s.error());
  auto list = snapshotRecord("WHERE id = ?", {snapshotID});
  if (!list) return fail(list.error());
  return (*list)[0];
}

Status Store::failSnapshot(const Device& device, const std::string& snapshotID, const std::string& error) {
  std::lock_guard lock(db_->lock());
  auto s = db_->query(
      "UPDATE snapshots SET state = 'failed', finished_at = ?, failure = ? WHERE id = ? AND state = 'running' AND "
      "job_id IN (SELECT id FROM jobs WHERE device_id = ?)",
      {now(), error, snapshotID, device.id});
  if (!s) return s;
  if (db_->changes() == 0) return fail(refuse(404, "no running snapshot " + snapshotID));
  return {};
}

Result<Json> Store::finishedSnapshots(const std::string& jobID) {
  std::lock_guard lock(db_->lock());
  auto list = snapshotRecord("WHERE job_id = ? AND state IN ('complete', 'partial') ORDER BY seq DESC", {jobID});
  if (!list) return list;
  return Json{{"snapshots", *list}};
}

Result<std::string> Store::latestSnapshotOf(const std::string& deviceID) {
  std::lock_guard lock(db_->lock());
  auto list = snapshotRecord(
      "WHERE job_id IN (SELECT id FROM jobs WHERE device_id = ?) AND state IN ('complete', 'partial') "
      "ORDER BY seq DESC LIMIT 1",
      {deviceID});
  if (!list) return fail(list.error());
  if (list->empty()) return fail("machine " + deviceID + " has no finished snapshot");
  return (*list)[0]["id"].get<std::string>();
}

Result<Json> Store::allSnapshots(const std::string& jobID) {
  std::lock_guard lock(db_->lock());
  if (jobID.empty()) return snapshotRecord("ORDER BY seq DESC", {});
  return snapshotRecord("WHERE job_id = ? ORDER BY seq DESC", {jobID});
}

Result<Json> Store::snapshot(const std::string& snapshotID) {
  std::lock_guard lock(db_->lock());
  auto list = snapshotRecord("WHERE id = ?", {snapshotID});
  if (!list) return list;
  if (list->empty()) return fail(refuse(404, "no snapshot " + snapshotID));
  return (*list)[0];
}

Result<std::string> Store::importSnapshot(const std::string& jobID, const std::vector<std::string>& pieces) {
  Json names = Json::array();
  for (const std::string& piece : pieces) {
    std::string name = ombrix::shaHex(piece);
    if (auto s = chunks_.put(name, piece, "raw"); !s) return fail(s.error());
    names.push_back(name);
  }
  std::lock_guard lock(db_->lock());
  std::string id = "snap_" + randomHex(8);
  auto s = db_->query(
      "INSERT INTO snapshots(id, job_id, state, started_at, finished_at, manifest, seq) VALUES(?,?,'complete',?,?,?,?)",
      {id, jobID, now(), now(), names.dump(), nextSeq()});
  if (!s) return fail(s.error());
  return id;
}

Result<std::string> Store::manifestText(const std::string& snapshotID) {
  auto snap = snapshot(snapshotID);
  if (!snap) return fail(snap.error());
  std::string text;
  for (const Json& piece : (*snap)["manifest"]) {
    auto raw = chunks_.raw(piece.get<std::string>());
    if (!raw) return fail(raw.error());
    text += *raw;
  }
  return text;
}

Status Store::takeUpload(const std::string& name, const std::string& body, const std::string& encoding) {
  return chunks_.put(name, body, encoding, [&] {
    return db_->query("INSERT INTO uploads(name, encoding, bytes) VALUES(?,?,?)",
                      {name, encoding, static_cast<int64_t>(body.size())});
  });
}

Result<Json> Store::uploads() {
  std::lock_guard lock(db_->lock());
  Json list = Json::array();
  auto s = db_->query("SELECT name, encoding, bytes FROM uploads ORDER BY seq", {}, [&](const Row& r) {
    list.push_back({{"name", r.text(0)}, {"encoding", r.text(1)}, {"bytes", r.integer(2)}});
  });
  if (!s) return fail(s.error());
  return list;
}

Status Store::clearUploads() {
  std::lock_guard lock(db_->lock());
  return db_->exec("DELETE FROM uploads");
}

// Web restores.

Result<std::string> Store::requestRestore(const std::string& deviceID, const Json& request) {
  std::lock_guard lock(db_->lock());
  bool known = false;
  if (auto s = db_->query("SELECT 1 FROM devices WHERE id = ?", {deviceID}, [&](const Row&) { known = true; }); !s) {
    return fail(s.error());
  }
  if (!known) return fail("no machine " + deviceID);
  std::string id = "rst_" + randomHex(6);
  Value snapshot = nullptr, target = nullptr;
  if (request.contains("snapshot_id") && request["snapshot_id"].is_string()) snapshot = request["snapshot_id"].get<std::string>();
  if (request.contains("target_dir") && request["target_dir"].is_string()) target = request["target_dir"].get<std::string>();
  auto s = db_->query(
      "INSERT INTO restores(id, device_id, snapshot_id, paths, target_dir, overwrite, state, seq) "
      "VALUES(?,?,?,?,?,?,'offered',?)",
      {id, deviceID, snapshot, request.value("paths", Json::array()).dump(), target,
       int64_t{request.value("overwrite", false)}, nextSeq()});
  if (!s) return fail(s.error());
  return id;
}

Status Store::cancelRestore(const std::string& restoreID) {
  std::lock_guard lock(db_->lock());
  if (auto s = db_->query("UPDATE restores SET state = 'cancelled' WHERE id = ? AND state = 'offered'", {restoreID}); !s) {
    return s;
  }
  if (db_->changes() == 0) return fail("no offered restore " + restoreID);
  return {};
}

Result<Json> Store::claimRestore(const Device& device, const std::string& restoreID) {
  std::lock_guard lock(db_->lock());
  Json answer;
  auto s = transaction(*db_, Access::write, [&]() -> Status {
    std::string state;
    Json record;
    auto q = db_->query(
        "SELECT state, id, snapshot_id, paths, target_dir, overwrite FROM restores WHERE id = ? AND device_id = ?",
        {restoreID, device.id}, [&](const Row& r) {
          state = r.text(0);
          record = {{"id", r.text(1)},
                    {"snapshot_id", orNull(r.optText(2))},
                    {"paths", parseStored(r.text(3))},
                    {"target_dir", orNull(r.optText(4))},
                    {"overwrite", r.integer(5) != 0}};
        });
    if (!q) return q;
    if (state.empty()) return fail(refuse(404, "no restore " + restoreID));
    if (state == "cancelled") return fail(refuse(410, "this restore was cancelled"));
    if (state != "offered") return fail(refuse(409, "this restore was already started"));
    answer = record;
    return db_->query("UPDATE restores SET state = 'claimed' WHERE id = ?", {restoreID});
  });
  if (!s) return fail(s.error());
  return answer;
}

Status Store::finishRestore(const Device& device, const std::string& restoreID, const Json& report) {
  std::lock_guard lock(db_->lock());
  auto s = db_->query(
      "UPDATE restores SET state = 'finished', report = ? WHERE id = ? AND device_id = ? AND state = 'claimed'",
      {report.dump(), restoreID, device.id});
  if (!s) return s;
  if (db_->changes() == 0) return fail(refuse(409, "restore " + restoreID + " is not running"));
  return {};
}

Result<Json> Store::restores() {
  std::lock_guard lock(db_->lock());
  Json list = Json::array();
  auto s = db_->query("SELECT id, device_id, snapshot_id, paths, target_dir, overwrite, state, report FROM restores "
                      "ORDER BY seq",
                      {}, [&](const Row& r) {
                        list.push_back({{"id", r.text(0)},
                                        {"device_id", r.text(1)},
                                        {"snapshot_id", orNull(r.optText(2))},
                                        {"paths", parseStored(r.text(3))},
                                        {"target_dir", orNull(r.optText(4))},
                                        {"overwrite", r.integer(5) != 0},
                                        {"state", r.text(6)},
                                        {"report", r.optText(7) ? parseStored(*r.optText(7)) : Json()}});
                      });
  if (!s) return fail(s.error());
  return list;
}

// The release offer.

Status Store::publishRelease(const Release& r) {
  std::lock_guard lock(db_->lock());
  return db_->query("INSERT OR REPLACE INTO release_offers(asset, version, file, sha256, signature) VALUES(?,?,?,?,?)",
                    {r.asset, r.version, r.file, r.sha256, r.signature});
}

Status Store::withdrawRelease() {
  std::lock_guard lock(db_->lock());
  return db_->exec("DELETE FROM release_offers");
}

Result<std::optional<Release>> Store::release(const std::string& asset) {
  std::lock_guard lock(db_->lock());
  std::optional<Release> release;
  auto s = db_->query("SELECT asset, version, file, sha256, signature FROM release_offers WHERE asset = ?", {asset},
                      [&](const Row& r) { release = Release{r.text(0), r.text(1), r.text(2), r.text(3), r.text(4)}; });
  if (!s) return fail(s.error());
  return release;
}

Status Store::noteAgentVersion(const Device& device, const std::string& version) {
  if (version.empty() || version == device.agentVersion) return {};
  std::lock_guard lock(db_->lock());
  return db_->query("UPDATE devices SET agent_version = ? WHERE id = ?", {version, device.id});
}

// Fault rules.

Result<int64_t> Store::addFault(const Fault& f) {
  try {
    std::regex check(f.pattern);
  } catch (const std::regex_error& e) {
    return fail("bad path pattern " + f.pattern + ": " + e.what());
  }
  std::lock_guard lock(db_->lock());
  auto s = db_->query(
      "INSERT INTO faults(method, pattern, remaining, status, body, delay_ms, cut_bytes, agent_version) "
      "VALUES(?,?,?,?,?,?,?,?)",
      {f.method, f.pattern, f.remaining, int64_t{f.status}, f.body, f.delayMs, f.cutBytes, f.agentVersion});
  if (!s) return fail(s.error());
  int64_t id = 0;
  (void)db_->query("SELECT last_insert_rowid()", {}, [&](const Row& r) { id = r.integer(0); });
  return id;
}

Status Store::clearFaults() {
  std::lock_guard lock(db_->lock());
  return db_->exec("DELETE FROM faults");
}

Result<std::optional<Fault>> Store::takeFault(const std::string& method, const std::string& path,
                                              const std::string& agentVersion) {
  std::lock_guard lock(db_->lock());
  if (anyFaultRules_ == false) return std::optional<Fault>();
  std::vector<Fault> rules;
  auto s = db_->query(
      "SELECT id, method, pattern, remaining, status, body, delay_ms, cut_bytes, agent_version FROM faults "
      "WHERE remaining > 0 ORDER BY id",
      {}, [&](const Row& r) {
        rules.push_back(Fault{r.integer(0), r.text(1), r.text(2), r.integer(3), static_cast<int>(r.integer(4)),
                              r.text(5), r.integer(6), r.integer(7), r.text(8)});
      });
  if (!s) return fail(s.error());
  anyFaultRules_ = !rules.empty();
  for (const Fault& f : rules) {
    if (f.method != "*" && f.method != method) continue;
    if (!f.agentVersion.empty() && f.agentVersion != agentVersion) continue;
    try {
      if (!std::regex_match(path, std::regex(f.pattern))) continue;
    } catch (const std::regex_error&) {
      continue;
    }
    if (auto q = db_->query("UPDATE faults SET remaining = remaining - 1 WHERE id = ?", {f.id}); !q) return fail(q.error());
    return std::optional<Fault>(f);
  }
  return std::optional<Fault>();
}

}  // namespace devserver
