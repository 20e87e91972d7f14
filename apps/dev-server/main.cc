// ombrix-devserver: a real local server for the agent API, for tests,
// demos and trying the agent without an account.
//
//   ombrix-devserver serve --data DIR [--listen 127.0.0.1:PORT] [--tls-cert F --tls-key F] [--log-requests F]
//   ombrix-devserver admin --data DIR COMMAND [OPTIONS]
#include <csignal>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>

#include "admin.h"
#include "server.h"

namespace devserver {
namespace {

const char* const kUsage =
    "usage:\n"
    "  ombrix-devserver serve --data DIR [--listen 127.0.0.1:PORT] [--tls-cert FILE --tls-key FILE]\n"
    "                         [--log-requests FILE]\n"
    "  ombrix-devserver admin --data DIR COMMAND [OPTIONS]\n"
    "admin commands:\n";

httplib::Server* running = nullptr;

void stopServer(int) {
  if (running) running->stop();
}

struct ServeOptions {
  std::string host = "127.0.0.1";
  int port = 0;
  std::string cert, key;
  std::string requestLog;  // one line per request answered, for benchmarks that count them
};

void logRequests(httplib::Server& server, const std::string& path) {
  auto out = std::make_shared<std::ofstream>(path, std::ios::binary | std::ios::app);
  auto mu = std::make_shared<std::mutex>();
  server.set_logger([out, mu](const httplib::Request& req, const httplib::Response& res) {
    std::lock_guard lock(*mu);
    *out << req.method << ' ' << req.path << ' ' << res.status << '\n' << std::flush;
  });
}

int serve(Store& store, const ServeOptions& o) {
  std::unique_ptr<httplib::Server> server;
  if (!o.cert.empty()) {
    server = std::make_unique<httplib::SSLServer>(o.cert.c_str(), o.key.c_str());
    if (!server->is_valid()) {
      std::cerr << "ombrix-devserver: cannot use the certificate " << o.cert << "\n";
      return 1;
    }
  } else {
    server = std::make_unique<httplib::Server>();
  }
  server->set_payload_max_length(8u << 20);
  addRoutes(*server, store);
  if (!o.requestLog.empty()) logRequests(*server, o.requestLog);
  int port = o.port;
  if (port == 0) {
    port = server->bind_to_any_port(o.host);
  } else if (!server->bind_to_port(o.host, port)) {
    port = -1;
  }
  if (port < 0) {
    std::cerr << "ombrix-devserver: cannot listen on " << o.host << ":" << o.port << "\n";
    return 1;
  }
  std::cout << "listening on " << port << std::endl;
  running = server.get();
  std::signal(SIGINT, stopServer);
  std::signal(SIGTERM, stopServer);
  server->listen_after_bind();
  return 0;
}

int run(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty() || (args[0] != "serve" && args[0] != "admin")) {
    std::cerr << kUsage << kAdminUsage;
    return 2;
  }
  std::string data;
  ServeOptions serveOptions;
  size_t i = 1;
  for (; i + 1 < args.size() && args[i].starts_with("--"); i += 2) {
    const std::string& flag = args[i];
    const std::string& value = args[i + 1];
    if (flag == "--data") {
      data = value;
    } else if (args[0] == "serve" && flag == "--listen") {
      auto colon = value.rfind(':');
      serveOptions.host = value.substr(0, colon);
      serveOptions.port = colon == std::string::npos ? 0 : std::atoi(value.c_str() + colon + 1);
    } else if (args[0] == "serve" && flag == "--tls-cert") {
      serveOptions.cert = value;
    } else if (args[0] == "serve" && flag == "--tls-key") {
      serveOptions.key = value;
    } else if (args[0] == "serve" && flag == "--log-requests") {
      serveOptions.requestLog = value;
    } else {
      break;
    }
  }
  if (data.empty()) {
    std::cerr << "ombrix-devserver: --data DIR is required\n" << kUsage << kAdminUsage;
    return 2;
  }
  auto store = Store::open(data);
  if (!store) {
    std::cerr << "ombrix-devserver: " << store.error().message() << "\n";
    return 1;
  }
  if (args[0] == "serve") return serve(**store, serveOptions);
  auto s = runAdmin(**store, std::vector<std::string>(args.begin() + static_cast<long>(i), args.end()), std::cout);
  if (!s) {
    std::cerr << "ombrix-devserver: " << s.error().message() << "\n";
    return 1;
  }
  return 0;
}

}  // namespace
}  // namespace devserver

int main(int argc, char** argv) { return devserver::run(argc, argv); }
