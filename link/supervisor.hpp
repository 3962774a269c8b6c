#pragma once
// The supervision loop: one back-end connection after another for as long as the process lives,
// with the same fixed pause after every end. No back-off, no jitter, no limit on attempts.

#include <boost/asio/awaitable.hpp>

#include "link/backend.hpp"

namespace tovarek::link {

// Never returns.
boost::asio::awaitable<void> superviseBackendConnection(LinkSettings settings);

}  // namespace tovarek::link
