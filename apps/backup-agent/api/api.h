// The client of the service's agent API: one Client per command or daemon,
// shared by all its threads. Every exchange goes through doRequest, which
// sets the agent's headers, retries transient failures with a fixed
// back-off, caps the answer at 64 MiB and turns a non-success answer into an
// APIError that stays findable in any wrapped error.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/http.h"
#include "util/error.h"
#include "util/json.h"
#include "util/stop.h"

namespace ombrix {

// The error of a non-success answer: "server said <status>: <message>".
class APIError : public ErrorDetail {
 public:
  int Status = 0;
  std::string Message;
  std::vector<std::string> Missing;  // chunk names the server reports absent

  std::string text() const;
};

// An APIError from an answer's status and body ("detail" and "missing").
Error apiError(int status, std::string_view body);
// The standard reason phrase of an HTTP status; empty for unknown codes.
std::string statusText(int status);

struct Device {
  std::string ID, Name;
  static void readFrom(JsonFields& f, Device& d);
};

struct Schedule {
  std::string Type;
  int Minutes = 0;
  std::string Time;
  std::vector<int> Days;
  static void readFrom(JsonFields& f, Schedule& s);
};

struct Job {
  std::string ID, Name;
  std::vector<std::string> Paths, Excludes;
  ombrix::Schedule Schedule;
  bool Enabled = false;
  std::string RunRequestedAt;  // empty when null
  std::string LastSuccessAt;   // empty when null
  static void readFrom(JsonFields& f, Job& j);
};

struct Snapshot {
  std::string ID, JobID, State, StartedAt, FinishedAt;
  int64_t FileCount = 0, TotalBytes = 0, ErrorCount = 0;
  std::vector<std::string> Errors, Manifest;
  static void readFrom(JsonFields& f, Snapshot& s);
};

struct JobListing {
  std::string ID, Name, DeviceID, Device;
  bool ThisDevice = false;
  std::vector<std::string> Paths;
  static void readFrom(JsonFields& f, JobListing& j);
};

struct WebRestore {
  std::string ID;
  std::string SnapshotID;  // empty when null
  std::vector<std::string> Paths;
  std::optional<std::string> TargetDir;  // none: each item goes back to where it came from
  bool Overwrite = false;
  static void readFrom(JsonFields& f, WebRestore& w);
};

struct AgentUpdate {
  std::string Version, URL, SHA256, Signature;
  static void readFrom(JsonFields& f, AgentUpdate& u);
};

struct AgentConfig {
  ombrix::Device Device;
  int64_t PollSeconds = 0;
  int64_t ChunkMax = 0;
  std::vector<Job> Jobs;
  std::string JobsText;  // the jobs as the server sent them (JSON), for knownJobs
  std::vector<WebRestore> Restores;
  std::optional<AgentUpdate> Update;
  static void readFrom(JsonFields& f, AgentConfig& c);
};

struct EnrollResult {
  std::string DeviceID, Name, Token;
  static void readFrom(JsonFields& f, EnrollResult& e);
};

struct RestoreReport {
  bool OK = false;
  int64_t Files = 0, Bytes = 0, Skipped = 0, Failed = 0;
  std::vector<std::string> Errors;
  std::string Message;
  bool Interrupted = false;  // ended by the stop; for this machine's log, not sent
  OrderedJson toJson() const;
};

struct ChunkData {
  std::string bytes;     // as stored on the server
  std::string encoding;  // "gzip", or "raw" when the server names none
};

inline constexpr size_t kMaxAnswerBytes = 64u << 20;
// The most bytes of a text that the server takes as an error or a message.
inline constexpr size_t kMaxReportBytes = 1900;

// "ombrix-backup/VERSION (OS/ARCH)": how the agent names itself to the server.
std::string userAgent();
inline constexpr int kAttempts = 6;
// How long the last report of stopped work may take.
inline constexpr std::chrono::seconds kStoppedReportTimeout{5};

class Client {
 public:
  Client(std::string server, std::string token, std::shared_ptr<HttpTransport> http = newHttpTransport());

  // How the client waits between attempts, when set (tests, the daemon's
  // clock); a stop is then seen right after the wait. Unset, the client
  // waits in real time and a stop ends the wait at once.
  std::function<void(std::chrono::seconds)> wait;
  // Told before each wait between attempts: the failure that is tried
  // again, the wait, and the number of the attempt that follows it (from 2)
  // out of all. Called on the thread of the request.
  std::function<void(const Error& cause, std::chrono::seconds wait, int attempt, int attempts)> onRetry;
  // How many times a transient failure is tried in all, and how long one
  // exchange may take.
  int attempts = kAttempts;
  std::chrono::milliseconds exchangeTimeout = std::chrono::seconds(120);

  // The same client under a stop: no request starts after it, a wait
  // between attempts ends with it, and the call fails with stoppedError().
  // The stop comes with the client, so that work handed a client has it.
  Client withStop(const StopSignal* stop) const;
  const StopSignal* stop() const { return stop_; }
  bool stopRequested() const { return stop_ && stop_->requested(); }
  // The client for a run's last report: after a stop, a copy that ignores
  // the stop, tries once and gives up after a few seconds, so that stopped
  // work never waits long for a server that does not answer.
  Client forLastReport() const;

  const std::string& base() const { return base_; }

  // One request with the agent's headers and retries. When `body` is given
  // (even empty) every attempt sends all of it. A success answer with a
  // non-empty body is decoded into `target` when one is given.
  Result<HttpResponse> doRequest(const std::string& method, const std::string& path,
                                 std::optional<std::string_view> body, const std::string& contentType) const;
  template <class T>
  Result<HttpResponse> doRequest(const std::string& method, const std::string& path,
                                 std::optional<std::string_view> body, const std::string& contentType,
                                 T* target) const {
    auto answer = doRequest(method, path, body, contentType);
    if (!answer) return answer;
    if (target && !answer->body.empty()) {
      if (auto s = decodeRecord(answer->body, *target); !s) {
        return failWrap("unexpected answer from " + path, s.error());
      }
    }
    return answer;
  }

  // POST of a JSON value (written compactly, keys as the value orders them).
  template <class J>
  Status postJSON(const std::string& path, const J& value) const {
    auto answer = doRequest("POST", path, writeJson(value), "application/json");
    if (!answer) return fail(answer.error());
    return {};
  }
  template <class J, class T>
  Status postJSON(const std::string& path, const J& value, T* target) const {
    auto answer = doRequest("POST", path, writeJson(value), "application/json", target);
    if (!answer) return fail(answer.error());
    return {};
  }

  Result<EnrollResult> enroll(const std::string& code, const std::string& hostName, const std::string& os) const;
  Result<AgentConfig> config() const;
  Result<Snapshot> startSnapshot(const std::string& jobID) const;
  // The failure's text is cut to kMaxReportBytes.
  Status failSnapshot(const std::string& snapshotID, std::string_view error) const;
  // The body as stored ("gzip" when `gzipped`, else "raw").
  Status putChunk(const std::string& name, std::string_view body, bool gzipped) const;
  // Claims an offered website restore; the answer is the request to carry out.
  Result<WebRestore> claimRestore(const std::string& restoreID) const;
  Result<std::vector<JobListing>> allJobs() const;
  Result<std::vector<Snapshot>> snapshots(const std::string& jobID) const;
  Result<std::vector<std::string>> missing(const std::vector<std::string>& names) const;
  Result<ChunkData> getChunk(const std::string& name) const;
  Result<Snapshot> completeSnapshot(const std::string& snapshotID, const std::vector<std::string>& manifest,
                                    const std::vector<std::string>& problems, int64_t problemCount,
                                    int64_t uploadedBytes) const;
  Result<Snapshot> snapshot(const std::string& snapshotID) const;
  Status finishRestore(const std::string& restoreID, const RestoreReport& report) const;

  // Waits as between attempts (through `wait` when set); true when the
  // stop ended the wait.
  bool pause(std::chrono::seconds d) const;

 private:

  std::string base_;
  std::string token_;
  std::shared_ptr<HttpTransport> http_;
  const StopSignal* stop_ = nullptr;
};

}  // namespace ombrix
