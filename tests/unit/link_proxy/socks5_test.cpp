/*
 * Drives the client side of a SOCKS5 negotiation with no socket, against scripted proxy replies. A
 * script pairs the bytes the client must have ready with the answer to them; play() takes the
 * output first, then feeds the answer in pieces of the size asked for, so bytes beyond the reply
 * show up as unread. Limits on the target name and credentials are checked straight after
 * construction.
 */
#include "link/proxy/socks5.hpp"

#include <gtest/gtest.h>

#include <initializer_list>

namespace tovarek::proxy {
namespace {

using State = Socks5Negotiation::State;

// Ints let bytes above 127, such as 0xbb, be listed without a narrowing error. Appending char by
// char keeps zero bytes, at which a C string would end.
std::string bytes(std::initializer_list<int> list) {
  std::string s;
  for (int b : list) s += static_cast<char>(b);
  return s;
}

ProxyChoice socks(std::optional<std::string> user = {}, std::optional<std::string> password = {}) {
  return ProxyChoice{ProxyKind::socks5, "socks.test", 1080, std::move(user), std::move(password)};
}

// Plays the proxy's side: each step checks what we send, then answers with `reply`, fed in
// the sizes the socket code would ask for.
struct Step {
  std::string expectSent;
  std::string reply;
};

struct Played {
  State state;
  std::string text;
  std::string unread;  // reply bytes never asked for
};

// Stops after the first step that leaves the running state, so later steps are then not checked.
// The checks are EXPECT_* because ASSERT_* needs a function returning void. Output made by the
// last reply stays in n for the caller.
Played play(Socks5Negotiation& n, const std::vector<Step>& script) {
  std::string unread;
  for (const auto& step : script) {
    EXPECT_EQ(n.takeOutput(), step.expectSent);
    std::string_view reply = step.reply;
    while (n.state() == State::running && !reply.empty()) {
      std::size_t want = n.bytesWanted();
      EXPECT_GT(want, 0u);
      // substr clamps at the end: with 4 bytes wanted and 1 left, feed() gets that 1 and must
      // report it taken.
      std::size_t taken = n.feed(reply.substr(0, want));
      EXPECT_EQ(taken, std::min(want, reply.size()));
      reply.remove_prefix(taken);
    }
    unread += reply;
    if (n.state() != State::running) break;
  }
  return {n.state(), n.failureText(), unread};
}

const std::string kGreeting = bytes({5, 1, 0});
const std::string kGreetingWithAuth = bytes({5, 2, 0, 2});
// The length byte 12 counts "backend.test"; the port goes high byte first, 0x01 * 256 + 0xbb =
// 443.
const std::string kConnectName = bytes({5, 1, 0, 3, 12}) + "backend.test" + bytes({0x01, 0xbb});
const std::string kOkV4 = bytes({5, 0, 0, 1, 10, 0, 0, 1, 0x1f, 0x90});

// The fourth request byte tells the forms apart: 1 for IPv4, 4 for IPv6, 3 for a name behind its
// length byte. Brackets are dropped, and 127.1 is no full dotted quad, so it goes out as a 5-byte
// name.
TEST(Socks5, SendsNamesUnresolvedAndAddressesAsAddresses) {
  struct Case {
    const char* host;
    std::uint16_t port;
    std::string request;
  } cases[] = {
      {"backend.test", 443, kConnectName},
      {"10.1.2.3", 8080, bytes({5, 1, 0, 1, 10, 1, 2, 3, 0x1f, 0x90})},
      {"2001:db8::7", 80,
       bytes({5, 1, 0, 4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7, 0, 80})},
      {"[::1]", 1, bytes({5, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1})},
      {"127.1", 65535, bytes({5, 1, 0, 3, 5}) + "127.1" + bytes({0xff, 0xff})},
  };
  for (const auto& c : cases) {
    Socks5Negotiation n(c.host, c.port, socks());
    Played p = play(n, {{kGreeting, bytes({5, 0})}, {c.request, kOkV4}});
    EXPECT_EQ(p.state, State::done) << c.host << ": " << p.text;
  }
}

// Choosing method 2 puts one more exchange between greeting and request. The bytes after the last
// reply belong to the tunnel and must stay unread.
TEST(Socks5, AuthenticatesWithUserAndPasswordWhenTheProxyAsks) {
  Socks5Negotiation n("backend.test", 443, socks("alice", "s3cret"));
  Played p = play(n, {{kGreetingWithAuth, bytes({5, 2})},
                      {bytes({1, 5}) + "alice" + bytes({6}) + "s3cret", bytes({1, 0})},
                      {kConnectName, kOkV4 + "tunnel"}});
  EXPECT_EQ(p.state, State::done) << p.text;
  EXPECT_EQ(p.unread, "tunnel");
}

// A configured user only widens the offer: when the proxy picks method 0, the connect request
// follows at once and no credentials are sent.
TEST(Socks5, OffersAuthenticationButAcceptsNone) {
  Socks5Negotiation n("backend.test", 443, socks("alice"));
  Played p = play(n, {{kGreetingWithAuth, bytes({5, 0})}, {kConnectName, kOkV4}});
  EXPECT_EQ(p.state, State::done) << p.text;
}

TEST(Socks5, UserWithoutPasswordSendsAnEmptyOne) {
  Socks5Negotiation n("backend.test", 443, socks("alice"));
  Played p = play(n, {{kGreetingWithAuth, bytes({5, 2})},
                      {bytes({1, 5}) + "alice" + bytes({0}), bytes({1, 0})},
                      {kConnectName, kOkV4}});
  EXPECT_EQ(p.state, State::done) << p.text;
}

// The reply carries no total length, so it must be worked out from the address type. For the name
// "host" that is 4 + 1 + 4 + 2 = 11 bytes, and the Z behind them stays unread; one byte too many
// would swallow tunnel data.
TEST(Socks5, ReadsEveryBoundAddressFormExactly) {
  struct Case {
    std::string reply;
    std::string unread;
  } cases[] = {
      {kOkV4 + "X", "X"},
      {bytes({5, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 80}) + "XY", "XY"},
      {bytes({5, 0, 0, 3, 4}) + "host" + bytes({0, 80}) + "Z", "Z"},
      {bytes({5, 0, 0, 3, 0, 0, 80}), ""},
      {bytes({5, 0, 0, 3, 255}) + std::string(255, 'h') + bytes({0, 80}) + "Q", "Q"},
      {bytes({5, 0, 7, 1, 1, 2, 3, 4, 0, 80}), ""},  // a reserved byte that is not zero
  };
  for (const auto& c : cases) {
    Socks5Negotiation n("backend.test", 443, socks());
    Played p = play(n, {{kGreeting, bytes({5, 0})}, {kConnectName, c.reply}});
    EXPECT_EQ(p.state, State::done) << p.text;
    EXPECT_EQ(p.unread, c.unread);
  }
}

// The answer 0xff gives two texts, depending on whether authentication was offered. The unknown
// address types arrive with just the 4-byte head, so they must be refused before any address byte
// is read.
TEST(Socks5, FailsWithAClearTextForEveryRefusal) {
  struct Case {
    ProxyChoice proxy;
    std::vector<Step> script;
    const char* text;
  } cases[] = {
      {socks(),
       {{kGreeting, bytes({4, 0})}},
       "proxy: socks5: the proxy answered with version 4, not 5"},
      {socks(),
       {{kGreeting, bytes({5, 0xff})}},
       "proxy: socks5: the proxy requires authentication"},
      {socks("u", "p"),
       {{kGreetingWithAuth, bytes({5, 0xff})}},
       "proxy: socks5: the proxy accepted none of our authentication methods"},
      {socks(),
       {{kGreeting, bytes({5, 2})}},
       "proxy: socks5: the proxy chose authentication method 2, which was not offered"},
      {socks("u", "p"),
       {{kGreetingWithAuth, bytes({5, 1})}},
       "proxy: socks5: the proxy chose authentication method 1, which was not offered"},
      {socks("alice", "wrong"),
       {{kGreetingWithAuth, bytes({5, 2})},
        {bytes({1, 5}) + "alice" + bytes({5}) + "wrong", bytes({1, 1})}},
       "proxy: socks5: authentication failed for user alice"},
      {socks("alice", "pw"),
       {{kGreetingWithAuth, bytes({5, 2})},
        {bytes({1, 5}) + "alice" + bytes({2}) + "pw", bytes({9, 0})}},
       "proxy: socks5: the proxy answered the authentication with version 9"},
      {socks(),
       {{kGreeting, bytes({5, 0})}, {kConnectName, bytes({4, 0, 0, 1})}},
       "proxy: socks5: the proxy answered with version 4, not 5"},
      {socks(),
       {{kGreeting, bytes({5, 0})}, {kConnectName, bytes({5, 0, 0, 2})}},
       "proxy: socks5: the proxy answered with unknown address type 2"},
      {socks(),
       {{kGreeting, bytes({5, 0})}, {kConnectName, bytes({5, 0, 0, 0xff})}},
       "proxy: socks5: the proxy answered with unknown address type 255"},
  };
  for (const auto& c : cases) {
    Socks5Negotiation n("backend.test", 443, c.proxy);
    Played p = play(n, c.script);
    EXPECT_EQ(p.state, State::failed) << c.text;
    EXPECT_EQ(p.text, c.text);
    // A failed negotiation leaves its caller nothing to send and nothing to wait for.
    EXPECT_EQ(n.takeOutput(), "");
    EXPECT_EQ(n.bytesWanted(), 0u);
  }
}

TEST(Socks5, NamesEachReplyCode) {
  // Indexed by reply code; the empty entry fills the slot of code 0, success, which the loop
  // skips.
  const char* texts[] = {"",
                         "general SOCKS server failure",
                         "connection not allowed by ruleset",
                         "network unreachable",
                         "host unreachable",
                         "connection refused",
                         "TTL expired",
                         "command not supported",
                         "address type not supported",
                         "unknown reply code 9"};
  // Address type 9 in these replies is unknown as well, so the expected text also shows that the
  // reply code is judged before the address type.
  for (int code = 1; code <= 9; ++code) {
    Socks5Negotiation n("backend.test", 443, socks());
    // A failure ends at the reply's head, whatever follows it.
    Played p = play(n, {{kGreeting, bytes({5, 0})}, {kConnectName, bytes({5, code, 0, 9, 1, 2})}});
    EXPECT_EQ(p.state, State::failed);
    EXPECT_EQ(p.text,
              std::string("proxy: socks5: the proxy could not connect to backend.test:443: ") +
                  texts[code]);
    EXPECT_EQ(p.unread, bytes({1, 2}));
  }
}

// Cuts the 11-byte reply after 0 to 10 bytes. At each cut the negotiation must neither finish nor
// fail, and must still ask for more.
TEST(Socks5, WaitsForEveryByteOfATruncatedReply) {
  const std::string full = bytes({5, 0, 0, 3, 4}) + "host" + bytes({0, 80});
  for (std::size_t cut = 0; cut < full.size(); ++cut) {
    Socks5Negotiation n("backend.test", 443, socks());
    Played p = play(n, {{kGreeting, bytes({5, 0})}, {kConnectName, full.substr(0, cut)}});
    EXPECT_EQ(p.state, State::running) << cut;
    EXPECT_EQ(n.bytesWanted() > 0, true);
  }
}

// A one-byte length cannot hold 256, so construction itself must fail, before a greeting is ready
// to send.
TEST(Socks5, RefusesFieldsThatDoNotFitTheirLengthByte) {
  struct Case {
    std::string host;
    ProxyChoice proxy;
    const char* text;
  } cases[] = {
      {std::string(256, 'h'), socks(),
       "proxy: socks5: the target host name must be 1 to 255 bytes long"},
      {"", socks(), "proxy: socks5: the target host name must be 1 to 255 bytes long"},
      {"backend.test", socks(std::string(256, 'u'), "p"),
       "proxy: socks5: the user name must be at most 255 bytes long"},
      {"backend.test", socks("u", std::string(256, 'p')),
       "proxy: socks5: the password must be at most 255 bytes long"},
  };
  for (const auto& c : cases) {
    Socks5Negotiation n(c.host, 443, c.proxy);
    EXPECT_EQ(n.state(), State::failed);
    EXPECT_EQ(n.failureText(), c.text);
    EXPECT_EQ(n.takeOutput(), "");
  }
  // 255 is the largest length that fits, so all three fields may reach it at once.
  Socks5Negotiation longest(std::string(255, 'h'), 443,
                            socks(std::string(255, 'u'), std::string(255, 'p')));
  EXPECT_EQ(longest.state(), State::running);
}

// A user that is set but empty counts as none, even beside a password.
TEST(Socks5, EmptyUserNameOffersNoAuthentication) {
  Socks5Negotiation n("backend.test", 443, socks("", "p"));
  EXPECT_EQ(n.takeOutput(), kGreeting);
}

TEST(Socks5, PasswordNeverReachesAFailureText) {
  for (auto reply : {bytes({1, 1}), bytes({7, 0})}) {
    Socks5Negotiation n("backend.test", 443, socks("alice", "hunter2"));
    n.takeOutput();
    n.feed(bytes({5, 2}));
    n.takeOutput();
    n.feed(reply);
    // Without a failure there would be no text to search, and the check below would prove nothing.
    ASSERT_EQ(n.state(), State::failed);
    EXPECT_EQ(n.failureText().find("hunter2"), std::string::npos) << n.failureText();
  }
}

}  // namespace
}  // namespace tovarek::proxy
