#include "link/proxy/proxy_choice.hpp"

#include <gtest/gtest.h>

#include <map>

#include "tests/unit/hostile_user_info.hpp"

namespace tovarek::proxy {
namespace {

using Env = std::map<std::string, std::string, std::less<>>;

EnvLookup lookupIn(const Env& env) {
  return [&env](std::string_view name) {
    auto it = env.find(name);
    return it == env.end() ? std::string() : it->second;
  };
}

struct Want {
  Want() = default;
  Want(ProxyKind k, std::string h, std::uint16_t p, std::optional<std::string> u = {},
       std::optional<std::string> pw = {})
      : kind(k), host(std::move(h)), port(p), user(std::move(u)), password(std::move(pw)) {}

  ProxyKind kind = ProxyKind::direct;
  std::string host;
  std::uint16_t port = 0;
  std::optional<std::string> user;
  std::optional<std::string> password;
};

void expectChoice(const Env& env, std::string_view scheme, std::string_view host,
                  std::uint16_t port, const Want& want) {
  auto got = chooseProxy(scheme, host, port, lookupIn(env));
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->kind, want.kind);
  EXPECT_EQ(got->host, want.host);
  EXPECT_EQ(got->port, want.port);
  EXPECT_EQ(got->user, want.user);
  EXPECT_EQ(got->password, want.password);
}

const Want kDirect{};

TEST(ChooseProxy, TakesTheVariableOfTheSchemeUpperCaseFirst) {
  struct Case {
    Env env;
    const char* scheme;
    Want want;
  } cases[] = {
      {{}, "ws", kDirect},
      {{{"HTTP_PROXY", "http://up:3128"}, {"http_proxy", "http://low:3128"}},
       "ws",
       {ProxyKind::http, "up", 3128}},
      {{{"HTTP_PROXY", ""}, {"http_proxy", "http://low:3128"}},
       "ws",
       {ProxyKind::http, "low", 3128}},
      {{{"http_proxy", "http://low:3128"}}, "WS", {ProxyKind::http, "low", 3128}},
      // each scheme has its own variable
      {{{"HTTP_PROXY", "http://plain:1"}}, "wss", kDirect},
      {{{"HTTPS_PROXY", "http://tls:2"}}, "ws", kDirect},
      {{{"HTTPS_PROXY", "http://up:2"}, {"https_proxy", "http://low:2"}},
       "wss",
       {ProxyKind::http, "up", 2}},
      {{{"https_proxy", "socks5://low:1080"}}, "Wss", {ProxyKind::socks5, "low", 1080}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scheme);
    expectChoice(c.env, c.scheme, "backend.test", 443, c.want);
  }
}

TEST(ChooseProxy, ReadsTheProxyValue) {
  struct Case {
    const char* value;
    Want want;
  } cases[] = {
      {"http://proxy.corp:3128", {ProxyKind::http, "proxy.corp", 3128}},
      {"HTTP://Proxy.Corp", {ProxyKind::http, "Proxy.Corp", 80}},
      {"http://proxy.corp:", {ProxyKind::http, "proxy.corp", 80}},
      {"http://[2001:db8::5]:8080/", {ProxyKind::http, "2001:db8::5", 8080}},
      {"socks5://10.0.0.9:1080", {ProxyKind::socks5, "10.0.0.9", 1080}},
      // no scheme, or no host: the host and port of an http proxy
      {"proxy.corp:3128", {ProxyKind::http, "proxy.corp", 3128}},
      {"10.0.0.9:3128", {ProxyKind::http, "10.0.0.9", 3128}},
      {"proxy.corp", {ProxyKind::http, "proxy.corp", 80}},
      {"user:pw@proxy.corp:8000", {ProxyKind::http, "proxy.corp", 8000, "user", "pw"}},
      // user information, decoded; a password only when a colon gives one
      {"http://al%40ice:p%3Ass@proxy.corp:1", {ProxyKind::http, "proxy.corp", 1, "al@ice", "p:ss"}},
      {"http://alice@proxy.corp:1", {ProxyKind::http, "proxy.corp", 1, "alice", std::nullopt}},
      {"http://alice:@proxy.corp:1", {ProxyKind::http, "proxy.corp", 1, "alice", ""}},
      {"socks5://alice:pw@s:1080", {ProxyKind::socks5, "s", 1080, "alice", "pw"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    expectChoice({{"HTTPS_PROXY", c.value}}, "wss", "backend.test", 443, c.want);
  }
}

TEST(ChooseProxy, FailsForProxiesItCannotUseWithoutShowingThePassword) {
  struct Case {
    const char* value;
    const char* text;
  } cases[] = {
      {"https://proxy.corp:443", "proxy: unknown scheme: https"},
      {"socks4://proxy.corp:1080", "proxy: unknown scheme: socks4"},
      {"socks5h://u:topsecret@proxy.corp:1080", "proxy: unknown scheme: socks5h"},
      {"socks5://u:topsecret@proxy.corp", "proxy: the socks5 proxy in HTTPS_PROXY gives no port"},
      {"http://u:topsecret@proxy.corp:0", "proxy: invalid port 0 in HTTPS_PROXY"},
      {"http://u:topsecret@proxy.corp:65536", "proxy: invalid port 65536 in HTTPS_PROXY"},
      {"http://u:topsecret@:3128", "proxy: no proxy host in HTTPS_PROXY"},
      {"socks5://:1080", "proxy: no proxy host in HTTPS_PROXY"},
  };
  for (const auto& c : cases) {
    auto got = chooseProxy("wss", "backend.test", 443, lookupIn({{"HTTPS_PROXY", c.value}}));
    ASSERT_FALSE(got) << c.value;
    EXPECT_EQ(got.error(), c.text);
  }
  for (const char* value : {"http://u:topsecret@proxy corp:1", "u:topsecret@[::1:3128",
                            "http://u:topsecret@proxy.corp:12x"}) {
    auto got = chooseProxy("ws", "backend.test", 80, lookupIn({{"http_proxy", value}}));
    ASSERT_FALSE(got) << value;
    EXPECT_TRUE(got.error().starts_with("proxy: invalid proxy address in http_proxy: "))
        << got.error();
    EXPECT_EQ(got.error().find("topsecret"), std::string::npos) << got.error();
  }
}

// A password pasted as it is, with a '/', '?' or '#' in it, must neither reach a failure text
// (which repeats at every reconnect) nor be half taken for the proxy's host or port.
// A value that forgot its host puts the password where the port belongs; the failure says so
// without it, whether or not the value names its scheme.
TEST(ChooseProxy, APasswordInThePortsPlaceIsRefusedWithoutShowingIt) {
  struct Case {
    const char* value;
    const char* text;
  } cases[] = {
      {"http://alice:PaSsWoRd99",
       R"(proxy: invalid proxy address in HTTP_PROXY: parse "http://alice:xxxxx": invalid port )"
       R"(after host)"},
      {"alice:PaSsWoRd99",
       R"(proxy: invalid proxy address in HTTP_PROXY: parse "http://alice:xxxxx": invalid port )"
       R"(after host)"},
      {"socks5://alice:PaSsWoRd99",
       R"(proxy: invalid proxy address in HTTP_PROXY: parse "socks5://alice:xxxxx": invalid )"
       R"(port after host)"},
  };
  for (const auto& c : cases) {
    auto got = chooseProxy("ws", "backend.test", 80, lookupIn({{"HTTP_PROXY", c.value}}));
    ASSERT_FALSE(got) << c.value;
    EXPECT_EQ(got.error(), c.text);
  }
}

TEST(ChooseProxy, APastedPasswordIsReadWholeOrRefusedWithoutShowingIt) {
  for (const auto& c : hostile::urls(true)) {
    SCOPED_TRACE(c.text);
    for (const char* name : {"HTTP_PROXY", "https_proxy"}) {
      auto got = chooseProxy(name[0] == 'H' ? "ws" : "wss", "backend.test", 443,
                             lookupIn({{name, c.text}}));
      if (!got) {
        EXPECT_FALSE(hostile::showsPassword(got.error(), c.password)) << got.error();
        continue;
      }
      EXPECT_EQ(got->password, c.password);
      EXPECT_EQ(got->user, c.user);
      EXPECT_TRUE(got->address() == c.host || got->address() == c.host + ":80") << got->address();
    }
  }
}

TEST(ChooseProxy, SaysHowToWriteAPasswordThatEndsTheAuthorityEarly) {
  for (const char* value :
       {"http://alice:S3cr?etPass@proxy.corp:3128", "alice:S3cr?etPass@proxy.corp:3128",
        "alice:S3cr#et/Pass@proxy.corp:3128"}) {
    auto got = chooseProxy("wss", "backend.test", 443, lookupIn({{"HTTPS_PROXY", value}}));
    ASSERT_FALSE(got) << value;
    EXPECT_EQ(got.error(),
              R"(proxy: invalid proxy address in HTTPS_PROXY: "http://xxxxx@proxy.corp:3128": )"
              "a '/', '?' or '#' in the user name or password must be written %2F, %3F or %23");
  }
}

TEST(ChooseProxy, NoProxyLocalhostAndLoopbackGoDirect) {
  const Want proxied{ProxyKind::http, "p", 3128};
  struct Case {
    Env env;
    const char* host;
    std::uint16_t port;
    bool direct;
  } cases[] = {
      {{}, "backend.test", 443, false},
      {{}, "localhost", 443, true},
      {{}, "127.0.0.1", 443, true},
      {{}, "::1", 443, true},
      {{}, "[::1]", 443, true},
      {{{"NO_PROXY", "backend.test"}}, "backend.test", 443, true},
      {{{"no_proxy", "backend.test"}}, "backend.test", 443, true},
      {{{"NO_PROXY", "other.test"}, {"no_proxy", "backend.test"}}, "backend.test", 443, false},
      {{{"NO_PROXY", ""}, {"no_proxy", "backend.test"}}, "backend.test", 443, true},
      {{{"NO_PROXY", ".test:443"}}, "backend.test", 443, true},
      {{{"NO_PROXY", ".test:443"}}, "backend.test", 8443, false},
      {{{"NO_PROXY", "*"}}, "10.1.1.1", 1, true},
      {{{"NO_PROXY", "10.0.0.0/8"}}, "10.1.1.1", 1, true},
  };
  for (auto c : cases) {
    SCOPED_TRACE(c.host);
    c.env["HTTPS_PROXY"] = "http://p:3128";
    expectChoice(c.env, "wss", c.host, c.port, c.direct ? kDirect : proxied);
  }
}

TEST(ChooseProxy, CgiEnvironmentRefusesTheWsProxyBeforeAnythingElse) {
  const char* refusal = "proxy: refusing to use HTTP_PROXY while REQUEST_METHOD is set (CGI)";
  Env env = {{"HTTP_PROXY", "http://p:3128"}, {"REQUEST_METHOD", "GET"}, {"NO_PROXY", "*"}};
  for (const char* host : {"backend.test", "localhost", "127.0.0.1"}) {
    auto got = chooseProxy("ws", host, 80, lookupIn(env));
    ASSERT_FALSE(got) << host;
    EXPECT_EQ(got.error(), refusal);
  }
  auto lower = chooseProxy("ws", "backend.test", 80,
                           lookupIn({{"http_proxy", "http://p:3128"}, {"REQUEST_METHOD", "POST"}}));
  ASSERT_FALSE(lower);
  EXPECT_EQ(lower.error(), "proxy: refusing to use http_proxy while REQUEST_METHOD is set (CGI)");

  // Without a ws proxy, an empty REQUEST_METHOD, or for wss, nothing changes.
  expectChoice({{"REQUEST_METHOD", "GET"}}, "ws", "backend.test", 80, kDirect);
  expectChoice({{"HTTP_PROXY", "http://p:3128"}, {"REQUEST_METHOD", ""}}, "ws", "backend.test", 80,
               {ProxyKind::http, "p", 3128});
  expectChoice({{"HTTPS_PROXY", "http://p:3128"},
                {"HTTP_PROXY", "http://p:3128"},
                {"REQUEST_METHOD", "GET"}},
               "wss", "backend.test", 443, {ProxyKind::http, "p", 3128});
}

TEST(ChooseProxy, BypassedHostsNeverTripOverABadProxyValue) {
  expectChoice({{"HTTPS_PROXY", "https://p"}, {"NO_PROXY", "backend.test"}}, "wss", "backend.test",
               443, kDirect);
}

TEST(ProxyChoice, AddressIsWhatTheDialerTakes) {
  EXPECT_EQ((ProxyChoice{ProxyKind::http, "proxy.corp", 3128, {}, {}}.address()),
            "proxy.corp:3128");
  EXPECT_EQ((ProxyChoice{ProxyKind::socks5, "2001:db8::5", 1080, {}, {}}.address()),
            "[2001:db8::5]:1080");
}

}  // namespace
}  // namespace tovarek::proxy
