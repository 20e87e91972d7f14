// A scripted HTTP(S) server for the client tests: it answers from a queue
// of canned answers that the test posts to /_control/script (each for the
// next request, or the next of its method), records every
// request for /_control/log (with the number of requests it was answering
// when this one came), and otherwise echoes what it received. A canned
// answer may wait until the server has received a number of requests since
// the script came (at most 30 seconds): the log tells whether the requests
// or the time ended the wait. It takes requests for other hosts (an
// absolute target) too, as a proxy gets them.
//
//   ombrix-script-server [--tls-cert FILE --tls-key FILE]
// prints "listening on PORT" once it accepts connections on 127.0.0.1.
#include <httplib.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

using nlohmann::json;

namespace {

struct Canned {
  int status = 200;
  std::string body;
  std::map<std::string, std::string> headers;
  int times = 1;
  int trickleMs = 0;  // send the body one byte at a time, this long apart
  int64_t cutAt = -1;  // >= 0: announce the whole body, send this many bytes, drop the connection
  int holdUntil = 0;   // > 0: answer once this many requests have come
  std::string method;  // when given, the answer is for the next request of this method only
};

// A server that trickles its answer: every byte comes in time for a per-read
// time-out, so only a deadline for the whole exchange ends the wait.
void trickle(httplib::Response& res, std::string body, int ms) {
  res.set_chunked_content_provider("application/octet-stream",
                                   [body = std::move(body), ms](size_t offset, httplib::DataSink& sink) {
                                     std::this_thread::sleep_for(std::chrono::milliseconds(ms));
                                     if (offset < body.size()) return sink.write(body.data() + offset, 1);
                                     sink.done();
                                     return true;
                                   });
}

// An answer whose connection drops part way through the announced body.
void cut(httplib::Response& res, std::string body, size_t at) {
  size_t size = body.size();
  res.set_content_provider(size, "application/octet-stream",
                           [body = std::move(body), at](size_t offset, size_t, httplib::DataSink& sink) {
                             if (offset >= at) return false;
                             return sink.write(body.data() + offset, std::min(body.size(), at) - offset);
                           });
}

std::mutex mu;
std::condition_variable arrivals;
std::deque<Canned> script;
json requestLog = json::array();
int open = 0;  // requests being answered

// Under the lock: waits until `count` requests have come since the script,
// or 30 seconds have passed; marks the request's log entry with which ended it.
void hold(std::unique_lock<std::mutex>& lock, size_t entry, int count) {
  bool came = arrivals.wait_for(lock, std::chrono::seconds(30), [&] { return requestLog.size() >= size_t(count); });
  requestLog[entry]["hold_ended"] = came ? "requests" : "time-out";
}

void answer(const httplib::Request& req, httplib::Response& res) {
  json headers = json::object();
  for (const auto& [name, value] : req.headers) {
    if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT") continue;
    headers[name] = value;
  }
  std::string target = req.target;
  std::optional<Canned> canned;
  {
    std::unique_lock lock(mu);
    requestLog.push_back(
        {{"method", req.method}, {"target", target}, {"headers", headers}, {"body", req.body}, {"open", open}});
    size_t entry = requestLog.size() - 1;
    ++open;
    arrivals.notify_all();
    auto next = std::find_if(script.begin(), script.end(),
                             [&](const Canned& c) { return c.method.empty() || c.method == req.method; });
    if (next != script.end()) {
      canned = *next;
      if (--next->times <= 0) script.erase(next);
    }
    if (canned && canned->holdUntil > 0) hold(lock, entry, canned->holdUntil);
  }
  struct Answered {
    ~Answered() {
      std::lock_guard lock(mu);
      --open;
    }
  } answered;
  if (!canned) {
    res.set_content(json({{"echo_target", target}, {"body_length", req.body.size()}}).dump(), "application/json");
    return;
  }
  res.status = canned->status;
  for (const auto& [name, value] : canned->headers) res.set_header(name, value);
  if (canned->trickleMs > 0) return trickle(res, canned->body, canned->trickleMs);
  if (canned->cutAt >= 0) return cut(res, canned->body, static_cast<size_t>(canned->cutAt));
  res.body = canned->body;
}

void control(httplib::Server& server) {
  server.Post("/_control/script", [](const httplib::Request& req, httplib::Response& res) {
    json list = json::parse(req.body);
    std::lock_guard lock(mu);
    script.clear();
    for (const json& item : list) {
      Canned c;
      c.status = item.value("status", 200);
      c.body = item.value("body", "");
      if (item.contains("body_size")) c.body.assign(item["body_size"].get<size_t>(), 'x');
      if (item.contains("headers")) c.headers = item["headers"].get<std::map<std::string, std::string>>();
      c.times = item.value("times", 1);
      c.trickleMs = item.value("trickle_ms", 0);
      c.cutAt = item.value("cut_at", int64_t{-1});
      c.holdUntil = item.value("hold_until", 0);
      c.method = item.value("method", "");
      script.push_back(c);
    }
    requestLog = json::array();
    res.set_content("{}", "application/json");
  });
  server.Get("/_control/log", [](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(mu);
    res.set_content(requestLog.dump(-1, ' ', false, json::error_handler_t::replace), "application/json");
  });
  auto handler = [](const httplib::Request& req, httplib::Response& res) { answer(req, res); };
  server.Get(".*", handler);
  server.Post(".*", handler);
  server.Put(".*", handler);
}

}  // namespace

int main(int argc, char** argv) {
  std::string cert, key;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--tls-cert") cert = argv[i + 1];
    if (flag == "--tls-key") key = argv[i + 1];
  }
  std::unique_ptr<httplib::Server> server;
  if (!cert.empty()) {
    server = std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str());
  } else {
    server = std::make_unique<httplib::Server>();
  }
  server->set_payload_max_length(200u << 20);
  control(*server);
  int port = server->bind_to_any_port("127.0.0.1");
  if (port < 0) {
    std::cerr << "cannot listen on 127.0.0.1\n";
    return 1;
  }
  std::cout << "listening on " << port << std::endl;
  server->listen_after_bind();
  return 0;
}
