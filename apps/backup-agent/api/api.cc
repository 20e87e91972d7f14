#include "api.h"

#include <thread>

#include "platform/env.h"
#include "util/text.h"
#include "version.h"

namespace ombrix {

std::string APIError::text() const { return "server said " + std::to_string(Status) + ": " + Message; }

std::string statusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
  }
  return "";
}

Error apiError(int status, std::string_view body) {
  auto e = std::make_shared<APIError>();
  e->Status = status;
  if (auto parsed = parseJson(body); parsed && parsed->is_object()) {
    JsonFields fields(*parsed);
    std::vector<std::string> missing;
    fields.get("missing", missing);
    if (!fields.error()) {
      e->Missing = std::move(missing);
      if (const Json* detail = fields.find("detail")) {
        e->Message = detail->is_string() ? detail->get<std::string>() : writeJson(*detail);
      }
    }
  }
  if (e->Message.empty()) e->Message = statusText(status);
  std::string text = e->text();
  return Error(std::move(text), std::move(e));
}

Client::Client(std::string server, std::string token, std::shared_ptr<HttpTransport> http)
    : base_(trimRight(server, '/')),
      token_(std::move(token)),
      http_(std::move(http)) {}

Client Client::withStop(const StopSignal* stop) const {
  Client stopped = *this;
  stopped.stop_ = stop;
  return stopped;
}

Client Client::forLastReport() const {
  Client reporter = *this;
  if (stopRequested()) {
    reporter.stop_ = nullptr;
    reporter.attempts = 1;
    reporter.exchangeTimeout = kStoppedReportTimeout;
  }
  return reporter;
}

bool Client::pause(std::chrono::seconds d) const {
  if (wait) {
    wait(d);
    return stopRequested();
  }
  if (stop_) return stop_->waitFor(d);
  std::this_thread::sleep_for(d);
  return false;
}

std::string userAgent() { return std::string("ombrix-backup/") + kVersion + " (" + kOSName + "/" + kArchName + ")"; }

Result<HttpResponse> Client::doRequest(const std::string& method, const std::string& path,
                                       std::optional<std::string_view> body, const std::string& contentType) const {
  HttpRequest req;
  req.method = method;
  req.url = base_ + path;
  req.body = body;
  req.maxBody = kMaxAnswerBytes;
  req.timeout = exchangeTimeout;
  req.stop = stop_;
  req.headers.push_back({"User-Agent", userAgent()});
  req.headers.push_back({"X-Agent-Version", kVersion});
  if (!token_.empty()) req.headers.push_back({"Authorization", "Bearer " + token_});
  if (!contentType.empty()) req.headers.push_back({"Content-Type", contentType});

  std::optional<Error> last;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    if (attempt > 0) {
      // A failure that the stop caused is no failure to try again.
      if (stopRequested()) return fail(stoppedError());
      std::chrono::seconds wait(1 << attempt);
      if (onRetry) onRetry(*last, wait, attempt + 1, attempts);
      if (pause(wait)) return fail(stoppedError());
    }
    if (stopRequested()) return fail(stoppedError());
    auto answer = http_->exchange(req);
    if (!answer) {
      if (answer.error().find<InvalidRequest>()) return answer;
      last = answer.error();
      continue;
    }
    int status = answer->status;
    if (status == 429 || status >= 500) {
      last = apiError(status, answer->body);
      continue;
    }
    if (status >= 300) return fail(apiError(status, answer->body));
    return answer;
  }
  return fail(*last);
}

// Records as the server sends them.

void Device::readFrom(JsonFields& f, Device& d) {
  f.get("id", d.ID);
  f.get("name", d.Name);
}

void Schedule::readFrom(JsonFields& f, Schedule& s) {
  f.get("type", s.Type);
  f.get("minutes", s.Minutes);
  f.get("time", s.Time);
  f.get("days", s.Days);
}

void Job::readFrom(JsonFields& f, Job& j) {
  f.get("id", j.ID);
  f.get("name", j.Name);
  f.get("paths", j.Paths);
  f.get("excludes", j.Excludes);
  f.getRecord("schedule", j.Schedule);
  f.get("enabled", j.Enabled);
  f.get("run_requested_at", j.RunRequestedAt);
  f.get("last_success_at", j.LastSuccessAt);
}

void Snapshot::readFrom(JsonFields& f, Snapshot& s) {
  f.get("id", s.ID);
  f.get("job_id", s.JobID);
  f.get("state", s.State);
  f.get("started_at", s.StartedAt);
  f.get("finished_at", s.FinishedAt);
  f.get("file_count", s.FileCount);
  f.get("total_bytes", s.TotalBytes);
  f.get("error_count", s.ErrorCount);
  f.get("errors", s.Errors);
  f.get("manifest", s.Manifest);
}

void JobListing::readFrom(JsonFields& f, JobListing& j) {
  f.get("id", j.ID);
  f.get("name", j.Name);
  f.get("device_id", j.DeviceID);
  f.get("device", j.Device);
  f.get("this_device", j.ThisDevice);
  f.get("paths", j.Paths);
}

void WebRestore::readFrom(JsonFields& f, WebRestore& w) {
  f.get("id", w.ID);
  f.get("snapshot_id", w.SnapshotID);
  f.get("paths", w.Paths);
  if (f.find("target_dir")) f.get("target_dir", w.TargetDir.emplace());
  f.get("overwrite", w.Overwrite);
}

void AgentUpdate::readFrom(JsonFields& f, AgentUpdate& u) {
  f.get("version", u.Version);
  f.get("url", u.URL);
  f.get("sha256", u.SHA256);
  f.get("signature", u.Signature);
}

void AgentConfig::readFrom(JsonFields& f, AgentConfig& c) {
  f.getRecord("device", c.Device);
  f.get("poll_seconds", c.PollSeconds);
  f.get("chunk_max", c.ChunkMax);
  f.getRecords("jobs", c.Jobs);
  if (const Json* jobs = f.find("jobs")) c.JobsText = jobs->dump();
  f.getRecords("restores", c.Restores);
  f.getRecord("update", c.Update);
}

void EnrollResult::readFrom(JsonFields& f, EnrollResult& e) {
  f.get("device_id", e.DeviceID);
  f.get("name", e.Name);
  f.get("token", e.Token);
}

OrderedJson RestoreReport::toJson() const {
  OrderedJson j;
  j["ok"] = OK;
  j["files"] = Files;
  j["bytes"] = Bytes;
  j["skipped"] = Skipped;
  j["failed"] = Failed;
  j["errors"] = OrderedJson::array();
  for (const std::string& e : Errors) j["errors"].push_back(e);
  if (!Message.empty()) j["message"] = std::string(cutUtf8(Message, kMaxReportBytes));
  return j;
}

// Lists that arrive wrapped in an object.
namespace {
struct JobList {
  std::vector<JobListing> jobs;
  static void readFrom(JsonFields& f, JobList& l) { f.getRecords("jobs", l.jobs); }
};
struct SnapshotList {
  std::vector<Snapshot> snapshots;
  static void readFrom(JsonFields& f, SnapshotList& l) { f.getRecords("snapshots", l.snapshots); }
};
struct MissingList {
  std::vector<std::string> missing;
  static void readFrom(JsonFields& f, MissingList& l) { f.get("missing", l.missing); }
};
}  // namespace

namespace {

// The record that a POST of `body` to `path` answers with.
template <class T, class J>
Result<T> postFor(const Client& client, const std::string& path, const J& body) {
  T record;
  if (auto s = client.postJSON(path, body, &record); !s) return fail(s.error());
  return record;
}

// An id or a chunk name as one piece of a request's path. Each comes from
// the server, a manifest or the command line: a "/", "..", "?" or "%" in
// one must never make the request name another address.
std::string segment(std::string_view id) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : id) {
    auto byte = static_cast<unsigned char>(c);
    bool unreserved = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' ||
                      c == '_' || c == '~';
    if (unreserved) {
      out += c;
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 15];
    }
  }
  return out;
}

// The record that a GET of `path` answers with.
template <class T>
Result<T> getFor(const Client& client, const std::string& path) {
  T record;
  if (auto a = client.doRequest("GET", path, std::nullopt, "", &record); !a) return fail(a.error());
  return record;
}

}  // namespace

Result<EnrollResult> Client::enroll(const std::string& code, const std::string& hostName,
                                    const std::string& os) const {
  Json body = {{"agent_version", kVersion}, {"code", code}, {"hostname", hostName}, {"os", os}};
  return postFor<EnrollResult>(*this, "/api/v1/backup/enroll", body);
}

Result<AgentConfig> Client::config() const { return getFor<AgentConfig>(*this, "/api/v1/backup/agent/config"); }

Result<std::vector<JobListing>> Client::allJobs() const {
  auto list = getFor<JobList>(*this, "/api/v1/backup/agent/jobs");
  if (!list) return fail(list.error());
  return std::move(list->jobs);
}

Result<std::vector<Snapshot>> Client::snapshots(const std::string& jobID) const {
  auto list = getFor<SnapshotList>(*this, "/api/v1/backup/agent/jobs/" + segment(jobID) + "/snapshots");
  if (!list) return fail(list.error());
  return std::move(list->snapshots);
}

Result<std::vector<std::string>> Client::missing(const std::vector<std::string>& names) const {
  auto list = postFor<MissingList>(*this, "/api/v1/backup/agent/chunks/check", Json{{"hashes", names}});
  if (!list) return fail(list.error());
  return std::move(list->missing);
}

Result<ChunkData> Client::getChunk(const std::string& name) const {
  auto a = doRequest("GET", "/api/v1/backup/agent/chunks/" + segment(name), std::nullopt, "");
  if (!a) return fail(a.error());
  std::string encoding = a->header("X-Chunk-Encoding");
  return ChunkData{std::move(a->body), encoding.empty() ? "raw" : encoding};
}

Result<Snapshot> Client::startSnapshot(const std::string& jobID) const {
  return postFor<Snapshot>(*this, "/api/v1/backup/agent/jobs/" + segment(jobID) + "/snapshots", Json::object());
}

Status Client::failSnapshot(const std::string& snapshotID, std::string_view error) const {
  return postJSON("/api/v1/backup/agent/snapshots/" + segment(snapshotID) + "/fail",
                  Json{{"error", std::string(cutUtf8(error, kMaxReportBytes))}});
}

Status Client::putChunk(const std::string& name, std::string_view body, bool gzipped) const {
  std::string path = "/api/v1/backup/agent/chunks/" + segment(name) + (gzipped ? "?encoding=gzip" : "?encoding=raw");
  auto answer = doRequest("PUT", path, body, "application/octet-stream");
  if (!answer) return fail(answer.error());
  return {};
}

Result<WebRestore> Client::claimRestore(const std::string& restoreID) const {
  return postFor<WebRestore>(*this, "/api/v1/backup/agent/restores/" + segment(restoreID) + "/start",
                             Json::object());
}

Result<Snapshot> Client::completeSnapshot(const std::string& snapshotID, const std::vector<std::string>& manifest,
                                          const std::vector<std::string>& problems, int64_t problemCount,
                                          int64_t uploadedBytes) const {
  Json body = {{"error_count", problemCount},
               {"errors", Json::array()},
               {"manifest", manifest},
               {"uploaded_bytes", uploadedBytes}};
  for (const std::string& p : problems) body["errors"].push_back(p);
  return postFor<Snapshot>(*this, "/api/v1/backup/agent/snapshots/" + segment(snapshotID) + "/complete", body);
}

Result<Snapshot> Client::snapshot(const std::string& snapshotID) const {
  return getFor<Snapshot>(*this, "/api/v1/backup/agent/snapshots/" + segment(snapshotID));
}

Status Client::finishRestore(const std::string& restoreID, const RestoreReport& report) const {
  return postJSON("/api/v1/backup/agent/restores/" + segment(restoreID) + "/finish", report.toJson());
}

}  // namespace ombrix
