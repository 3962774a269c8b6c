#pragma once
// rawPrint's limits, and rawPrint with the stalled-write limit as a parameter for tests that
// cannot wait five minutes.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "delivery/raw_print.hpp"

namespace tovarek::raw_print_detail {

// Name resolution and every connection attempt together.
inline constexpr std::chrono::seconds kConnectLimit{5};

// Larger texts are decoded on a worker thread, so that the event loop (heartbeats, the local
// HTTP service) keeps running during a job of hundreds of megabytes.
inline constexpr std::size_t kInlineDecodeLimit = std::size_t{1} << 20;

boost::asio::awaitable<PrintOutcome> rawPrint(
    std::string_view address, std::int64_t port, std::span<char> data,
    std::chrono::steady_clock::duration stalledWriteLimit);

}  // namespace tovarek::raw_print_detail
