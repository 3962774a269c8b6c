#include "delivery/end_wait.hpp"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/net_error.hpp"

namespace tovarek::delivery {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Ms = std::chrono::milliseconds;
namespace error = boost::asio::error;

// Times are milliseconds after the sending side was shut down.
Clock::time_point at(long ms) { return Clock::time_point{} + 1h + Ms(ms); }

constexpr EndLimits kLimits{.quiet = 250ms, .talk = 2s, .overall = 300s};
constexpr std::uint64_t kWritten = 1234;

std::optional<platform::SendQueue> unacked(std::uint64_t n) { return platform::SendQueue{n}; }
std::optional<platform::SendQueue> gone(std::uint64_t n) { return platform::SendQueue{n, true}; }
constexpr std::optional<platform::SendQueue> kCannotTell;

// One look: when, the system's reading, and what the printer had done by then.
struct Look {
  long ms;
  std::optional<platform::SendQueue> queue;
  bool ended = false;
  boost::system::error_code failed{};
  std::optional<long> heardMs{};
  boost::system::error_code shutdown{};
};

EndVerdict waitUntil(long ms) { return EndVerdict::waitUntil(at(ms)); }
const EndVerdict kPrinted = EndVerdict::printed();
EndVerdict failed(std::string cause) { return EndVerdict::failed(std::move(cause)); }
EndVerdict failedBy(boost::system::error_code ec, std::string after = "") {
  return failed(sysCause(SysCall::send, ec) + after);
}
const EndVerdict kTimedOut = failed("i/o timeout");

struct Step {
  Look look;
  EndVerdict verdict;
};

struct Case {
  const char* name;
  std::vector<Step> steps;
};

void run(const Case& c) {
  EndWait end(at(0), kWritten, kLimits);
  for (std::size_t i = 0; i < c.steps.size(); ++i) {
    const Look& look = c.steps[i].look;
    PrinterSide side{look.ended, look.failed, std::nullopt};
    if (look.heardMs) side.lastHeard = at(*look.heardMs);
    const auto verdict = end.next({at(look.ms), look.queue, side, look.shutdown});
    EXPECT_EQ(verdict.kind, c.steps[i].verdict.kind) << c.name << ", look " << i;
    EXPECT_EQ(verdict.cause, c.steps[i].verdict.cause) << c.name << ", look " << i;
    if (verdict.kind == EndVerdict::Kind::Wait) {
      EXPECT_EQ((verdict.until - at(0)) / 1ms, (c.steps[i].verdict.until - at(0)) / 1ms)
          << c.name << ", look " << i;
    }
  }
}

const std::string kAckedAll = " after the printer acknowledged all 1234 bytes";

TEST(EndWait, APrinterThatTakesEveryByteEndsTheJob) {
  const Case cases[] = {
      {"closes with everything acknowledged", {{{0, unacked(0), true}, kPrinted}}},
      {"both sides gone, nothing unacknowledged", {{{0, gone(0), true}, kPrinted}}},
      {"closes before the tail is acknowledged: waits for it",
       {{{0, unacked(100), true}, waitUntil(1)},
        {{1, unacked(100), true}, waitUntil(3)},
        {{3, unacked(0), true}, kPrinted}}},
      {"silent, acknowledges everything: quiet from the shutdown on",
       {{{0, unacked(0)}, waitUntil(250)}, {{250, unacked(0)}, kPrinted}}},
      {"silent, acknowledges late: the quiet period has passed already",
       {{{0, unacked(10)}, waitUntil(1)}, {{400, unacked(0)}, kPrinted}}},
      {"spoke during the write: the talk limit from the acknowledgement",
       {{{0, unacked(10), false, {}, -5000}, waitUntil(1)},
        {{1, unacked(0), false, {}, -5000}, waitUntil(2001)},
        {{1500, unacked(0), false, {}, 1200}, waitUntil(2001)},
        {{2001, unacked(0), false, {}, 1200}, kPrinted}}},
      {"spoke, then closes within the talk limit",
       {{{0, unacked(0), false, {}, -1}, waitUntil(2000)},
        {{700, unacked(0), true, {}, 650}, kPrinted}}},
      {"the system cannot tell: silence stands for the acknowledgement",
       {{{0, kCannotTell}, waitUntil(250)}, {{250, kCannotTell}, kPrinted}}},
      {"the system cannot tell, the printer closes", {{{0, kCannotTell, true}, kPrinted}}},
      {"the system cannot tell, the printer spoke",
       {{{0, kCannotTell, false, {}, -3}, waitUntil(2000)},
        {{2000, kCannotTell, false, {}, 1900}, kPrinted}}},
  };
  for (const auto& c : cases) run(c);
}

TEST(EndWait, APrinterThatDoesNotTakeEveryByteFailsTheJob) {
  const Case cases[] = {
      {"resets with the tail unacknowledged",
       {{{0, unacked(100)}, waitUntil(1)},
        {{5, gone(100), false, error::connection_reset}, failedBy(error::connection_reset)}}},
      {"gone with the tail unacknowledged, after closing its side",
       {{{0, unacked(100), true}, waitUntil(1)},
        {{1, gone(100), true}, failedBy(error::connection_reset)}}},
      {"its side fails otherwise",
       {{{0, unacked(100), false, error::timed_out}, failedBy(error::timed_out)}}},
      {"the sending side cannot be shut down",
       {{{0, unacked(0), false, {}, {}, error::not_connected}, failedBy(error::not_connected)}}},
      {"a reset already seen comes before the failed shutdown",
       {{{0, gone(7), false, error::connection_reset, {}, error::not_connected},
         failedBy(error::connection_reset)}}},
      {"takes nothing more and says nothing for the whole bound",
       {{{0, unacked(100)}, waitUntil(1)},
        {{1, unacked(100)}, waitUntil(3)},
        {{3, unacked(100)}, waitUntil(7)},
        {{7, unacked(100)}, waitUntil(15)},
        {{15, unacked(100)}, waitUntil(31)},
        {{31, unacked(100)}, waitUntil(63)},
        {{63, unacked(100)}, waitUntil(113)},
        {{299'990, unacked(100)}, waitUntil(300'000)},
        {{300'000, unacked(100)}, kTimedOut}}},
      {"the cause of a reset after every byte was acknowledged says so",
       {{{0, unacked(100)}, waitUntil(1)},
        {{1, unacked(0)}, waitUntil(250)},
        {{100, unacked(0), false, error::connection_reset},
         failedBy(error::connection_reset, kAckedAll)}}},
      {"acknowledged seen only with the reset itself",
       {{{0, unacked(100)}, waitUntil(1)},
        {{1, gone(0), false, error::connection_reset},
         failedBy(error::connection_reset, kAckedAll)}}},
      {"a reset while the system cannot tell is only a reset",
       {{{0, kCannotTell, false, error::connection_reset}, failedBy(error::connection_reset)}}},
      {"a failure other than a reset after every byte was acknowledged",
       {{{0, unacked(0), false, error::timed_out}, failedBy(error::timed_out)}}},
  };
  for (const auto& c : cases) run(c);
}

// The bound is on a lack of progress: a printer that goes on taking the tail, or talking, however
// slowly, is waited for; one that stops doing both is given up the whole bound after it stopped.
TEST(EndWait, TheBoundRestartsWheneverThePrinterTakesMoreOrSpeaks) {
  const Case cases[] = {
      {"takes a little more every four minutes",
       {{{0, unacked(3000)}, waitUntil(1)},
        {{240'000, unacked(2000)}, waitUntil(240'002)},
        {{480'000, unacked(1000)}, waitUntil(480'004)},
        {{720'000, unacked(1000)}, waitUntil(720'008)},
        {{779'999, unacked(1000)}, waitUntil(780'000)},
        {{780'000, unacked(1000)}, kTimedOut}}},
      {"takes the last of the tail after six minutes in all",
       {{{0, unacked(3000)}, waitUntil(1)},
        {{200'000, unacked(10)}, waitUntil(200'002)},
        {{360'000, unacked(0), true}, kPrinted}}},
      {"the first reading is not progress, however small",
       {{{0, unacked(5)}, waitUntil(1)}, {{300'000, unacked(5)}, kTimedOut}}},
      {"a reading that rises (a resent FIN) is not progress either",
       {{{0, unacked(5)}, waitUntil(1)},
        {{100'000, unacked(6)}, waitUntil(100'002)},
        {{300'000, unacked(6)}, kTimedOut}}},
      {"speaks while the tail waits",
       {{{0, unacked(100)}, waitUntil(1)},
        {{299'000, unacked(100), false, {}, 290'000}, waitUntil(299'002)},
        {{589'999, unacked(100), false, {}, 290'000}, waitUntil(590'000)},
        {{590'000, unacked(100), false, {}, 290'000}, kTimedOut}}},
      {"spoke during the write only: counts from the shutdown",
       {{{0, unacked(100), false, {}, -60'000}, waitUntil(1)},
        {{300'000, unacked(100), false, {}, -60'000}, kTimedOut}}},
  };
  for (const auto& c : cases) run(c);
}

}  // namespace
}  // namespace tovarek::delivery
