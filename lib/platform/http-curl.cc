// The HTTP transport on libcurl. Idle easy handles are pooled so that their
// connections are reused; each exchange uses one handle on its own thread.
// Proxies are libcurl's own: https_proxy, http_proxy, all_proxy, no_proxy.
#include <curl/curl.h>

#include <algorithm>
#include <mutex>

#include "platform/env.h"
#include "platform/http.h"
#include "platform/proxy.h"

namespace ombrix {
namespace {

struct Exchange {
  CURL* handle;
  const HttpRequest& request;
  HttpResponse response;
  size_t maxBody;
  bool cut = false;       // the body reached maxBody; the rest is not read
  bool reserved = false;  // room for the announced length is made
};

// Makes room for the whole body at its first piece when the answer
// announces its length (never beyond maxBody), so that a body of megabytes
// is not copied over and over as it grows.
void reserveBody(Exchange& ex) {
  ex.reserved = true;
  curl_off_t length = -1;
  if (curl_easy_getinfo(ex.handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK || length <= 0) return;
  ex.response.body.reserve(std::min(static_cast<size_t>(length), ex.maxBody));
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  size_t n = size * count;
  if (ex->request.onBody) {
    long status = 0;
    curl_easy_getinfo(ex->handle, CURLINFO_RESPONSE_CODE, &status);
    return ex->request.onBody(static_cast<int>(status), std::string_view(data, n)) ? n : 0;
  }
  if (!ex->reserved) reserveBody(*ex);
  size_t room = ex->maxBody - ex->response.body.size();
  if (n > room) {
    ex->response.body.append(data, room);
    ex->cut = true;
    return 0;  // makes libcurl stop reading
  }
  ex->response.body.append(data, n);
  return n;
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::string_view line(data, size * count);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    ex->response.headers.clear();  // a new answer after a redirect or 100 Continue
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    ex->response.headers.push_back({std::string(line.substr(0, colon)), std::string(value)});
  }
  return size * count;
}

// Ends a transfer under way once its stop is given.
int onProgress(void* stop, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const StopSignal*>(stop)->requested() ? 1 : 0;
}

class CurlTransport : public HttpTransport {
 public:
  ~CurlTransport() override {
    for (CURL* h : idle_) curl_easy_cleanup(h);
  }

  Result<HttpResponse> exchange(const HttpRequest& req) override {
    if (req.method != "GET" && req.method != "POST" && req.method != "PUT") {
      return fail(Error("invalid method " + req.method, std::make_shared<InvalidRequest>()));
    }
    CURL* h = take();
    Exchange ex{h, req, {}, req.maxBody};
    curl_slist* headers = nullptr;
    for (const HttpHeader& hd : req.headers) headers = curl_slist_append(headers, (hd.name + ": " + hd.value).c_str());
    // libcurl would add its own content type to bodies and wait for 100 Continue.
    headers = curl_slist_append(headers, "Expect:");
    bool hasContentType = false;
    for (const HttpHeader& hd : req.headers) hasContentType |= hd.name == "Content-Type";
    if (!hasContentType) headers = curl_slist_append(headers, "Content-Type:");

    curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // A proxy's credentials from its variable go in the scheme it asks for.
    curl_easy_setopt(h, CURLOPT_PROXYAUTH, CURLAUTH_ANY);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, req.stop ? 0L : 1L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, req.stop);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
    if (req.method == "GET") {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else {
      std::string_view body = req.body.value_or(std::string_view());
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    }
    char errbuf[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);

    CURLcode rc = curl_easy_perform(h);
    long status = 0, tunnelStatus = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_getinfo(h, CURLINFO_HTTP_CONNECTCODE, &tunnelStatus);
    curl_slist_free_all(headers);
    give(h);

    if (status == 407 || tunnelStatus == 407) return fail(proxyCredentialsWanted(req));
    if (rc == CURLE_WRITE_ERROR && ex.cut) rc = CURLE_OK;
    if (rc == CURLE_ABORTED_BY_CALLBACK) return fail(stoppedError());
    if (rc != CURLE_OK) {
      std::string text = errbuf[0] ? errbuf : curl_easy_strerror(rc);
      std::string message = req.method + " " + req.url + ": " + text;
      if (rc == CURLE_URL_MALFORMAT || rc == CURLE_UNSUPPORTED_PROTOCOL) {
        return fail(Error(message, std::make_shared<InvalidRequest>()));
      }
      return fail(message);
    }
    ex.response.status = static_cast<int>(status);
    return std::move(ex.response);
  }

 private:
  CURL* take() {
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        CURL* h = idle_.back();
        idle_.pop_back();
        curl_easy_reset(h);  // keeps the handle's open connections
        return h;
      }
    }
    return curl_easy_init();
  }

  void give(CURL* h) {
    std::lock_guard lock(mu_);
    idle_.push_back(h);
  }

  std::mutex mu_;
  std::vector<CURL*> idle_;
};

}  // namespace

// libcurl's own order: the lower-case name first, and http_proxy only in
// lower case.
std::string proxyInUse(std::string_view serverUrl) {
  static const ProxyVariableNames names{{"http_proxy", "all_proxy", "ALL_PROXY"},
                                        {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"},
                                        {"no_proxy", "NO_PROXY"}};
  ProxyVariables variables = readProxyVariables(names, [](const char* name) { return getEnv(name); });
  return describeProxy(serverUrl.starts_with("http://") ? "http" : "https", variables, {});
}

std::shared_ptr<HttpTransport> newPlainHttpTransport() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  return std::make_shared<CurlTransport>();
}

}  // namespace ombrix
