#include "platform/proxy.h"

#include "util/text.h"

namespace ombrix {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percentDecoded(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    int hi = s[i] == '%' && i + 2 < s.size() ? hexValue(s[i + 1]) : -1;
    int lo = hi >= 0 ? hexValue(s[i + 2]) : -1;
    if (lo < 0) {
      out += s[i];
      continue;
    }
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

std::optional<std::string> firstSet(const std::vector<const char*>& names,
                                    const std::function<std::optional<std::string>(const char*)>& variable,
                                    std::string* which = nullptr) {
  for (const char* name : names) {
    if (auto v = variable(name); v && !v->empty()) {
      if (which) *which = name;
      return v;
    }
  }
  return std::nullopt;
}

std::optional<NamedProxy> namedProxy(const std::vector<const char*>& names,
                                     const std::function<std::optional<std::string>(const char*)>& variable) {
  std::string which;
  auto text = firstSet(names, variable, &which);
  if (!text) return std::nullopt;
  return NamedProxy{which, parseProxy(*text)};
}

}  // namespace

ProxyServer parseProxy(std::string_view text) {
  if (size_t scheme = text.find("://"); scheme != std::string_view::npos) text.remove_prefix(scheme + 3);
  text = text.substr(0, text.find('/'));
  ProxyServer server;
  // The last '@': a password may hold one unencoded.
  if (size_t at = text.rfind('@'); at != std::string_view::npos) {
    std::string_view credentials = text.substr(0, at);
    size_t colon = credentials.find(':');
    server.user = percentDecoded(credentials.substr(0, colon));
    if (colon != std::string_view::npos) server.password = percentDecoded(credentials.substr(colon + 1));
    text.remove_prefix(at + 1);
  }
  server.hostPort = std::string(text);
  return server;
}

ProxyVariables readProxyVariables(const ProxyVariableNames& names,
                                  const std::function<std::optional<std::string>(const char*)>& variable) {
  ProxyVariables found{namedProxy(names.http, variable), namedProxy(names.https, variable), ""};
  if (auto hosts = firstSet(names.noProxy, variable)) {
    for (char c : *hosts) found.bypass += c == ',' ? ';' : c;
  }
  return found;
}

std::vector<ProxyAccess> proxyAccessOrder(const ProxyVariables& variables, bool staticSettingNamesProxy) {
  if (variables.any()) return {ProxyAccess::variables};
  if (staticSettingNamesProxy) return {ProxyAccess::systemStatic};
  return {ProxyAccess::systemAutomatic, ProxyAccess::systemStatic};
}

std::string describeProxy(std::string_view scheme, const ProxyVariables& variables, const SystemProxy& system) {
  if (variables.any()) {
    const auto& named = variables.forScheme(scheme);
    if (!named) return "none";
    std::string except = variables.bypass.empty() ? "" : ", not for " + variables.bypass;
    return named->server.hostPort + " (" + named->variable + except + ")";
  }
  if (!system.staticProxy.empty()) return system.staticProxy + " (the system's, netsh winhttp)";
  if (system.automatic) return "the system's automatic settings (WPAD, PAC or the account's settings)";
  return "none";
}

ProxyAnswer answerProxyChallenge(uint32_t offered, bool haveCredentials) {
  constexpr uint32_t kStrongestFirst[] = {kProxyAuthNegotiate, kProxyAuthNtlm, kProxyAuthDigest, kProxyAuthBasic};
  for (uint32_t scheme : kStrongestFirst) {
    bool logonScheme = scheme == kProxyAuthNegotiate || scheme == kProxyAuthNtlm;
    if ((offered & scheme) && (haveCredentials || logonScheme)) return {scheme, !haveCredentials};
  }
  return {};
}

}  // namespace ombrix
