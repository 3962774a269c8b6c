// Kept apart from server.cpp so that programs serving with other print functions (tests,
// tools) do not link raw print delivery.
#include "job/hand_off.hpp"
#include "job/target.hpp"
#include "localhttp/server.hpp"
#include "spool/spool.hpp"

namespace tovarek::localhttp {

boost::asio::awaitable<void> startHTTPServer(std::int64_t port) {
  QueueFunctions queues;
  queues.print = [](std::string_view queue, std::span<char> data) {
    return job::deliverToQueue(queue, job::kUnnamedDocument, data);
  };
  queues.list = spool::listQueues;
  co_await startHTTPServer(
      port,
      [](std::string_view address, std::int64_t p, std::span<char> data) {
        return job::deliver(address, p, data);
      },
      std::move(queues));
}

}  // namespace tovarek::localhttp
