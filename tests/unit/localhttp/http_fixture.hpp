#pragma once
// The local service on an ephemeral loopback port, served by the test's own io_context on a
// thread of its own, and a raw HTTP client that reads replies byte for byte with bounded waits.

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "localhttp/server.hpp"
#include "net/await.hpp"

namespace tovarek::localhttp::testing {

namespace asio = boost::asio;
using asio::ip::tcp;

struct PrintedJob {
  std::string address;
  std::int64_t port = 0;
  std::string data;
};

// Stands in for rawPrint: records each call and answers with a chosen outcome, optionally after
// a pause (on the server's loop, as a delivery would).
class PrintRecorder {
 public:
  PrintFunction function() {
    return [this](std::string_view address, std::int64_t port,
                  std::span<char> data) -> asio::awaitable<job::PrintOutcome> {
      {
        std::lock_guard lock(mutex_);
        jobs_.push_back({std::string(address), port, std::string(data.data(), data.size())});
        ++active_;
        maxActive_ = std::max(maxActive_, active_);
      }
      if (delay_.count() > 0) {
        asio::steady_timer timer(co_await asio::this_coro::executor, delay_);
        co_await timer.async_wait(net::kAwait);
      }
      std::lock_guard lock(mutex_);
      --active_;
      ++finished_;
      co_return outcome_;
    };
  }

  void answer(job::PrintOutcome outcome) { outcome_ = std::move(outcome); }
  void pause(std::chrono::milliseconds delay) { delay_ = delay; }

  std::vector<PrintedJob> jobs() {
    std::lock_guard lock(mutex_);
    return jobs_;
  }
  int maxActive() {
    std::lock_guard lock(mutex_);
    return maxActive_;
  }
  int finished() {
    std::lock_guard lock(mutex_);
    return finished_;
  }

 private:
  std::mutex mutex_;
  std::vector<PrintedJob> jobs_;
  job::PrintOutcome outcome_;
  std::chrono::milliseconds delay_{0};
  int active_ = 0, maxActive_ = 0, finished_ = 0;
};

class LocalServer {
 public:
  // `extra` may add routes after the two of the service.
  explicit LocalServer(PrintFunction print, const std::function<void(Routes&)>& extra = {},
                       std::size_t descriptorReserve = kDescriptorReserve,
                       QueueFunctions queues = {})
      : descriptorReserve_(descriptorReserve) {
    auto routes = makeRoutes(std::move(print), std::move(queues));
    if (extra) extra(routes);
    auto acceptor = listenLoopback(io_.get_executor(), 0);
    EXPECT_TRUE(acceptor.ok()) << acceptor.error();
    acceptor_.emplace(std::move(acceptor.value()));
    port_ = acceptor_->local_endpoint().port();
    asio::co_spawn(io_, serveAndKeep(std::make_shared<const Routes>(std::move(routes))),
                   asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~LocalServer() {
    io_.stop();
    thread_.join();
  }

  unsigned short port() const { return port_; }

 private:
  asio::awaitable<void> serveAndKeep(std::shared_ptr<const Routes> routes) {
    stopReason_ = co_await serve(*acceptor_, std::move(routes), descriptorReserve_);
  }

  std::size_t descriptorReserve_;
  asio::io_context io_;
  std::optional<tcp::acceptor> acceptor_;
  unsigned short port_ = 0;
  std::string stopReason_;
  std::thread thread_;
};

struct Response {
  std::string raw;   // as received, the Date value replaced by "X"
  std::string head;  // status line and fields
  int status = 0;
  std::string body;  // with chunked coding removed

  std::optional<std::string> field(std::string_view name) const;
};

class Client {
 public:
  explicit Client(unsigned short port);

  void send(std::string_view bytes);
  // Reads one reply, framed by its own header fields (a HEAD reply carries no body).
  Response read(bool headRequest = false);
  // Sends a request and reads its reply.
  Response exchange(std::string_view request, bool headRequest = false) {
    send(request);
    return read(headRequest);
  }
  // Whether the server has closed the connection with nothing more to read.
  bool closedByServer();
  // Whether the next bytes arrive within `wait`.
  bool replyWithin(std::chrono::milliseconds wait);
  // Ends our sending side; the server sees the end of the stream.
  void shutdownSend();
  void close();

 private:
  // Reads more into buf_; false at the end of the stream.
  bool fill(std::chrono::milliseconds wait = std::chrono::seconds(10));
  std::string take(std::size_t n);

  asio::io_context io_;
  tcp::socket socket_;
  std::string buf_;
  bool eof_ = false;
};

// The whole reply to `request` on a fresh connection.
Response fetch(unsigned short port, std::string_view request, bool headRequest = false);

// A request with a Host field and, where there is a body, its Content-Length.
std::string request(std::string_view method, std::string_view target, std::string_view body = {},
                    std::string_view fields = {}, std::string_view version = "HTTP/1.1");

// The bytes of an error reply, with the Date value as "X".
std::string errorReply(std::string_view statusLine, std::string_view message);

}  // namespace tovarek::localhttp::testing
