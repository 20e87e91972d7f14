// What both transports share: answer headers, and redirects followed by one
// rule, so that the token never goes where the platform's library would
// have sent it (WinHTTP keeps every header on a redirect to another host).
#include "platform/http.h"

#include <algorithm>

#include "util/text.h"

namespace ombrix {

std::string HttpResponse::header(std::string_view name) const {
  for (const HttpHeader& h : headers) {
    if (equalFold(h.name, name)) return h.value;
  }
  return "";
}

namespace {

constexpr int kMaxRedirects = 10;

// An http or https address cut where a redirect needs it.
struct Url {
  std::string scheme;     // "http" or "https"
  std::string authority;  // [user@]host[:port]
  std::string rest;       // the path and query, from "/"

  // Scheme, host (lower case) and port (the scheme's default when none is
  // written): an address with another origin never sees the token.
  std::string origin() const {
    std::string hostPort = authority.substr(authority.rfind('@') == std::string::npos ? 0 : authority.rfind('@') + 1);
    size_t bracket = hostPort.rfind(']');
    size_t colon = hostPort.rfind(':');
    bool hasPort = colon != std::string::npos && (bracket == std::string::npos || colon > bracket);
    std::string host = hasPort ? hostPort.substr(0, colon) : hostPort;
    std::string port = hasPort ? hostPort.substr(colon + 1) : "";
    if (port.empty()) port = scheme == "https" ? "443" : "80";
    return scheme + "://" + toLower(host) + ":" + port;
  }
  std::string text() const { return scheme + "://" + authority + rest; }
};

std::optional<Url> parseUrl(std::string_view text) {
  text = text.substr(0, text.find('#'));
  size_t colon = text.find("://");
  if (colon == std::string_view::npos) return std::nullopt;
  std::string scheme = toLower(text.substr(0, colon));
  if (scheme != "http" && scheme != "https") return std::nullopt;
  std::string_view after = text.substr(colon + 3);
  size_t end = std::min(after.find_first_of("/?"), after.size());
  Url url{scheme, std::string(after.substr(0, end)), std::string(after.substr(end))};
  if (url.authority.empty()) return std::nullopt;
  if (!url.rest.starts_with("/")) url.rest = "/" + url.rest;
  return url;
}

// Where a Location header leads from `from`; none for an address that is
// not http or https.
std::optional<Url> resolve(const Url& from, std::string_view location) {
  location = location.substr(0, location.find('#'));
  size_t schemeEnd = location.find(':');
  if (schemeEnd != std::string_view::npos && location.find_first_of("/?") > schemeEnd) return parseUrl(location);
  if (location.starts_with("//")) return parseUrl(from.scheme + ":" + std::string(location));
  Url to = from;
  std::string path = from.rest.substr(0, from.rest.find('?'));
  if (location.starts_with("/")) {
    to.rest = location;
  } else if (location.starts_with("?")) {
    to.rest = path + std::string(location);
  } else if (!location.empty()) {
    to.rest = path.substr(0, path.rfind('/') + 1) + std::string(location);
  }
  return to;
}

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

void dropHeader(HttpRequest& request, std::string_view name) {
  std::erase_if(request.headers, [&](const HttpHeader& h) { return equalFold(h.name, name); });
}

// Follows up to 10 redirects itself. Like libcurl: a 303, and a 301 or 302
// after a POST, go on as a GET without body; the Authorization header goes
// only to the origin (scheme, host and port) of the first address.
class RedirectFollower : public HttpTransport {
 public:
  explicit RedirectFollower(std::shared_ptr<HttpTransport> plain) : plain_(std::move(plain)) {}

  Result<HttpResponse> exchange(const HttpRequest& req) override {
    auto deadline = std::chrono::steady_clock::now() + req.timeout;
    auto first = parseUrl(req.url);
    HttpRequest hop = req;
    for (int redirects = 0;; ++redirects) {
      auto answer = plain_->exchange(hop);
      if (!answer || !isRedirect(answer->status) || answer->header("Location").empty()) return answer;
      auto from = parseUrl(hop.url);
      auto to = from ? resolve(*from, answer->header("Location")) : std::nullopt;
      if (!to) {
        return fail(Error(req.method + " " + req.url + ": redirected to an address that is not http or https",
                          std::make_shared<InvalidRequest>()));
      }
      if (redirects == kMaxRedirects) {
        return fail(req.method + " " + req.url + ": more than " + std::to_string(kMaxRedirects) + " redirects");
      }
      hop.url = to->text();
      if (hop.method != "GET" && (answer->status == 303 || (hop.method == "POST" && answer->status <= 302))) {
        hop.method = "GET";
        hop.body.reset();
        dropHeader(hop, "Content-Type");
      }
      if (!first || to->origin() != first->origin()) dropHeader(hop, "Authorization");
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      hop.timeout = std::max(left, std::chrono::milliseconds(1));
    }
  }

 private:
  std::shared_ptr<HttpTransport> plain_;
};

}  // namespace

Error proxyCredentialsWanted(const HttpRequest& request) {
  return Error(request.method + " " + request.url +
                   ": the proxy asks for credentials (407 Proxy Authentication Required); give them in HTTPS_PROXY "
                   "as http://USER:PASSWORD@HOST:PORT",
               std::make_shared<ProxyCredentialsWanted>());
}

std::shared_ptr<HttpTransport> newHttpTransport() {
  return std::make_shared<RedirectFollower>(newPlainHttpTransport());
}

}  // namespace ombrix
