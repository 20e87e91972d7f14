#include "server.h"

#include <thread>

#include "platform/fs.h"

namespace devserver {
namespace {

void sendJson(httplib::Response& res, int status, const Json& body) {
  res.status = status;
  res.set_content(body.dump(-1, ' ', false, Json::error_handler_t::replace), "application/json");
}

void sendError(httplib::Response& res, const ombrix::Error& error) {
  if (auto* r = error.find<Refusal>()) return sendJson(res, r->status, r->body);
  sendJson(res, 500, {{"detail", error.message()}});
}

template <class T>
void sendResult(httplib::Response& res, const Result<T>& result) {
  if (!result) return sendError(res, result.error());
  sendJson(res, 200, *result);
}

void sendStatus(httplib::Response& res, const Status& status) {
  if (!status) return sendError(res, status.error());
  sendJson(res, 200, Json::object());
}

// The JSON object of a request body, or a 400 answer.
std::optional<Json> jsonBody(const httplib::Request& req, httplib::Response& res) {
  auto body = ombrix::parseJson(req.body.empty() ? "{}" : req.body);
  if (!body || !body->is_object()) {
    sendJson(res, 400, {{"detail", "the request body must be a JSON object"}});
    return std::nullopt;
  }
  return *body;
}

using AgentHandler = std::function<void(const httplib::Request&, httplib::Response&, const Device&)>;

// Wraps a handler that needs the machine named by the bearer token.
httplib::Server::Handler authed(Store& store, AgentHandler handler) {
  return [&store, handler](const httplib::Request& req, httplib::Response& res) {
    std::string auth = req.get_header_value("Authorization");
    if (!auth.starts_with("Bearer ") || auth.size() == 7) {
      return sendJson(res, 401, {{"detail", "this request needs the machine's bearer token"}});
    }
    auto device = store.deviceForToken(auth.substr(7));
    if (!device) return sendError(res, device.error());
    (void)store.noteAgentVersion(*device, req.get_header_value("X-Agent-Version"));
    device->agentVersion = req.get_header_value("X-Agent-Version");
    handler(req, res, *device);
  };
}

// A chunk download that stops after `cut` bytes, as a dropped connection does.
void sendCutChunk(httplib::Response& res, Store& store, const std::string& name, size_t cut) {
  auto chunk = store.chunks().get(name);
  if (!chunk) return sendJson(res, 404, {{"detail", "no chunk " + name}});
  auto bytes = std::make_shared<std::string>(std::move(chunk->bytes));
  if (chunk->encoding == "gzip") res.set_header("X-Chunk-Encoding", "gzip");
  res.set_content_provider(bytes->size(), "application/octet-stream",
                           [bytes, cut](size_t offset, size_t, httplib::DataSink& sink) {
                             if (offset >= cut) return false;  // drops the connection
                             sink.write(bytes->data() + offset, std::min(bytes->size(), cut) - offset);
                             return true;
                           });
}

// Applies the first matching fault rule; true when it answered the request.
// Rules are applied inside the routes, after the request body was read, so
// that a kept-alive connection stays in step.
bool applyFault(Store& store, const httplib::Request& req, httplib::Response& res) {
  auto fault = store.takeFault(req.method, req.path, req.get_header_value("X-Agent-Version"));
  if (!fault || !*fault) return false;
  const Fault& f = **fault;
  if (f.delayMs > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(f.delayMs));
    // What the admin command changed during the delay counts for this request.
    if (auto s = store.forgetIfChanged(); !s) {
      sendError(res, s.error());
      return true;
    }
  }
  if (f.cutBytes >= 0 && req.method == "GET" && req.path.starts_with("/api/v1/backup/agent/chunks/")) {
    std::string auth = req.get_header_value("Authorization");
    if (!auth.starts_with("Bearer ") || !store.deviceForToken(auth.substr(7))) {
      sendJson(res, 401, {{"detail", "this request needs the machine's bearer token"}});
    } else {
      sendCutChunk(res, store, req.path.substr(std::string("/api/v1/backup/agent/chunks/").size()),
                   static_cast<size_t>(f.cutBytes));
    }
    return true;
  }
  if (f.status == 0) return false;
  res.status = f.status;
  res.set_content(f.body, "application/json");
  return true;
}

// A server whose every route first sees what the admin command changed,
// then gives the fault rules their turn.
class FaultyServer {
 public:
  FaultyServer(httplib::Server& server, Store& store) : server_(server), store_(store) {}
  void Get(const std::string& pattern, httplib::Server::Handler h) { server_.Get(pattern, wrap(std::move(h))); }
  void Post(const std::string& pattern, httplib::Server::Handler h) { server_.Post(pattern, wrap(std::move(h))); }
  void Put(const std::string& pattern, httplib::Server::Handler h) { server_.Put(pattern, wrap(std::move(h))); }

 private:
  httplib::Server::Handler wrap(httplib::Server::Handler h) {
    return [&store = store_, h](const httplib::Request& req, httplib::Response& res) {
      if (auto s = store.forgetIfChanged(); !s) return sendError(res, s.error());
      if (!applyFault(store, req, res)) h(req, res);
    };
  }
  httplib::Server& server_;
  Store& store_;
};

}  // namespace

void addRoutes(httplib::Server& httpServer, Store& store) {
  // Small answers must not wait for the client's delayed acknowledgement.
  httpServer.set_tcp_nodelay(true);
  // An agent sends a backup's chunks one request each over a few kept
  // connections; closing them every few requests made it connect anew
  // thousands of times.
  httpServer.set_keep_alive_max_count(100000);
  FaultyServer server(httpServer, store);
  server.Post("/api/v1/backup/enroll", [&store](const httplib::Request& req, httplib::Response& res) {
    auto body = jsonBody(req, res);
    if (!body) return;
    sendResult(res, store.enroll(body->value("code", ""), body->value("hostname", ""), body->value("os", ""),
                                 body->value("agent_version", "")));
  });

  server.Get("/api/v1/backup/agent/config",
             authed(store, [&store](auto&, auto& res, const Device& d) { sendResult(res, store.agentConfig(d)); }));
  server.Get("/api/v1/backup/agent/jobs",
             authed(store, [&store](auto&, auto& res, const Device& d) { sendResult(res, store.allJobs(d)); }));
  server.Get(R"(/api/v1/backup/agent/jobs/([^/]+)/snapshots)",
             authed(store, [&store](const httplib::Request& req, auto& res, const Device&) {
               sendResult(res, store.finishedSnapshots(req.matches[1]));
             }));
  server.Post(R"(/api/v1/backup/agent/jobs/([^/]+)/snapshots)",
              authed(store, [&store](const httplib::Request& req, auto& res, const Device& d) {
                sendResult(res, store.startSnapshot(d, req.matches[1]));
              }));

  server.Post("/api/v1/backup/agent/chunks/check",
              authed(store, [&store](const httplib::Request& req, auto& res, const Device&) {
                auto body = jsonBody(req, res);
                if (!body) return;
                Json hashes = body->value("hashes", Json::array());
                if (!hashes.is_array()) return sendJson(res, 400, {{"detail", "hashes must be a list"}});
                if (hashes.size() > 1000) {
                  return sendJson(res, 400, {{"detail", "at most 1000 hashes per check"}});
                }
                std::vector<std::string> names;
                for (const Json& h : hashes) names.push_back(h.is_string() ? h.get<std::string>() : "");
                auto stored = store.chunks().has(names);
                if (!stored) return sendError(res, stored.error());
                Json missing = Json::array();
                for (size_t i = 0; i < names.size(); ++i) {
                  if (!(*stored)[i]) missing.push_back(hashes[i]);
                }
                sendJson(res, 200, {{"missing", missing}});
              }));
  server.Put(R"(/api/v1/backup/agent/chunks/([0-9a-f]{64}))",
             authed(store, [&store](const httplib::Request& req, auto& res, const Device&) {
               std::string encoding = req.has_param("encoding") ? req.get_param_value("encoding") : "raw";
               // A body refused gets 400; a failure to store it 500, which the agent retries.
               if (auto s = store.takeUpload(req.matches[1], req.body, encoding); !s) return sendError(res, s.error());
               // Agents ignore this answer's body: without one, it goes out in one write.
               res.status = 200;
             }));
  server.Get(R"(/api/v1/backup/agent/chunks/([^/]+))",
             authed(store, [&store](const httplib::Request& req, auto& res, const Device&) {
               auto chunk = store.chunks().get(req.matches[1]);
               if (!chunk) return sendJson(res, 404, {{"detail", "no chunk " + std::string(req.matches[1])}});
               if (chunk->encoding == "gzip") res.set_header("X-Chunk-Encoding", "gzip");
               res.set_content(std::move(chunk->bytes), "application/octet-stream");
             }));

  server.Post(R"(/api/v1/backup/agent/snapshots/([^/]+)/complete)",
              authed(store, [&store](const httplib::Request& req, auto& res, const Device& d) {
                auto body = jsonBody(req, res);
                if (!body) return;
                sendResult(res, store.completeSnapshot(d, req.matches[1], *body));
              }));
  server.Post(R"(/api/v1/backup/agent/snapshots/([^/]+)/fail)",
              authed(store, [&store](const httplib::Request& req, auto& res, const Device& d) {
                auto body = jsonBody(req, res);
                if (!body) return;
                sendStatus(res, store.failSnapshot(d, req.matches[1], body->value("error", "")));
              }));
  server.Get(R"(/api/v1/backup/agent/snapshots/([^/]+))",
             authed(store, [&store](const httplib::Request& req, auto& res, const Device&) {
               sendResult(res, store.snapshot(req.matches[1]));
             }));

  server.Post(R"(/api/v1/backup/agent/restores/([^/]+)/start)",
              authed(store, [&store](const httplib::Request& req, auto& res, const Device& d) {
                sendResult(res, store.claimRestore(d, req.matches[1]));
              }));
  server.Post(R"(/api/v1/backup/agent/restores/([^/]+)/finish)",
              authed(store, [&store](const httplib::Request& req, auto& res, const Device& d) {
                auto body = jsonBody(req, res);
                if (!body) return;
                sendStatus(res, store.finishRestore(d, req.matches[1], *body));
              }));

  // Releases are downloaded without a token, as agents fetch them.
  server.Get(R"(/backup/download/([^/]+))", [&store](const httplib::Request& req, httplib::Response& res) {
    auto release = store.release(req.matches[1]);
    if (!release || !*release) return sendJson(res, 404, {{"detail", "no release is offered"}});
    auto data = ombrix::readFile((*release)->file);
    if (!data) return sendJson(res, 500, {{"detail", data.error().message()}});
    res.set_content(std::move(*data), "application/octet-stream");
  });
}

}  // namespace devserver
