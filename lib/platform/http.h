// The HTTP(S) transport: one exchange at a time per call, safe for
// concurrent calls from several threads. Proxy settings come from the
// environment (HTTPS_PROXY, HTTP_PROXY, NO_PROXY) and on Windows, without
// those, from the system (platform/proxy.h); certificates are checked
// against the system's roots, connections are reused and redirects followed
// (at most 10; the Authorization header only to the first address's
// scheme, host and port).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "util/stop.h"

namespace ombrix {

struct HttpHeader {
  std::string name;
  std::string value;
};

struct HttpRequest {
  std::string method;  // "GET", "POST" or "PUT"
  std::string url;
  std::vector<HttpHeader> headers;
  std::optional<std::string_view> body;  // none: the request has no body
  std::chrono::milliseconds timeout{120000};  // the whole exchange
  size_t maxBody = 64u << 20;                 // the answer body is cut silently here
  // When given, an exchange under way ends at once after the stop with
  // stoppedError() (libcurl's progress check; WinHTTP's request handle is
  // closed, which ends the call that waits on it).
  const StopSignal* stop = nullptr;
  // When set, the answer body is handed over here piece by piece, with the
  // answer's status, instead of being kept in `body` (maxBody then plays no
  // part); returning false ends the transfer, which then fails.
  std::function<bool(int status, std::string_view piece)> onBody;
};

struct HttpResponse {
  int status = 0;
  std::vector<HttpHeader> headers;  // of the final answer after redirects
  std::string body;

  // The first value of the header, letter case of the name ignored; empty if absent.
  std::string header(std::string_view name) const;
};

// The request itself is malformed (address or method): trying again cannot help.
class InvalidRequest : public ErrorDetail {};
// The proxy asks for credentials that the transport lacks or that it
// refused: trying again cannot help either.
class ProxyCredentialsWanted : public InvalidRequest {};
// How an exchange that a proxy answered 407 fails, on every platform.
Error proxyCredentialsWanted(const HttpRequest& request);

class HttpTransport {
 public:
  virtual ~HttpTransport() = default;
  virtual Result<HttpResponse> exchange(const HttpRequest& request) = 0;
};

std::shared_ptr<HttpTransport> newHttpTransport();
// The platform's library alone (libcurl, WinHTTP): a redirect is answered
// as it came. Only newHttpTransport uses it.
std::shared_ptr<HttpTransport> newPlainHttpTransport();

}  // namespace ombrix
