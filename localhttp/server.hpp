#pragma once
// The local HTTP service: POST /print, /health, GET /printers and /status on 127.0.0.1 only,
// plain HTTP/1.x, no time- outs, and no connection limit but the descriptors the rest of the agent
// needs. Start-up
// runs startHTTPServer as a task of its own; it returns only when serving has failed, after the
// stop line. Nothing restarts it.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "base/result.hpp"
#include "localhttp/handlers.hpp"
#include "localhttp/routes.hpp"
#include "localhttp/status_route.hpp"

namespace tovarek::localhttp {

// Logs the start line, listens on 127.0.0.1:`port`, serves until listening or accepting
// fails, logs the stop line with the reason and returns. Prints with job::deliver.
boost::asio::awaitable<void> startHTTPServer(std::int64_t port);
// The same with other print functions, and with /status when `status` renders anything.
boost::asio::awaitable<void> startHTTPServer(std::int64_t port, PrintFunction print,
                                             QueueFunctions queues = {}, StatusPages status = {});

// The route table: "/print" to handleLocalPrint, "/health" to handleHealth, "/printers" to
// handlePrinters, then "/status" to handleStatus when `status` renders JSON.
Routes makeRoutes(PrintFunction print, QueueFunctions queues = {}, StatusPages status = {});

// The listening socket on 127.0.0.1:`port` (0 for one the system picks), or the reason it
// cannot be had, e.g. "listen tcp 127.0.0.1:9110: bind: Address already in use".
Result<boost::asio::ip::tcp::acceptor> listenLoopback(const boost::asio::any_io_executor& ex,
                                                      std::int64_t port);

// Descriptors the local service leaves to the back-end link, the printer connections and name
// lookups: while no more than these are left below the process's limit, it accepts nothing, and
// new clients wait in the listening socket's backlog until connections close.
inline constexpr std::size_t kDescriptorReserve = 64;

// Accepts connections and serves each on a task of its own until accepting fails for good;
// returns the failure's text. Temporary failures are logged and retried. An exception that
// escapes one accept is logged and waited out like a temporary failure.
// `descriptorReserve` 0 keeps nothing back: accepting goes on until the system refuses.
boost::asio::awaitable<std::string> serve(boost::asio::ip::tcp::acceptor& acceptor,
                                          std::shared_ptr<const Routes> routes,
                                          std::size_t descriptorReserve = kDescriptorReserve);

// The wait before accepting again after a temporary failure: 5 ms after the first, doubling
// up to 1 s. `previous` is zero after a success.
std::chrono::milliseconds nextAcceptDelay(std::chrono::milliseconds previous);

}  // namespace tovarek::localhttp
