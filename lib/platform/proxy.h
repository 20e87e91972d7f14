// Which proxy the HTTP transport goes through, worked out from the
// environment's variables and the system's setting without a request, so
// that the transport and `status` tell the same story. A variable always
// wins over the system; its credentials ("user:password@") are kept apart
// from the proxy's address and given only when the proxy asks (407).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ombrix {

struct ProxyServer {
  std::string hostPort;  // "proxy.example:3128"
  std::string user;      // percent-decoded; empty when the address names none
  std::string password;
  bool operator==(const ProxyServer&) const = default;
};

// "http://user:pa%40ss@proxy:3128/" as {"proxy:3128", "user", "pa@ss"}: the
// scheme and a trailing path are dropped.
ProxyServer parseProxy(std::string_view text);

struct NamedProxy {
  std::string variable;  // the variable that named it: "HTTPS_PROXY"
  ProxyServer server;
  bool operator==(const NamedProxy&) const = default;
};

// The environment's proxies under one platform's variable names.
struct ProxyVariables {
  std::optional<NamedProxy> http, https;
  std::string bypass;  // NO_PROXY's hosts, ';' between them
  bool any() const { return http || https; }
  // The proxy for requests of that scheme ("http", "https"), if any.
  const std::optional<NamedProxy>& forScheme(std::string_view scheme) const {
    return scheme == "http" ? http : https;
  }
};

// The names looked at for each setting, the first that is set and not
// empty counts.
struct ProxyVariableNames {
  std::vector<const char*> http, https, noProxy;
};
ProxyVariables readProxyVariables(const ProxyVariableNames& names,
                                  const std::function<std::optional<std::string>(const char*)>& variable);

// The ways of reaching the network, in the order the transport tries them
// until the system accepts one: a variable's proxies when there is one;
// else the system's own proxy setting (`netsh winhttp set proxy`) when it
// names a proxy; else the system's automatic settings (WPAD, a PAC file,
// the account's proxy settings; Windows 8.1 and later), and where the
// system does not have those the static setting, which is then "direct".
enum class ProxyAccess { variables, systemStatic, systemAutomatic };
std::vector<ProxyAccess> proxyAccessOrder(const ProxyVariables& variables, bool staticSettingNamesProxy);

// What the system offers beside the variables: its static proxy ("" for
// direct) and whether it takes automatic settings. Linux: neither.
struct SystemProxy {
  std::string staticProxy;
  bool automatic = false;
};

// `status`'s words for the proxy of requests to a server of `scheme`,
// never with credentials: "proxy.example:3128 (HTTPS_PROXY)", "none", ...
std::string describeProxy(std::string_view scheme, const ProxyVariables& variables, const SystemProxy& system);

// The proxy `status` names for the server at `serverUrl`, from this
// platform's variables and system setting (each transport's file).
std::string proxyInUse(std::string_view serverUrl);

// Authentication schemes a proxy may offer in its 407, as bits.
enum ProxyAuthScheme : uint32_t {
  kProxyAuthBasic = 1,
  kProxyAuthDigest = 2,
  kProxyAuthNtlm = 4,
  kProxyAuthNegotiate = 8,
};

// How a 407 is answered, once: with the variable's credentials in the
// strongest scheme offered; without them, with the machine's own logon
// where Negotiate or NTLM is offered; otherwise not at all (scheme 0).
struct ProxyAnswer {
  uint32_t scheme = 0;
  bool ownLogon = false;
  bool operator==(const ProxyAnswer&) const = default;
};
ProxyAnswer answerProxyChallenge(uint32_t offered, bool haveCredentials);

}  // namespace ombrix
