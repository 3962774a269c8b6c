#pragma once
// The routes of the local service: POST /print hands one job to raw print delivery (or to a
// system queue) and answers after the attempt with its outcome; /health answers "ok" to any
// method; GET /printers lists the system's queues.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "job/hand_off.hpp"
#include "localhttp/reply.hpp"
#include "localhttp/request.hpp"
#include "spool/queues.hpp"

namespace tovarek::localhttp {

// job::deliver in the service; a recorder in tests.
using PrintFunction = std::function<boost::asio::awaitable<job::PrintOutcome>(
    std::string_view address, std::int64_t port, std::span<char> data)>;

// The system's print queues: job::deliverToQueue and spool::listQueues in the service. Where
// they are empty, a job for a queue and /printers are answered 501.
using QueuePrintFunction = std::function<boost::asio::awaitable<job::PrintOutcome>(
    std::string_view queue, std::span<char> data)>;
using QueueListFunction =
    std::function<boost::asio::awaitable<Result<std::vector<spool::QueueInfo>>>()>;
struct QueueFunctions {
  QueuePrintFunction print;
  QueueListFunction list;
};

boost::asio::awaitable<void> handleLocalPrint(Reply& reply, Request& request,
                                              const PrintFunction& print,
                                              const QueueFunctions& queues = {});
// GET /printers: the system's queues as JSON, under the same rule on web pages as /print.
boost::asio::awaitable<void> handlePrinters(Reply& reply, Request& request,
                                            const QueueListFunction& list);
boost::asio::awaitable<void> handleHealth(Reply& reply, Request& request);

// Why a print request must be refused because a web page may have sent it: an Origin that is
// not a loopback origin, or a Host (or absolute target) that names another host. Nothing when
// the request comes from a program on this machine.
std::optional<std::string_view> crossSiteRefusal(const RequestHead& head);

}  // namespace tovarek::localhttp
