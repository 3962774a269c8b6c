/*
 * Checks how dialTcp turns a "host:port" text into a connected socket or an error text: splitting,
 * port range, lookup, the order of attempts, time limits and giving up. The fixture runs each dial
 * to its end on its own event loop against loopback peers, and passes in a lookup function so that
 * names resolve to chosen addresses without a name service. Most tests compare the error text,
 * since that is where the dial shows which stage and which address failed.
 */
#include "net/dial.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdlib>
#include <future>
#include <string>
#include <vector>

#include "base/net_error.hpp"
#include "loopback.hpp"
#include "net/dial_detail.hpp"

namespace tovarek::net {
namespace {

using namespace testing_loopback;
using asio::ip::make_address;

// Holds a stand-in lookup until the test ends, like a name service that never answers.
struct Gate {
  // Releases the lookups still blocked on the gate, which would otherwise wait for ever. They hold
  // copies of the shared future, so they do not need the Gate itself once it is open.
  ~Gate() { opened.set_value(); }
  std::promise<void> opened;
  std::shared_future<void> wait = opened.get_future().share();
};

// Each test gets a fresh fixture, and so an event loop on which no earlier test has left work.
class Dial : public ::testing::Test {
 protected:
  // Runs one dial to its end and hands back its result. The limit counts from the moment the
  // coroutine starts, and a negative one makes a deadline that has already passed.
  Result<tcp::socket> dial(const std::string& target, Clock::duration limit = 5s,
                           dial_detail::Lookup lookup = platform::lookupHost) {
    std::optional<Result<tcp::socket>> out;
    runToEnd(io, [&]() -> asio::awaitable<void> {
      out.emplace(co_await dial_detail::dialTcp(target, Clock::now() + limit, lookup));
    });
    // A failed ASSERT in runToEnd leaves only that function, so a dial that never finished shows
    // up here as an empty optional.
    if (!out) return Failure{"the dial did not end"};
    return std::move(*out);
  }

  // A name service that knows one name, with these addresses in this order.
  static dial_detail::Lookup answering(std::vector<asio::ip::address> addresses) {
    // The list is captured by value because the lookup outlives this call. The name asked for is
    // ignored: whatever the host, the answer is the same.
    return [addresses](const std::string&) { return platform::NameLookup{addresses, ""}; };
  }

  static std::string target(std::string_view host, std::uint16_t port) {
    return joinHostPort(host, std::int64_t{port});
  }

  asio::io_context io;
};

// The error text starts with what we compose; the operating system's words follow.
#define EXPECT_DIAL_ERROR(result, prefix)                                               \
  do {                                                                                  \
    ASSERT_FALSE((result).ok()) << "connected";                                         \
    EXPECT_EQ((result).error().rfind(prefix, 0), 0u) << (result).error();               \
    EXPECT_GT((result).error().size(), std::string(prefix).size()) << (result).error(); \
  } while (0)

// The splitting rules themselves are the URL module's and are tested with it; here, that each
// of its failures reaches the dial's text whole.
TEST_F(Dial, RejectsTargetsThatCannotBeSplit) {
  // Each reason must follow the target exactly as written: "::1:100" gives "dial tcp: address
  // ::1:100: too many colons in address". No system text follows, so the whole string is compared.
  struct Case {
    const char* target;
    const char* reason;
  } cases[] = {
      {"10.0.0.7", "missing port in address"},   {"", "missing port in address"},
      {"::1:100", "too many colons in address"}, {"[::1:100", "missing ']' in address"},
      {"a[b:100", "unexpected '[' in address"},  {"[a]:1]", "unexpected ']' in address"},
  };
  for (const auto& c : cases) {
    const auto r = dial(c.target);
    ASSERT_FALSE(r.ok()) << c.target;
    EXPECT_EQ(r.error(), std::string("dial tcp: address ") + c.target + ": " + c.reason);
  }
}

TEST_F(Dial, RejectsPortsThatAreNotDecimalsUpTo65535) {
  // 65536 is one past the range and the twenty-digit number does not fit in 64 bits either. The
  // error names the port text alone, without the host.
  for (const char* port :
       {"65536", "-1", "", "+80", "0x50", "http", "99999999999999999999", " 80"}) {
    const auto r = dial(std::string("127.0.0.1:") + port);
    ASSERT_FALSE(r.ok()) << port;
    EXPECT_EQ(r.error(), std::string("dial tcp: address ") + port + ": invalid port");
  }
}

TEST_F(Dial, ReachesLiteralsAndTheUnspecifiedAddressAt127001) {
  auto listener = listenOn(io, kV4);
  const auto port = listener.local_endpoint().port();
  for (const char* host : {"127.0.0.1", "", "0.0.0.0", "::", "0:0::0", "::ffff:127.0.0.1",
                           "::ffff:0.0.0.0", "localhost"}) {
    auto r = dial(target(host, port));
    ASSERT_TRUE(r.ok()) << host << ": " << r.error();
    EXPECT_EQ(r->remote_endpoint(), tcp::endpoint(kV4, port)) << host;
  }
}

TEST_F(Dial, ErrorTextsShowTheAddressBeforeReplacement) {
  const auto port = refusedPort(io);
  const std::string p = std::to_string(port);
  struct Case {
    const char* host;
    std::string shown;
  } cases[] = {
      {"127.0.0.1", "127.0.0.1:" + p}, {"", ":" + p},
      {"0.0.0.0", "0.0.0.0:" + p},     {"::", "[::]:" + p},
      {"0:0::0", "[::]:" + p},         {"::ffff:127.0.0.1", "127.0.0.1:" + p},
  };
  for (const auto& c : cases) {
    const auto r = dial(target(c.host, port));
    EXPECT_DIAL_ERROR(r, "dial tcp " + c.shown + ": connectex: ");
  }
  // Port 0 passes the range test; the system refuses it.
  EXPECT_DIAL_ERROR(dial("127.0.0.1:0"), "dial tcp 127.0.0.1:0: connectex: ");
}

TEST_F(Dial, IPv6Loopback) {
  if (!haveIPv6Loopback()) GTEST_SKIP() << "no IPv6 loopback here";
  auto listener = listenOn(io, kV6);
  const auto port = listener.local_endpoint().port();
  auto r = dial(target("::1", port));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->remote_endpoint(), tcp::endpoint(kV6, port));

  // From here on the port must refuse. The macro repeats its argument in each check, so a dial
  // written inside it runs again for every one of them.
  listener.close();
  EXPECT_DIAL_ERROR(dial(target("::1", port)),
                    "dial tcp [::1]:" + std::to_string(port) + ": connectex: ");
  // A zone is shown as written.
  EXPECT_DIAL_ERROR(dial(target("::1%lo", port)),
                    "dial tcp [::1%lo]:" + std::to_string(port) + ": connectex: ");
}

TEST_F(Dial, AnAddressThatNeverAnswersTimesOut) {
  SilentListener silent(io, kV4);
  const auto r = dial(target("127.0.0.1", silent.port()), 500ms);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "dial tcp 127.0.0.1:" + std::to_string(silent.port()) + ": i/o timeout");
}

TEST_F(Dial, NoTimeLeftIsATimeOut) {
  // Records whether the lookup was called: with the deadline already past, the dial must fail
  // before it asks for the name. The two texts differ because a literal has an address to report
  // and a name has only itself.
  bool looked = false;
  const auto lookup = [&](const std::string&) {
    looked = true;
    return platform::NameLookup{{kV4}, ""};
  };
  EXPECT_EQ(dial("127.0.0.1:9", -1ms).error(), "dial tcp 127.0.0.1:9: i/o timeout");
  EXPECT_EQ(dial("printer.test:9", -1ms, lookup).error(),
            "dial tcp: lookup printer.test: i/o timeout");
  EXPECT_FALSE(looked);
}

TEST_F(Dial, AHangingLookupDoesNotHoldTheCallerPastItsLimit) {
  Gate gate;
  // Captures the shared future by value, not the gate, since this call can still be blocked after
  // the dial has returned and the test is ending.
  const auto hanging = [wait = gate.wait](const std::string&) {
    wait.wait();
    return platform::NameLookup{{kV4}, ""};
  };
  const auto r = dial("printer.test:9100", 200ms, hanging);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "dial tcp: lookup printer.test: i/o timeout");
}

TEST_F(Dial, LookupFailuresCarryTheNameServicesReason) {
  for (const char* reason : {"no such host", "Temporary failure in name resolution"}) {
    // No addresses and a reason is how a lookup reports failure; the reason must come through
    // unchanged.
    const auto failing = [reason](const std::string&) { return platform::NameLookup{{}, reason}; };
    EXPECT_EQ(dial("printer.test:9100", 5s, failing).error(),
              std::string("dial tcp: lookup printer.test: ") + reason);
  }
}

TEST_F(Dial, ANameThatResolvesToTheUnspecifiedAddressGoesTo127001) {
  auto listener = listenOn(io, kV4);
  const auto port = listener.local_endpoint().port();
  auto r = dial(target("printer.test", port), 5s, answering({make_address("0.0.0.0")}));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->remote_endpoint(), tcp::endpoint(kV4, port));

  listener.close();
  EXPECT_DIAL_ERROR(dial(target("printer.test", port), 5s, answering({make_address("0.0.0.0")})),
                    "dial tcp 0.0.0.0:" + std::to_string(port) + ": connectex: ");
}

TEST_F(Dial, AddressesOfOneFamilyAreTriedInTurnAndTheFirstErrorReported) {
  auto listener = listenOn(io, kV4);
  const auto port = listener.local_endpoint().port();
  const auto other = make_address("127.0.0.2");
  auto r = dial(target("printer.test", port), 5s, answering({other, kV4}));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->remote_endpoint(), tcp::endpoint(kV4, port));

  listener.close();
  EXPECT_DIAL_ERROR(dial(target("printer.test", port), 5s, answering({kV4, other})),
                    "dial tcp 127.0.0.1:" + std::to_string(port) + ": connectex: ");
}

TEST_F(Dial, WhenTimeRunsOutTheFirstUntriedAddressIsReported) {
  // Under 2 s left, the first attempt takes all of it and the second is never made.
  SilentListener first(io, kV4);
  // A target carries one port for all its addresses, so the second peer has to take the first
  // one's port number.
  SilentListener second(io, make_address("127.0.0.2"), first.port());
  const auto r =
      dial(target("printer.test", first.port()), 1s, answering({kV4, make_address("127.0.0.2")}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "dial tcp 127.0.0.2:" + std::to_string(first.port()) + ": i/o timeout");
}

// A skip in SetUp keeps the test body from running, so the tests below can count on both families.
class DialBothFamilies : public Dial {
 protected:
  void SetUp() override {
    if (!haveIPv6Loopback()) GTEST_SKIP() << "no IPv6 loopback here";
  }
};

TEST_F(DialBothFamilies, FallbacksStartAtOnceWhenThePrimariesHaveFailed) {
  auto listener = listenOn(io, kV4);
  const auto port = listener.local_endpoint().port();
  auto r = dial(target("printer.test", port), 5s, answering({kV6, kV4}));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->remote_endpoint(), tcp::endpoint(kV4, port));
}

TEST_F(DialBothFamilies, FallbacksWinWhileThePrimariesHang) {
  SilentListener silent(io, kV4);
  // The same port on ::1, so that one target meets a silent IPv4 peer and an accepting IPv6 one.
  // Connecting well within the 5 s limit depends on the fallback not waiting for the primary to
  // fail.
  auto listener = listenOn(io, kV6, silent.port());
  auto r = dial(target("printer.test", silent.port()), 5s, answering({kV4, kV6}));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->remote_endpoint(), tcp::endpoint(kV6, silent.port()));
}

TEST_F(DialBothFamilies, WhenBothFailThePrimariesErrorIsReported) {
  const auto port = refusedPort(io);
  const std::string p = std::to_string(port);
  // Both orders are tried, which shows that the reported family follows the order of the answer
  // and is not fixed to IPv4 or IPv6.
  EXPECT_DIAL_ERROR(dial(target("printer.test", port), 5s, answering({kV4, kV6})),
                    "dial tcp 127.0.0.1:" + p + ": connectex: ");
  EXPECT_DIAL_ERROR(dial(target("printer.test", port), 5s, answering({kV6, kV4})),
                    "dial tcp [::1]:" + p + ": connectex: ");
}

// A caller that gives up on a dial (its own limit, a stop) gets control back at once, and the
// attempts, timers and lookups left behind end without touching anything of the caller. The
// dial's own limit is far away: a dial that ignored the caller would hang the test.
TEST_F(DialBothFamilies, ACallerMayGiveUpAtAnyPoint) {
  using namespace asio::experimental::awaitable_operators;
  SilentListener silentV4(io, kV4);
  SilentListener silentV6(io, kV6, silentV4.port());
  Gate gate;
  const dial_detail::Lookup hanging = [wait = gate.wait](const std::string&) {
    wait.wait();
    return platform::NameLookup{{kV4}, ""};
  };
  const dial_detail::Lookup both = [](const std::string&) {
    return platform::NameLookup{{kV4, kV6}, ""};
  };
  const std::string silentTarget = target("127.0.0.1", silentV4.port());
  const std::string nameTarget = target("printer.test", silentV4.port());
  // The three cases are abandoned at different stages: while connecting to a literal, while a
  // lookup hangs, and while addresses of both families stay silent.
  struct Case {
    const std::string& target;
    const dial_detail::Lookup& lookup;
  } cases[] = {{silentTarget, both}, {nameTarget, hanging}, {nameTarget, both}};
  int index = 0;
  for (const auto& c : cases) {
    ++index;
    for (const auto after : {0ms, 100ms, 400ms}) {
      bool gaveUp = false;
      // After the coroutine ends, runToEnd goes on running io until it has no work left or the
      // bound is reached, so what an abandoned dial left there gets to run before the next round.
      runToEnd(io, [&]() -> asio::awaitable<void> {
        asio::steady_timer timer(io, after);
        // The || operator finishes with the side that ends first and cancels the other. Index 0 is
        // the dial and 1 the timer, so 1 means that the caller gave up.
        auto first = co_await (dial_detail::dialTcp(c.target, Clock::now() + 1h, c.lookup) ||
                               timer.async_wait(kAwait));
        gaveUp = first.index() == 1;
      });
      EXPECT_TRUE(gaveUp) << "case " << index << " after " << after.count() << " ms";
    }
  }
}

// Only where the test runs in a network namespace of its own, so the query cannot leave.
TEST(SystemNameService, AnUnknownNameFailsWithTheLookupText) {
  if (!std::getenv("TOVAREK_PRIVATE_NETWORK")) GTEST_SKIP() << "needs a private network";
  asio::io_context io;
  std::optional<Result<tcp::socket>> out;
  runToEnd(io, [&]() -> asio::awaitable<void> {
    out.emplace(co_await dialTcp("printer.invalid:9100", Clock::now() + 5s));
  });
  // An empty result counts as a failure too, and stops the test before the error is read.
  ASSERT_TRUE(out && !out->ok());
  EXPECT_EQ(out->error().rfind("dial tcp: lookup printer.invalid: ", 0), 0u) << out->error();
}

}  // namespace
}  // namespace tovarek::net
