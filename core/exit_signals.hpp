#pragma once
// The exit-signal task: waits for one stop request (the console's, or a service's stop control),
// logs the exit line and ends the process with status 0 at once, closing nothing and waiting for
// nothing.

#include <boost/asio/awaitable.hpp>

#include "platform/stop_requests.hpp"

namespace tovarek::core {

boost::asio::awaitable<void> watchExitSignals(platform::StopRequests& queue);

}  // namespace tovarek::core
