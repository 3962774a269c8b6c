#pragma once
// Where a print job leaves the way it came by (the back-end link, the local service) for the
// printer: both hand their jobs to deliver, which is raw print delivery.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <span>
#include <string_view>

#include "delivery/raw_print.hpp"

namespace tovarek::job {

// What became of a delivered job, as raw print delivery tells it.
using delivery::PrintOutcome;

// Delivers one job whose data is Base64 text, decoded in place. Logs each step; the outcome is
// for callers that report it.
boost::asio::awaitable<PrintOutcome> deliver(std::string_view address, std::int64_t port,
                                             std::span<char> data);

// Delivers one job whose data is Base64 text, decoded in place, to the system's print queue
// `queue` as one raw document called `document`. Logs the same lines as deliver, the queue's name
// in place of the address; printed means the system's spooler has taken every byte.
boost::asio::awaitable<PrintOutcome> deliverToQueue(std::string_view queue,
                                                    std::string_view document,
                                                    std::span<char> data);

// Reads one whole back-end message as a PrintJob and delivers it; a message that does not read
// is logged and dropped. The message's bytes are used in place (the print data is decoded where
// it lies). One job at a time, in the caller's task: the agent's own back-end jobs go through
// the Dispatcher's lanes instead (job/dispatcher.hpp).
boost::asio::awaitable<void> deliverBackendMessage(std::span<char> message);

}  // namespace tovarek::job
