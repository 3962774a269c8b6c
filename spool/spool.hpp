#pragma once
// The system's queues from the event loop: each blocking call runs on a worker thread of the
// spooler's own, and its outcome comes back to the caller's executor. A call in progress cannot
// be cancelled; its caller waits for it.

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "spool/queues.hpp"

namespace tovarek::spool {

// Runs `work` on a worker thread and resumes once it has returned. Fails, without running it,
// when no worker thread could be had; fails too when `work` threw.
boost::asio::awaitable<Status> runBlocking(std::function<void()> work);

boost::asio::awaitable<Result<std::vector<QueueInfo>>> listQueues();

// `bytes` must stay as they are until this returns.
boost::asio::awaitable<SpoolOutcome> spoolRaw(std::string name, std::string document,
                                              std::span<const char> bytes);

}  // namespace tovarek::spool
