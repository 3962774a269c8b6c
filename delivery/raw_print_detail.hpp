#pragma once
// rawPrint's limits, and rawPrint with its waits as parameters for tests that cannot wait
// minutes.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "delivery/raw_print.hpp"

namespace tovarek::delivery::raw_print_detail {

// Name resolution and every connection attempt together.
inline constexpr std::chrono::seconds kConnectLimit{5};

// Larger texts are decoded on a worker thread, so that the event loop (heartbeats, the local
// HTTP service) keeps running during a job of hundreds of megabytes.
inline constexpr std::size_t kInlineDecodeLimit = std::size_t{1} << 20;

// The end of a delivery, after the last byte has been taken and the sending side shut down.
// Every job to every printer from the back-end goes through one delivery at a time, so what a
// printer that keeps its side open costs each job must stay small.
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
  // The whole wait. What the system still holds of the job when the write returns (up to a few
  // megabytes) goes at the printer's pace, and a printer may pause as long as it may during the
  // write.
  std::chrono::steady_clock::duration overall = kStalledWriteLimit;
};

struct Limits {
  std::chrono::steady_clock::duration stalledWrite = kStalledWriteLimit;
  EndLimits end;
};

boost::asio::awaitable<PrintOutcome> rawPrint(std::string_view address, std::int64_t port,
                                              std::span<char> data, Limits limits);

}  // namespace tovarek::delivery::raw_print_detail
