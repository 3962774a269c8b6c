#include "delivery/end_wait.hpp"

#include <algorithm>
#include <boost/asio/error.hpp>
#include <string>
#include <utility>

#include "base/net_error.hpp"

namespace tovarek::delivery {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kFirstAckPoll{1};
constexpr std::chrono::milliseconds kLastAckPoll{50};

}  // namespace

EndWait::EndWait(Clock::time_point start, std::uint64_t written, const EndLimits& limits)
    : start_(start), written_(written), limits_(limits), lastTaken_(start), poll_(kFirstAckPoll) {}

// A printer that resets the connection after its system has acknowledged every byte may have
// printed the job, or dropped what it held in its buffers: it stays a failure, but the text says
// so, for whoever decides on a retry. Only a reading of the system tells: where it cannot tell,
// the printer's silence is no proof.
std::string EndWait::resetCause(const boost::system::error_code& ec) const {
  std::string cause = sysCause(SysCall::send, ec);
  if (ec == boost::asio::error::connection_reset && written_ > 0 && leastUnacknowledged_ == 0u) {
    cause += " after the printer acknowledged all " + std::to_string(written_) + " bytes";
  }
  return cause;
}

EndVerdict EndWait::next(const EndSight& sight) {
  const auto now = sight.now;
  // The first reading is where the tail stands; each one below the least so far is progress.
  if (sight.queue &&
      (!leastUnacknowledged_ || sight.queue->unacknowledged < *leastUnacknowledged_)) {
    if (leastUnacknowledged_) lastTaken_ = now;
    leastUnacknowledged_ = sight.queue->unacknowledged;
  }
  if (sight.printer.failed) return EndVerdict::failed(resetCause(sight.printer.failed));
  if (sight.shutdown) return EndVerdict::failed(sysCause(SysCall::send, sight.shutdown));
  // Gone with bytes unacknowledged: reset after the printer's side had ended, which the reader
  // no longer sees. Gone with none is an ordinary end of both sides.
  if (sight.queue && sight.queue->closed && sight.queue->unacknowledged > 0) {
    return EndVerdict::failed(
        sysCause(SysCall::send, boost::system::error_code(boost::asio::error::connection_reset)));
  }
  // Where the system cannot tell, the printer's silence has to stand for its acknowledgement.
  const bool acked = !sight.queue || sight.queue->unacknowledged == 0;
  if (acked && !ackedAt_) ackedAt_ = now;
  if (acked && sight.printer.ended) return EndVerdict::printed();
  const auto lastHeard = sight.printer.lastHeard;
  if (acked) {
    // A printer that has spoken on this connection may speak again once it has read further,
    // and anything it sends after our close makes the system reset the connection, which
    // throws away what the printer has not yet read. Silence proves nothing for such a
    // printer: only its close does, or, failing that, the talk limit.
    const auto talkEnd = *ackedAt_ + limits_.talk;
    const auto end = lastHeard ? talkEnd : std::min(start_ + limits_.quiet, talkEnd);
    if (now >= end) return EndVerdict::printed();
    return EndVerdict::waitUntil(end);
  }
  const auto deadline = std::max(lastTaken_, lastHeard.value_or(start_)) + limits_.overall;
  if (now >= deadline) return EndVerdict::failed(std::string(kTimeoutCause));
  const auto next = std::min(deadline, now + poll_);
  poll_ = std::min<Clock::duration>(poll_ * 2, kLastAckPoll);
  return EndVerdict::waitUntil(next);
}

}  // namespace tovarek::delivery
