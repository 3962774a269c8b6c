#pragma once
// The supervision loop: one back-end connection after another for as long as the process lives,
// with the same fixed pause after every end. No back-off, no jitter, no limit on attempts.

#include <chrono>
#include <cstdint>
#include <functional>

#include <boost/asio/awaitable.hpp>

#include "core/config.hpp"

namespace tovarek {

using RunConnection = std::function<boost::asio::awaitable<void>(const Config&)>;

// Never returns.
boost::asio::awaitable<void> supervise(const Config& config, RunConnection run);

// The pause for a configured delay in seconds. Delays beyond what the clock can count (about 292
// years) are cut to a century, which is the same as for ever for a running agent.
std::chrono::steady_clock::duration reconnectPause(std::int64_t seconds);

}  // namespace tovarek
