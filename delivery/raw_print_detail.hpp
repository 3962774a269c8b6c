#pragma once
// rawPrint's limits, and rawPrint with its waits and its connection step as parameters, for tests
// that cannot wait minutes or that put a scripted stream in the printer's place.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "delivery/end_wait.hpp"
#include "delivery/raw_print.hpp"
#include "net/byte_stream.hpp"

namespace tovarek::delivery::raw_print_detail {

// Name resolution and every connection attempt together.
inline constexpr std::chrono::seconds kConnectLimit{5};

// Larger texts are decoded on a worker thread, so that the event loop (heartbeats, the local
// HTTP service) keeps running during a job of hundreds of megabytes.
inline constexpr std::size_t kInlineDecodeLimit = std::size_t{1} << 20;

// What the printer sends back is read and thrown away (input left unread at the close would
// make the system reset the connection). A printer that sends without end must not cost a core
// for the whole job: past what a talking printer says in a job's life, it is read at a bounded
// pace, and its own sending window closes.
struct BackChannelLimits {
  std::uint64_t free = std::uint64_t{1} << 20;       // read as fast as it comes
  std::uint64_t perSecond = std::uint64_t{1} << 20;  // beyond that; 0: no bound
};

using EndLimits = delivery::EndLimits;

struct Limits {
  std::chrono::steady_clock::duration stalledWrite = kStalledWriteLimit;
  EndLimits end;
  BackChannelLimits backChannel;
};

// Opens the printer connection for "host:port" by the deadline: the dialer, in the product.
using Connect = std::function<boost::asio::awaitable<Result<std::unique_ptr<net::Connection>>>(
    const std::string& target, std::chrono::steady_clock::time_point deadline)>;

// The product's connection step: the dialer, then the printer connection's socket options.
boost::asio::awaitable<Result<std::unique_ptr<net::Connection>>> dialPrinter(
    const std::string& target, std::chrono::steady_clock::time_point deadline);

boost::asio::awaitable<PrintOutcome> rawPrint(std::string_view address, std::int64_t port,
                                              std::span<char> data, Limits limits,
                                              Connect connect = dialPrinter);

}  // namespace tovarek::delivery::raw_print_detail
