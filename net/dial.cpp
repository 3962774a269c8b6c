#include "net/dial.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "base/ip_literal.hpp"
#include "base/net_error.hpp"
#include "base/url.hpp"
#include "net/await.hpp"
#include "net/dial_detail.hpp"
#include "net/endpoint.hpp"
#include "net/thrown.hpp"

namespace tovarek::net {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
namespace this_coro = asio::this_coro;
using Clock = std::chrono::steady_clock;
using namespace asio::experimental::awaitable_operators;

// Only a caller that gives up on the dial sees this.
constexpr std::string_view kCanceled = "operation was canceled";

std::string dialError(std::string_view addr, std::string_view cause) {
  return NetError{"dial", "tcp", "", std::string(addr), std::string(cause)}.text();
}

// One address to try: where the connection goes, and how error texts name it. The two differ
// for an unspecified address, which is reached at 127.0.0.1 but keeps its own name.
struct Candidate {
  tcp::endpoint endpoint;
  std::string shown;
};

// The first family's addresses are tried at once, the other's a little later.
struct Plan {
  std::vector<Candidate> primaries;
  std::vector<Candidate> fallbacks;
};

// An IPv4-mapped IPv6 address is an IPv4 one: Windows sockets are IPv6-only by default.
asio::ip::address unmapped(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return a;
}

// A zone is an interface number, or a name that the system knows.
std::uint32_t zoneIndex(std::string_view zone) {
  std::uint64_t value = 0;
  for (const char c : zone) {
    if (c < '0' || c > '9') return platform::interfaceIndex(std::string(zone));
    value = value * 10 + unsigned(c - '0');
    if (value > 0xffffffffu) return 0;
  }
  return std::uint32_t(value);
}

struct Literal {
  asio::ip::address address;
  std::string shown;  // the zone as written, not as the system names the interface
};

// A text that is no literal goes to the name service, which decides for itself.
std::optional<Literal> parseLiteral(std::string_view host) {
  if (host.find('\0') != std::string_view::npos) return std::nullopt;
  if (host.find(':') == std::string_view::npos) {
    const auto v4 = parseIPv4Literal(host);
    if (!v4) return std::nullopt;
    const auto address = toAddress(*v4);
    return Literal{address, address.to_string()};
  }
  // The zone is ours to read: an empty one is no zone, and an IPv4 address written as IPv6
  // drops it.
  const auto percent = host.find('%');
  const auto ip = parseIPv6Literal(host.substr(0, percent));
  if (!ip) return std::nullopt;
  if (const auto v4 = ip->unmapped(); !v4.v6) {
    const auto address = toAddress(v4);
    return Literal{address, address.to_string()};
  }
  auto v6 = toAddress(*ip).to_v6();
  std::string shown = v6.to_string();
  if (percent != std::string_view::npos && percent + 1 < host.size()) {
    const auto zone = host.substr(percent + 1);
    v6.scope_id(zoneIndex(zone));
    shown += '%';
    shown += zone;
  }
  return Literal{v6, std::move(shown)};
}

Candidate candidateFor(const asio::ip::address& address, std::string_view shownHost,
                       std::uint16_t port) {
  const asio::ip::address to =
      address.is_unspecified() ? asio::ip::address(asio::ip::address_v4::loopback()) : address;
  return {tcp::endpoint(to, port), joinHostPort(shownHost, std::to_string(port))};
}

// A lookup in progress cannot be cancelled, and a caller must never wait for one past its
// deadline. So the lookup runs on a thread of its own and hands its answer over through this
// state; a caller that has left takes nothing, and the thread drops the answer when it ends.
struct LookupHandoff {
  std::mutex mutex;
  std::optional<platform::NameLookup> answer;
  asio::steady_timer* waiter = nullptr;  // the caller's timer while the caller waits
};

// The answer, or nothing when the deadline came first.
asio::awaitable<std::optional<platform::NameLookup>> lookupUntil(
    std::string host, Clock::time_point deadline, const dial_detail::Lookup& lookup) {
  if (Clock::now() >= deadline || cancelRequested(co_await this_coro::cancellation_state))
    co_return std::nullopt;
  const auto ex = co_await this_coro::executor;
  asio::steady_timer timer(ex, deadline);
  auto handoff = std::make_shared<LookupHandoff>();
  handoff->waiter = &timer;
  try {
    std::thread([handoff, ex, host, lookup] {
      auto answer = lookup(host);
      const std::lock_guard lock(handoff->mutex);
      handoff->answer = std::move(answer);
      // Posted while the caller provably still waits: its executor is alive.
      if (handoff->waiter)
        asio::post(ex, [handoff] {
          const std::lock_guard lock(handoff->mutex);
          if (handoff->waiter) handoff->waiter->cancel();
        });
    }).detach();
  } catch (const std::system_error& e) {
    co_return platform::NameLookup{{}, e.code().message()};
  }
  co_await timer.async_wait(kAwait);
  const std::lock_guard lock(handoff->mutex);
  handoff->waiter = nullptr;
  co_return std::move(handoff->answer);
}

asio::awaitable<Result<Plan>> planFor(std::string_view host, std::uint16_t port,
                                      Clock::time_point deadline,
                                      const dial_detail::Lookup& lookup) {
  Plan plan;
  if (host.empty()) {
    plan.primaries.push_back(candidateFor(asio::ip::address_v4::any(), "", port));
    co_return plan;
  }
  if (const auto literal = parseLiteral(host)) {
    plan.primaries.push_back(candidateFor(literal->address, literal->shown, port));
    co_return plan;
  }
  const std::string lookupFor = "lookup " + std::string(host) + ": ";
  const auto answer = co_await lookupUntil(std::string(host), deadline, lookup);
  if (!answer) co_return Failure{dialError("", lookupFor + std::string(kTimeoutCause))};
  if (answer->addresses.empty()) co_return Failure{dialError("", lookupFor + answer->failure)};
  const bool firstIsV4 = unmapped(answer->addresses.front()).is_v4();
  for (const auto& resolved : answer->addresses) {
    const auto address = unmapped(resolved);
    auto& list = address.is_v4() == firstIsV4 ? plan.primaries : plan.fallbacks;
    list.push_back(candidateFor(address, address.to_string(), port));
  }
  co_return plan;
}

asio::awaitable<Result<tcp::socket>> dialOne(const Candidate& to, Clock::time_point until) {
  const auto ex = co_await this_coro::executor;
  tcp::socket socket(ex);
  asio::steady_timer timer(ex, until);
  auto first = co_await (socket.async_connect(to.endpoint, kAwait) || timer.async_wait(kAwait));
  const auto [ec] = first.index() == 0 ? std::get<0>(first) : std::get<1>(first);
  if (ec == asio::error::operation_aborted) co_return Failure{dialError(to.shown, kCanceled)};
  if (first.index() == 1) co_return Failure{dialError(to.shown, kTimeoutCause)};
  if (ec) co_return Failure{dialError(to.shown, sysCause(SysCall::connect, ec))};
  co_return std::move(socket);
}

// What is left of the limit, shared among the addresses not yet tried, but enough for a slow
// network where that share is small.
Clock::time_point attemptDeadline(Clock::time_point now, Clock::time_point deadline,
                                  std::size_t untried) {
  const Clock::duration left = deadline - now;
  Clock::duration share = left / static_cast<Clock::rep>(untried);
  if (share < dial_detail::kMinAttemptTime)
    share = std::min<Clock::duration>(left, dial_detail::kMinAttemptTime);
  return now + share;
}

// One address after the other. Reports the first attempt's error, or, when the limit ran out
// before every address was tried, the time-out of the first one left.
asio::awaitable<Result<tcp::socket>> dialSerial(const std::vector<Candidate>& list,
                                                Clock::time_point deadline) {
  std::optional<Failure> first;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (cancelRequested(co_await this_coro::cancellation_state)) break;
    const auto now = Clock::now();
    if (now >= deadline) co_return Failure{dialError(list[i].shown, kTimeoutCause)};
    auto connected = co_await dialOne(list[i], attemptDeadline(now, deadline, list.size() - i));
    if (connected) co_return connected;
    if (!first) first = connected.failure();
  }
  if (!first) first = Failure{dialError("", kCanceled)};
  co_return std::move(*first);
}

// The two lists of a name with addresses of both families race each other. Whichever connects
// first wins and the other is cancelled; a list that fails waits for the other, so that the
// race ends only once both have failed, with the primaries' error.
struct Race {
  explicit Race(const asio::any_io_executor& ex)
      : fallbackStart(ex, Clock::now() + dial_detail::kFallbackDelay) {}
  asio::steady_timer fallbackStart;
  std::optional<Failure> primaryFailure;
  bool fallbacksFailed = false;
};

// Ends only when cancelled, that is when the other list has ended the race.
asio::awaitable<void> waitForOtherList() {
  if (cancelRequested(co_await this_coro::cancellation_state)) co_return;
  asio::steady_timer never(co_await this_coro::executor, Clock::time_point::max());
  co_await never.async_wait(kAwait);
}

asio::awaitable<Result<tcp::socket>> dialPrimaries(const std::vector<Candidate>& list,
                                                   Clock::time_point deadline, Race& race) {
  co_await this_coro::throw_if_cancelled(false);
  auto connected = co_await dialSerial(list, deadline);
  if (connected) co_return connected;
  race.primaryFailure = connected.failure();
  race.fallbackStart.cancel();
  if (!race.fallbacksFailed) co_await waitForOtherList();
  co_return std::move(*race.primaryFailure);
}

asio::awaitable<Result<tcp::socket>> dialFallbacks(const std::vector<Candidate>& list,
                                                   Clock::time_point deadline, Race& race) {
  co_await this_coro::throw_if_cancelled(false);
  if (!race.primaryFailure && !cancelRequested(co_await this_coro::cancellation_state))
    co_await race.fallbackStart.async_wait(kAwait);
  if (cancelRequested(co_await this_coro::cancellation_state))
    co_return Failure{dialError("", kCanceled)};
  auto connected = co_await dialSerial(list, deadline);
  if (connected) co_return connected;
  race.fallbacksFailed = true;
  if (!race.primaryFailure) co_await waitForOtherList();
  if (race.primaryFailure) co_return std::move(*race.primaryFailure);
  co_return connected;
}

asio::awaitable<Result<tcp::socket>> dialParallel(const Plan& plan, Clock::time_point deadline) {
  if (plan.fallbacks.empty()) co_return co_await dialSerial(plan.primaries, deadline);
  // The lists run as threads of their own, which would not know that this one was cancelled.
  if (cancelRequested(co_await this_coro::cancellation_state))
    co_return Failure{dialError("", kCanceled)};
  Race race(co_await this_coro::executor);
  auto first = co_await (dialPrimaries(plan.primaries, deadline, race) ||
                         dialFallbacks(plan.fallbacks, deadline, race));
  co_return std::visit([](auto& r) { return Result<tcp::socket>(std::move(r)); }, first);
}

asio::awaitable<Result<tcp::socket>> dialTarget(std::string_view target, Clock::time_point deadline,
                                                const dial_detail::Lookup& lookup) {
  auto split = splitHostPort(target);
  if (!split) co_return Failure{dialError("", split.error())};
  const auto& [host, portText] = *split;
  const auto port = parsePort(portText);
  if (!port) co_return Failure{dialError("", "address " + portText + ": invalid port")};
  auto plan = co_await planFor(host, *port, deadline, lookup);
  if (!plan) co_return plan.failure();
  co_return co_await dialParallel(*plan, deadline);
}

// A caller that gives up must get a failure value, not an exception thrown from whichever wait
// comes next. That is a setting of the whole coroutine thread, so the dial runs as a thread of
// its own rather than change the caller's.
asio::awaitable<std::optional<Result<tcp::socket>>> dialThread(std::string target,
                                                               Clock::time_point deadline,
                                                               dial_detail::Lookup lookup) {
  co_await this_coro::throw_if_cancelled(false);
  co_return co_await dialTarget(target, deadline, lookup);
}

}  // namespace

namespace dial_detail {

boost::asio::awaitable<Result<tcp::socket>> dialTcp(std::string_view target,
                                                    Clock::time_point deadline, Lookup lookup) {
  // The dial's own thread would not know of a cancellation that has already come.
  if (cancelRequested(co_await this_coro::cancellation_state))
    co_return Failure{dialError("", kCanceled)};
  const auto ex = co_await this_coro::executor;
  auto [thrown, dialled] = co_await asio::co_spawn(
      ex, dialThread(std::string(target), deadline, std::move(lookup)), kAwait);
  if (thrown) co_return Failure{dialError("", exceptionText(thrown))};
  if (!dialled) co_return Failure{dialError("", "operation failed")};
  co_return std::move(*dialled);
}

}  // namespace dial_detail

boost::asio::awaitable<Result<tcp::socket>> dialTcp(std::string_view target,
                                                    Clock::time_point deadline) {
  return dial_detail::dialTcp(target, deadline, platform::lookupHost);
}

}  // namespace tovarek::net
