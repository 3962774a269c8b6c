#pragma once
// When a delivery is over, after the last byte has been written and the sending side shut down:
// the rules alone, with no socket and no clock. The delivery's I/O loop feeds what it sees (the
// time, the system's reading of what the printer has acknowledged, what the printer did on its
// side) and does what the answer says: the job is printed, it failed for a cause, or look again
// by a given time at the latest.
//
// Taken means: the printer has closed its side and acknowledged everything, or it has
// acknowledged everything and then been quiet for a while (a printer that has never spoken on
// this connection) or for the talk limit (one that has). A reset before that loses the job's tail
// (or makes the printer drop what it had not yet read), so it fails the job; so does a printer
// that goes the whole bound without taking more of the tail and without a word.

#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "delivery/raw_print.hpp"
#include "platform/send_queue.hpp"

namespace tovarek::delivery {

struct EndLimits {
  // Once a printer that has never spoken on this connection has acknowledged every byte, how
  // long it must then have sent nothing before the connection is closed: a printer that answers
  // only a job's end (a status line, an echo) does so within milliseconds on a local network,
  // and closing while it talks would reset the connection.
  std::chrono::steady_clock::duration quiet = std::chrono::milliseconds(250);
  // Once the printer has acknowledged every byte, how long to wait for its close at most. A
  // printer that has spoken on the connection gets all of it, however quiet it is meanwhile: it
  // may still be reading what it acknowledged, and may speak again.
  std::chrono::steady_clock::duration talk = std::chrono::seconds(2);
  // How long the printer may go without acknowledging more of the tail and without sending
  // anything. What the system still holds of the job when the write returns (up to a few
  // megabytes) goes at the printer's pace, and a printer may pause as long as it may during the
  // write; a slow one that keeps taking bytes is never cut.
  std::chrono::steady_clock::duration overall = kStalledWriteLimit;
};

// What the reader beside the write has seen of the printer since the connect.
struct PrinterSide {
  bool ended = false;                // it has closed its side
  boost::system::error_code failed;  // its side failed: a reset, mostly
  std::optional<std::chrono::steady_clock::time_point> lastHeard;  // when it last sent anything
};

// One look at the connection.
struct EndSight {
  std::chrono::steady_clock::time_point now;
  // The system's reading of what is unacknowledged; nothing where it cannot tell.
  std::optional<platform::SendQueue> queue;
  PrinterSide printer;
  boost::system::error_code shutdown;  // the failure of shutting down the sending side
};

struct EndVerdict {
  enum class Kind { Wait, Printed, Failed };
  Kind kind = Kind::Wait;
  std::chrono::steady_clock::time_point until{};  // Wait: look again by then at the latest
  std::string cause;                              // Failed: the cause part of the error text

  static EndVerdict waitUntil(std::chrono::steady_clock::time_point t) {
    return {Kind::Wait, t, {}};
  }
  static EndVerdict printed() { return {Kind::Printed, {}, {}}; }
  static EndVerdict failed(std::string cause) { return {Kind::Failed, {}, std::move(cause)}; }
  bool operator==(const EndVerdict&) const = default;
};

class EndWait {
 public:
  using Clock = std::chrono::steady_clock;

  // `start`: when the sending side was shut down; `written`: every byte of the job.
  EndWait(Clock::time_point start, std::uint64_t written, const EndLimits& limits);

  // The verdict on what is seen now. Sights come in the order of their times; asked again
  // before `until`, the answer may be the same wait.
  EndVerdict next(const EndSight& sight);

  // Whether every byte has been seen acknowledged (or taken as such where the system cannot
  // tell): all that is left to wait for is the printer's close, or its silence.
  bool acknowledged() const { return ackedAt_.has_value(); }

 private:
  std::string resetCause(const boost::system::error_code& ec) const;

  Clock::time_point start_;
  std::uint64_t written_;
  EndLimits limits_;
  // The least that any reading has shown unacknowledged, and when it last fell.
  std::optional<std::uint64_t> leastUnacknowledged_;
  Clock::time_point lastTaken_;
  // When everything was first seen acknowledged (or, where the system cannot tell, first looked
  // at).
  std::optional<Clock::time_point> ackedAt_;
  // How soon to look again while the tail is out: at once, then less often. There is no event
  // for it; on a local network the answer comes within milliseconds, while a printer that is slow
  // to take the tail of a large job is asked a few times a second.
  Clock::duration poll_;
};

}  // namespace tovarek::delivery
