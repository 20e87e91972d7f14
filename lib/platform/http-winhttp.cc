// The HTTP transport on WinHTTP. One session serves every thread; WinHTTP
// pools its connections. Redirects are answered as they come (WinHTTP would
// send every header, the token too, to any host). Proxies come from
// HTTPS_PROXY, HTTP_PROXY and NO_PROXY, as on other platforms, and without
// them from the system (platform/proxy.h): a service has no variables, and
// an office's proxy is set for the machine.
#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>

#include "platform/env.h"
#include "platform/http.h"
#include "platform/proxy.h"
#include "platform/sys_error.h"
#include "platform/utf16-win32.h"
#include "util/text.h"

namespace ombrix {
namespace {

std::string winhttpErrorText(DWORD code) {
  wchar_t* buf = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_FROM_SYSTEM |
                               FORMAT_MESSAGE_IGNORE_INSERTS,
                           GetModuleHandleW(L"winhttp.dll"), code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  if (n == 0) return "winhttp error " + std::to_string(code);
  std::string text = trimSpace(fromWide(std::wstring_view(buf, n)));
  LocalFree(buf);
  while (!text.empty() && text.back() == '.') text.pop_back();
  return text;
}

ProxyVariables proxyVariables() {
  static const ProxyVariableNames names{{"HTTP_PROXY", "http_proxy"}, {"HTTPS_PROXY", "https_proxy"},
                                        {"NO_PROXY", "no_proxy"}};
  return readProxyVariables(names, [](const char* name) { return getEnv(name); });
}

// The system's own proxy (`netsh winhttp set proxy`), "" for direct.
std::string staticSystemProxy() {
  WINHTTP_PROXY_INFO info{};
  if (!WinHttpGetDefaultProxyConfiguration(&info)) return "";
  std::string proxy;
  if (info.dwAccessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY && info.lpszProxy) proxy = fromWide(info.lpszProxy);
  if (info.lpszProxy) GlobalFree(info.lpszProxy);
  if (info.lpszProxyBypass) GlobalFree(info.lpszProxyBypass);
  return proxy;
}

// A session that reaches the network the given way; none when the system
// refuses that way (automatic settings before Windows 8.1).
HINTERNET openSession(ProxyAccess access, const ProxyVariables& variables) {
  constexpr const wchar_t* kAgent = L"ombrix-backup";
  if (access == ProxyAccess::systemAutomatic) {
    return WinHttpOpen(kAgent, WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
  }
  if (access == ProxyAccess::systemStatic) {
    return WinHttpOpen(kAgent, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
  }
  // One proxy for both schemes in the plain form, which every WinHTTP
  // reads (Wine's only that one).
  std::string proxies;
  if (variables.http && variables.https && variables.http->server.hostPort == variables.https->server.hostPort) {
    proxies = variables.http->server.hostPort;
  } else {
    if (variables.http) proxies += "http=" + variables.http->server.hostPort;
    if (variables.https) proxies += (proxies.empty() ? "" : ";") + ("https=" + variables.https->server.hostPort);
  }
  std::wstring wp = toWide(proxies), wb = toWide(variables.bypass);
  return WinHttpOpen(kAgent, WINHTTP_ACCESS_TYPE_NAMED_PROXY, wp.c_str(),
                     wb.empty() ? WINHTTP_NO_PROXY_BYPASS : wb.c_str(), 0);
}

// The schemes a 407 offers, as proxy.h's bits.
uint32_t offeredSchemes(HINTERNET request) {
  DWORD supported = 0, first = 0, target = 0;
  if (!WinHttpQueryAuthSchemes(request, &supported, &first, &target)) return 0;
  uint32_t offered = 0;
  if (supported & WINHTTP_AUTH_SCHEME_BASIC) offered |= kProxyAuthBasic;
  if (supported & WINHTTP_AUTH_SCHEME_DIGEST) offered |= kProxyAuthDigest;
  if (supported & WINHTTP_AUTH_SCHEME_NTLM) offered |= kProxyAuthNtlm;
  if (supported & WINHTTP_AUTH_SCHEME_NEGOTIATE) offered |= kProxyAuthNegotiate;
  return offered;
}

DWORD winhttpScheme(uint32_t scheme) {
  switch (scheme) {
    case kProxyAuthBasic: return WINHTTP_AUTH_SCHEME_BASIC;
    case kProxyAuthDigest: return WINHTTP_AUTH_SCHEME_DIGEST;
    case kProxyAuthNtlm: return WINHTTP_AUTH_SCHEME_NTLM;
    default: return WINHTTP_AUTH_SCHEME_NEGOTIATE;
  }
}

// Hands the variable's credentials to WinHTTP before the first send, so
// that it can answer a challenge it knows itself; never part of the address.
void offerProxyCredentials(HINTERNET request, const ProxyServer& proxy) {
  if (proxy.user.empty()) return;
  std::wstring user = toWide(proxy.user), password = toWide(proxy.password);
  WinHttpSetOption(request, WINHTTP_OPTION_PROXY_USERNAME, user.data(), static_cast<DWORD>(user.size()));
  WinHttpSetOption(request, WINHTTP_OPTION_PROXY_PASSWORD, password.data(), static_cast<DWORD>(password.size()));
}

// Whether the request last sent carried credentials for the proxy.
bool sentProxyCredentials(HINTERNET request) {
  DWORD size = 0;
  WinHttpQueryHeaders(request, WINHTTP_QUERY_PROXY_AUTHORIZATION | WINHTTP_QUERY_FLAG_REQUEST_HEADERS,
                      WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER, &size, WINHTTP_NO_HEADER_INDEX);
  return GetLastError() == ERROR_INSUFFICIENT_BUFFER;
}

// Readies the request to be sent again with an answer to its proxy's 407
// (`credentials` from a variable, or none); false when there is none to
// give.
bool answerProxy(HINTERNET request, const ProxyServer* credentials) {
  bool have = credentials && !credentials->user.empty();
  ProxyAnswer answer = answerProxyChallenge(offeredSchemes(request), have);
  if (answer.scheme == 0) return false;
  if (answer.ownLogon) {
    // The machine's own logon goes to a proxy only when allowed; null
    // credentials then mean that logon.
    DWORD low = WINHTTP_AUTOLOGON_SECURITY_LEVEL_LOW;
    WinHttpSetOption(request, WINHTTP_OPTION_AUTOLOGON_POLICY, &low, sizeof low);
    return WinHttpSetCredentials(request, WINHTTP_AUTH_TARGET_PROXY, winhttpScheme(answer.scheme), nullptr, nullptr,
                                 nullptr);
  }
  std::wstring user = toWide(credentials->user), password = toWide(credentials->password);
  return WinHttpSetCredentials(request, WINHTTP_AUTH_TARGET_PROXY, winhttpScheme(answer.scheme), user.c_str(),
                               password.c_str(), nullptr);
}

// Gives the request's next blocking step no more than the time left until
// the deadline. WinHTTP's time-outs apply to each step, and within a step to
// each network read, so set once they would let a server that trickles its
// answer hold one exchange far past the deadline. False when no time is left.
bool limitToDeadline(HINTERNET request, std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return false;
  int ms = static_cast<int>(left.count());
  DWORD wait = static_cast<DWORD>(ms);
  WinHttpSetTimeouts(request, ms, ms, ms, ms);
  WinHttpSetOption(request, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &wait, sizeof wait);
  return true;
}

// The body's length as the answer announces it, none without one. Read as
// text: not every WinHTTP (Wine's) gives it as a 64-bit number.
std::optional<uint64_t> announcedLength(HINTERNET request) {
  wchar_t text[32];
  DWORD size = sizeof text;
  if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_CONTENT_LENGTH, WINHTTP_HEADER_NAME_BY_INDEX, text, &size,
                           WINHTTP_NO_HEADER_INDEX)) {
    return std::nullopt;
  }
  std::wstring_view digits(text, size / sizeof(wchar_t));
  if (digits.empty() || digits.size() > 19 || digits.find_first_not_of(L"0123456789") != std::wstring_view::npos) {
    return std::nullopt;
  }
  uint64_t length = 0;
  for (wchar_t d : digits) length = length * 10 + static_cast<uint64_t>(d - L'0');
  return length;
}

// Makes room for the whole body when the answer announces its length
// (never beyond maxBody), so that a body of megabytes is not copied over and
// over as it grows.
void reserveBody(std::optional<uint64_t> length, size_t maxBody, std::string& body) {
  if (length) body.reserve(static_cast<size_t>(std::min<uint64_t>(*length, maxBody)));
}

struct Handle {
  HINTERNET h = nullptr;
  std::atomic<bool> closed{false};
  // Closes it once, from whichever thread comes first.
  void close() {
    if (h && !closed.exchange(true)) WinHttpCloseHandle(h);
  }
  ~Handle() { close(); }
};

class WinHttpTransport : public HttpTransport {
 public:
  WinHttpTransport() : proxies_(proxyVariables()) {
    bool staticProxy = !proxies_.any() && !staticSystemProxy().empty();
    for (ProxyAccess access : proxyAccessOrder(proxies_, staticProxy)) {
      if ((session_ = openSession(access, proxies_))) break;
    }
  }
  ~WinHttpTransport() override {
    if (session_) WinHttpCloseHandle(session_);
  }

  Result<HttpResponse> exchange(const HttpRequest& req) override {
    auto deadline = std::chrono::steady_clock::now() + req.timeout;
    auto stopped = [&] { return req.stop && req.stop->requested(); };
    auto failed = [&](DWORD code) {
      if (stopped()) return fail(stoppedError());
      return fail(req.method + " " + req.url + ": " + winhttpErrorText(code));
    };
    if (session_ == nullptr) return failed(GetLastError());
    if (req.method != "GET" && req.method != "POST" && req.method != "PUT") {
      return fail(Error("invalid method " + req.method, std::make_shared<InvalidRequest>()));
    }
    std::wstring url = toWide(req.url);
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof parts;
    parts.dwHostNameLength = parts.dwUrlPathLength = parts.dwExtraInfoLength = parts.dwSchemeLength = 1;
    if (!WinHttpCrackUrl(url.c_str(), 0, 0, &parts) ||
        (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS)) {
      return fail(Error(req.method + " " + req.url + ": malformed address", std::make_shared<InvalidRequest>()));
    }
    std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
    std::wstring target(parts.lpszUrlPath, parts.dwUrlPathLength);
    target.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
    if (target.empty()) target = L"/";

    Handle conn{WinHttpConnect(session_, host.c_str(), parts.nPort, 0)};
    if (!conn.h) return failed(GetLastError());
    std::wstring method = toWide(req.method);
    Handle request{WinHttpOpenRequest(conn.h, method.c_str(), target.c_str(), nullptr, WINHTTP_NO_REFERER,
                                      WINHTTP_DEFAULT_ACCEPT_TYPES,
                                      parts.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0)};
    if (!request.h) return failed(GetLastError());
    // A stop closes the request: the call that waits on it (a stalled
    // server) then ends at once, and the exchange fails as stopped.
    std::optional<StopSignal::Watch> closeOnStop;
    if (req.stop) closeOnStop.emplace(*req.stop, [&request] { request.close(); });
    DWORD neverRedirect = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
    WinHttpSetOption(request.h, WINHTTP_OPTION_REDIRECT_POLICY, &neverRedirect, sizeof neverRedirect);
    auto timedOut = [&] { return failed(ERROR_WINHTTP_TIMEOUT); };

    std::wstring headers;
    for (const HttpHeader& h : req.headers) headers += toWide(h.name + ": " + h.value + "\r\n");
    std::string_view body = req.body.value_or(std::string_view());
    const auto& proxy = proxies_.forScheme(parts.nScheme == INTERNET_SCHEME_HTTPS ? "https" : "http");
    if (proxy) offerProxyCredentials(request.h, proxy->server);
    HttpResponse response;
    // A proxy's 407 is answered once, and not at all when the request that
    // it refused carried credentials already (WinHTTP may answer a
    // challenge itself with the credentials offered).
    for (bool answered = false;; answered = true) {
      if (!limitToDeadline(request.h, deadline)) return timedOut();
      if (!WinHttpSendRequest(request.h, headers.c_str(), static_cast<DWORD>(headers.size()),
                              const_cast<char*>(body.data()), static_cast<DWORD>(body.size()),
                              static_cast<DWORD>(body.size()), 0)) {
        return failed(GetLastError());
      }
      if (stopped()) return fail(stoppedError());
      if (!limitToDeadline(request.h, deadline)) return timedOut();
      if (!WinHttpReceiveResponse(request.h, nullptr)) return failed(GetLastError());
      response.status = statusOf(request.h);
      if (response.status != HTTP_STATUS_PROXY_AUTH_REQ) break;
      if (answered || sentProxyCredentials(request.h) || !answerProxy(request.h, proxy ? &proxy->server : nullptr)) {
        return fail(proxyCredentialsWanted(req));
      }
    }
    readHeaders(request.h, response);
    std::optional<uint64_t> length = announcedLength(request.h);
    // These answers have no body, whatever length they name.
    if (response.status == HTTP_STATUS_NO_CONTENT || response.status == HTTP_STATUS_NOT_MODIFIED) length.reset();
    if (!req.onBody) reserveBody(length, req.maxBody, response.body);

    uint64_t received = 0;
    for (;;) {
      if (stopped()) return fail(stoppedError());
      if (!limitToDeadline(request.h, deadline)) return timedOut();
      size_t room = req.onBody ? std::numeric_limits<size_t>::max() : req.maxBody - response.body.size();
      if (room == 0) break;  // the rest is not read
      // Read what has arrived, not a full buffer: a full read would wait
      // for more bytes past the deadline.
      DWORD ready = 0;
      if (!WinHttpQueryDataAvailable(request.h, &ready)) return failed(GetLastError());
      char buf[65536];
      DWORD n = 0;
      if (ready > 0 &&
          !WinHttpReadData(request.h, buf, static_cast<DWORD>(std::min({sizeof buf, room, size_t{ready}})), &n)) {
        return failed(GetLastError());
      }
      if (n == 0) {
        // WinHTTP ends a body that the server cut off before its announced
        // length as if it were whole; it fails as libcurl's transfers do,
        // and is tried again like them.
        if (length && received < *length) {
          if (stopped()) return fail(stoppedError());
          return fail(req.method + " " + req.url + ": transfer closed with " + std::to_string(*length - received) +
                      " bytes remaining to read");
        }
        break;
      }
      received += n;
      if (!req.onBody) {
        response.body.append(buf, n);
      } else if (!req.onBody(response.status, std::string_view(buf, n))) {
        return fail(req.method + " " + req.url + ": the transfer was ended by its receiver");
      }
    }
    return response;
  }

 private:
  static int statusOf(HINTERNET request) {
    DWORD status = 0, size = sizeof status;
    WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX,
                        &status, &size, WINHTTP_NO_HEADER_INDEX);
    return static_cast<int>(status);
  }

  static void readHeaders(HINTERNET request, HttpResponse& response) {
    DWORD size = 0;
    WinHttpQueryHeaders(request, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER,
                        &size, WINHTTP_NO_HEADER_INDEX);
    std::wstring raw(size / sizeof(wchar_t), L'\0');
    if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, raw.data(), &size,
                             WINHTTP_NO_HEADER_INDEX)) {
      return;
    }
    std::string text = fromWide(raw);
    size_t start = text.find("\r\n");  // skip the status line
    while (start != std::string::npos && start + 2 < text.size()) {
      size_t end = text.find("\r\n", start + 2);
      std::string line = text.substr(start + 2, end == std::string::npos ? std::string::npos : end - start - 2);
      if (auto colon = line.find(':'); colon != std::string::npos) {
        response.headers.push_back({line.substr(0, colon), trimSpace(line.substr(colon + 1))});
      }
      start = end;
    }
  }

  ProxyVariables proxies_;
  HINTERNET session_ = nullptr;
};

// Whether the system takes automatic proxy settings (Windows 8.1 and later).
bool systemHasAutomaticProxy() {
  HINTERNET session = openSession(ProxyAccess::systemAutomatic, {});
  if (session) WinHttpCloseHandle(session);
  return session != nullptr;
}

}  // namespace

std::shared_ptr<HttpTransport> newPlainHttpTransport() { return std::make_shared<WinHttpTransport>(); }

std::string proxyInUse(std::string_view serverUrl) {
  ProxyVariables variables = proxyVariables();
  SystemProxy system;
  if (!variables.any()) system = {staticSystemProxy(), systemHasAutomaticProxy()};
  return describeProxy(serverUrl.starts_with("http://") ? "http" : "https", variables, system);
}

}  // namespace ombrix
