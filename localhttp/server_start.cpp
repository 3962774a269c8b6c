// Kept apart from server.cpp so that programs serving with another print function (tests,
// tools) do not link raw print delivery.
#include "job/hand_off.hpp"
#include "localhttp/server.hpp"

namespace tovarek::localhttp {

boost::asio::awaitable<void> startHTTPServer(std::int64_t port) {
  co_await startHTTPServer(
      port, [](std::string_view address, std::int64_t p, std::span<char> data) {
        return job::deliver(address, p, data);
      });
}

}  // namespace tovarek::localhttp
