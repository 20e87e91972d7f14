#include "platform/proxy.h"

#include <gtest/gtest.h>

#include <map>

namespace ombrix {
namespace {

TEST(ParseProxyTest, CredentialsAreKeptApartFromTheAddress) {
  struct Case {
    const char* text;
    ProxyServer want;
  } cases[] = {
      {"http://proxy.example:3128", {"proxy.example:3128", "", ""}},
      {"proxy.example:3128/", {"proxy.example:3128", "", ""}},
      {"http://ann:s3cret@proxy.example:3128/", {"proxy.example:3128", "ann", "s3cret"}},
      {"http://CORP%5Cann:pa%40ss%3A1@10.0.0.1:8080", {"10.0.0.1:8080", "CORP\\ann", "pa@ss:1"}},
      {"http://ann:p@ss@proxy:80", {"proxy:80", "ann", "p@ss"}},
      {"http://ann@proxy:80", {"proxy:80", "ann", ""}},
      {"http://[::1]:3128", {"[::1]:3128", "", ""}},
      {"http://ann:50%zz@proxy:80", {"proxy:80", "ann", "50%zz"}},
  };
  for (const Case& c : cases) EXPECT_EQ(parseProxy(c.text), c.want) << c.text;
}

struct Environment {
  std::map<std::string, std::string> values;
  std::optional<std::string> operator()(const char* name) const {
    auto it = values.find(name);
    if (it == values.end()) return std::nullopt;
    return it->second;
  }
};

const ProxyVariableNames kNames{{"HTTP_PROXY", "http_proxy"}, {"HTTPS_PROXY", "https_proxy"}, {"NO_PROXY", "no_proxy"}};

// Which way the transport reaches the server and what `status` says of it,
// from the variables and the system's setting.
TEST(ProxyChoiceTest, AVariableWinsThenTheSystemsStaticProxyThenItsAutomaticSettings) {
  using enum ProxyAccess;
  struct Case {
    Environment env;
    std::string staticProxy;  // the system's
    bool automatic;
    std::vector<ProxyAccess> order;
    std::string https, http;  // what status says for a server of each scheme
  } cases[] = {
      {{}, "", false, {systemAutomatic, systemStatic}, "none", "none"},
      {{}, "", true, {systemAutomatic, systemStatic}, "the system's automatic settings (WPAD, PAC or the account's settings)",
       "the system's automatic settings (WPAD, PAC or the account's settings)"},
      {{}, "corp:8080", true, {systemStatic}, "corp:8080 (the system's, netsh winhttp)",
       "corp:8080 (the system's, netsh winhttp)"},
      {{{{"HTTPS_PROXY", "http://ann:secret@p:3128"}}}, "corp:8080", true, {variables}, "p:3128 (HTTPS_PROXY)", "none"},
      {{{{"https_proxy", "p:1"}, {"HTTP_PROXY", "q:2"}, {"http_proxy", "r:3"}}}, "", false, {variables}, "p:1 (https_proxy)",
       "q:2 (HTTP_PROXY)"},
      {{{{"HTTPS_PROXY", ""}, {"https_proxy", "p:1"}, {"no_proxy", "localhost,.corp"}}}, "", false, {variables},
       "p:1 (https_proxy, not for localhost;.corp)", "none"},
      {{{{"NO_PROXY", "localhost"}}}, "", false, {systemAutomatic, systemStatic}, "none", "none"},
  };
  for (const Case& c : cases) {
    ProxyVariables variables = readProxyVariables(kNames, c.env);
    SystemProxy system{c.staticProxy, c.automatic};
    EXPECT_EQ(proxyAccessOrder(variables, !c.staticProxy.empty()), c.order) << c.https;
    EXPECT_EQ(describeProxy("https", variables, system), c.https);
    EXPECT_EQ(describeProxy("http", variables, system), c.http);
  }
}

TEST(ProxyChoiceTest, CredentialsGoWithTheirScheme) {
  ProxyVariables variables = readProxyVariables(
      kNames, Environment{{{"HTTPS_PROXY", "http://ann:secret@p:3128"}, {"HTTP_PROXY", "http://q:80"}}});
  ASSERT_TRUE(variables.https && variables.http);
  EXPECT_EQ(variables.forScheme("https")->server, (ProxyServer{"p:3128", "ann", "secret"}));
  EXPECT_EQ(variables.forScheme("http")->server, (ProxyServer{"q:80", "", ""}));
}

TEST(ProxyChallengeTest, CredentialsInTheStrongestSchemeElseTheOwnLogonForNegotiateOrNtlm) {
  struct Case {
    uint32_t offered;
    bool credentials;
    ProxyAnswer want;
  } cases[] = {
      {kProxyAuthBasic, true, {kProxyAuthBasic, false}},
      {kProxyAuthBasic | kProxyAuthDigest, true, {kProxyAuthDigest, false}},
      {kProxyAuthBasic | kProxyAuthNtlm | kProxyAuthNegotiate, true, {kProxyAuthNegotiate, false}},
      {kProxyAuthBasic, false, {}},
      {kProxyAuthDigest | kProxyAuthBasic, false, {}},
      {kProxyAuthNtlm | kProxyAuthBasic, false, {kProxyAuthNtlm, true}},
      {kProxyAuthNegotiate | kProxyAuthNtlm, false, {kProxyAuthNegotiate, true}},
      {0, true, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(answerProxyChallenge(c.offered, c.credentials), c.want) << c.offered << " " << c.credentials;
  }
}

}  // namespace
}  // namespace ombrix
