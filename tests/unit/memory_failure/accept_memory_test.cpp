// The accept loop outlives allocations that fail while a connection is being taken. Linux only:
// it aims at the allocation that the event loop (epoll) makes for each new socket.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "failing_heap.hpp"
#include "localhttp/server.hpp"

// The event loop's record of a socket: what taking a connection needs from the heap.
constexpr std::size_t kSocketRecord = sizeof(boost::asio::detail::epoll_reactor::descriptor_state);

namespace tovarek::localhttp {
namespace {

namespace asio = boost::asio;

// Connects to the loopback port; -1 when nothing listens there.
int connectTo(unsigned short port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends a request and reads until the server closes, for at most 5 s.
std::string exchange(int fd, const std::string& request) {
  timeval limit{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) < 0) return "";
  std::string reply;
  char chunk[512];
  for (;;) {
    const auto n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    reply.append(chunk, static_cast<std::size_t>(n));
  }
  return reply;
}

TEST(AcceptUnderMemoryFailure, AConnectionTakenWhileAllocationsFailCostsOnlyThatConnection) {
  asio::io_context io;
  auto acceptor = listenLoopback(io.get_executor(), 0);
  ASSERT_TRUE(acceptor.ok()) << acceptor.error();
  const auto port = acceptor.value().local_endpoint().port();
  auto routes = std::make_shared<const Routes>(makeRoutes(
      [](std::string_view, std::int64_t, std::span<char>) -> asio::awaitable<job::PrintOutcome> {
        co_return job::PrintOutcome{};
      }));
  asio::co_spawn(io, serve(acceptor.value(), routes, 0), asio::detached);
  auto work = asio::make_work_guard(io);
  ::testing::internal::CaptureStderr();
  // The loop goes on after what escapes a handler, as the agent's does.
  std::thread loop([&] {
    failing_heap::markThisThread();
    for (;;) {
      try {
        io.run();
        return;
      } catch (...) {
      }
    }
  });

  // The loop is waiting for connections before anything fails.
  std::promise<void> waiting;
  asio::post(io, [&] { waiting.set_value(); });
  waiting.get_future().wait();

  // A connection comes while its registration with the event loop cannot be had.
  failing_heap::failAllocationsOf(kSocketRecord);
  const int first = connectTo(port);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  failing_heap::failNothing();

  const int second = connectTo(port);
  EXPECT_GE(second, 0) << "the listener is gone";
  const auto reply = second >= 0 ? exchange(second, "GET /health HTTP/1.0\r\n\r\n") : "";

  work.reset();
  io.stop();
  loop.join();
  const auto log = ::testing::internal::GetCapturedStderr();
  for (const int fd : {first, second}) {
    if (fd >= 0) ::close(fd);
  }
  EXPECT_TRUE(reply.starts_with("HTTP/1.0 200 ")) << reply << "\n" << log.substr(0, 3000);
}

}  // namespace
}  // namespace tovarek::localhttp
