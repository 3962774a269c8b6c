// Starting and stopping the service, and the accept loop's retries.
#include "localhttp/server.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "base/duration_text.hpp"
#include "http_fixture.hpp"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>
#endif

namespace tovarek::localhttp::testing {
namespace {

// The log's messages, without their time stamps (and without the CR that Wine adds).
std::vector<std::string> messages(const std::string& log) {
  static const std::regex stamp(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (.*?)\r?$)");
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < log.size()) {
    const auto end = log.find('\n', at);
    const std::string line = log.substr(at, end - at);
    std::smatch m;
    if (std::regex_match(line, m, stamp)) out.push_back(m[1]);
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return out;
}

// Runs startHTTPServer to its end, which comes only when listening fails.
std::vector<std::string> runUntilStopped(std::int64_t port) {
  PrintRecorder printer;
  asio::io_context io;
  ::testing::internal::CaptureStderr();
  asio::co_spawn(io, startHTTPServer(port, printer.function()), asio::detached);
  io.run_for(std::chrono::seconds(10));
  return messages(::testing::internal::GetCapturedStderr());
}

TEST(StartHTTPServer, APortInUseGivesTheStartLineThenTheStopLine) {
  asio::io_context io;
  auto taken = listenLoopback(io.get_executor(), 0);
  ASSERT_TRUE(taken.ok()) << taken.error();
  const auto port = taken.value().local_endpoint().port();
  const auto lines = runUntilStopped(port);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "[Tovarek] 本地 HTTP 服务已启动: http://127.0.0.1:" + std::to_string(port));
  EXPECT_TRUE(lines[1].starts_with(
      "[Tovarek] HTTP 服务停止: listen tcp 127.0.0.1:" + std::to_string(port) + ": bind: "))
      << lines[1];
}

TEST(StartHTTPServer, APortAbove65535CannotBeListenedOn) {
  const auto lines = runUntilStopped(70000);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "[Tovarek] 本地 HTTP 服务已启动: http://127.0.0.1:70000");
  EXPECT_EQ(lines[1], "[Tovarek] HTTP 服务停止: listen tcp: address 70000: invalid port");
}

TEST(StartHTTPServer, ListensOnTheIPv4LoopbackOnly) {
  asio::io_context io;
  auto acceptor = listenLoopback(io.get_executor(), 0);
  ASSERT_TRUE(acceptor.ok()) << acceptor.error();
  EXPECT_EQ(acceptor.value().local_endpoint().address(), asio::ip::address_v4::loopback());
}

TEST(AcceptDelay, StartsAt5msAndDoublesUpTo1s) {
  std::vector<std::string> seen;
  std::chrono::milliseconds d{0};
  for (int i = 0; i < 10; ++i) seen.push_back(durationText(d = nextAcceptDelay(d)));
  EXPECT_EQ(seen, (std::vector<std::string>{"5ms", "10ms", "20ms", "40ms", "80ms", "160ms", "320ms",
                                            "640ms", "1s", "1s"}));
}

#ifndef _WIN32
// Lowers the limit on open files so that the next accepted connection has no descriptor.
class DescriptorShortage {
 public:
  DescriptorShortage() {
    getrlimit(RLIMIT_NOFILE, &saved_);
    const int lowest = ::open("/dev/null", O_RDONLY);
    ::close(lowest);
    rlimit low = saved_;
    low.rlim_cur = rlim_t(lowest);
    setrlimit(RLIMIT_NOFILE, &low);
  }
  ~DescriptorShortage() { setrlimit(RLIMIT_NOFILE, &saved_); }

 private:
  rlimit saved_{};
};

TEST(AcceptLoop, TemporaryFailuresAreLoggedAndRetriedWithGrowingWaits) {
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
  GTEST_SKIP() << "the sanitizers' runtime needs descriptors of its own (it checks types through "
                  "a pipe, and the thread checker opens files as it reports), so it cannot run "
                  "short of them";
#endif
#endif
  PrintRecorder printer;
  // Nothing kept back: the accept itself must run short.
  LocalServer server(printer.function(), {}, 0);
  ::testing::internal::CaptureStderr();
  for (int round = 0; round < 2; ++round) {
    asio::io_context io;
    tcp::socket client(io);
    client.open(tcp::v4());
    {
      DescriptorShortage shortage;
      client.connect(tcp::endpoint(asio::ip::address_v4::loopback(), server.port()));
      std::this_thread::sleep_for(std::chrono::milliseconds(60));
    }
    const std::string get = request("GET", "/health");
    asio::write(client, asio::buffer(get));
    char reply[512];
    boost::system::error_code ec;
    const auto n = client.read_some(asio::buffer(reply), ec);
    EXPECT_TRUE(std::string_view(reply, n).ends_with("\r\n\r\nok"));
    // The server's end of this connection must be gone before the next round runs short:
    // a descriptor it frees during the shortage would let an accept through and restart the
    // waits. It closes once it reads our end, which our read then sees.
    client.shutdown(tcp::socket::shutdown_send, ec);
    while (!ec) client.read_some(asio::buffer(reply), ec);
  }
  const auto lines = messages(::testing::internal::GetCapturedStderr());
  // Each round starts again at 5 ms.
  std::vector<std::string> waits;
  const std::regex line("http: Accept error: accept tcp 127\\.0\\.0\\.1:" +
                        std::to_string(server.port()) + ": accept: .*; retrying in (\\d+ms)");
  for (const auto& l : lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, line)) << l;
    waits.push_back(m[1]);
  }
  ASSERT_GE(waits.size(), 6u);
  EXPECT_EQ(std::vector<std::string>(waits.begin(), waits.begin() + 3),
            (std::vector<std::string>{"5ms", "10ms", "20ms"}));
  const auto second = std::find(waits.begin() + 1, waits.end(), "5ms");
  ASSERT_NE(second, waits.end());
  EXPECT_EQ(*(second + 1), "10ms");
}

// Leaves the process `left` descriptors above those in use now.
class FewDescriptorsLeft {
 public:
  explicit FewDescriptorsLeft(rlim_t left) {
    getrlimit(RLIMIT_NOFILE, &saved_);
    const int lowest = ::open("/dev/null", O_RDONLY);
    ::close(lowest);
    rlimit low = saved_;
    low.rlim_cur = rlim_t(lowest) + left;
    setrlimit(RLIMIT_NOFILE, &low);
  }
  ~FewDescriptorsLeft() { setrlimit(RLIMIT_NOFILE, &saved_); }

 private:
  rlimit saved_{};
};

// Local clients must not take the descriptors that the back-end link and the printers need:
// short of the reserve, a new client waits in the backlog instead of being accepted, and is
// served once descriptors are free again.
TEST(AcceptLoop, LeavesTheReserveOfDescriptorsToTheRestOfTheAgent) {
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
  GTEST_SKIP() << "the sanitizers' runtime needs descriptors of its own";
#endif
#endif
  PrintRecorder printer;
  LocalServer server(printer.function());
  auto shortage = std::make_unique<FewDescriptorsLeft>(kDescriptorReserve / 2);
  Client waiting(server.port());
  waiting.send(request("GET", "/health"));
  EXPECT_FALSE(waiting.replyWithin(std::chrono::milliseconds(300)));
  shortage.reset();
  EXPECT_EQ(waiting.read().body, "ok");
}
#endif

}  // namespace
}  // namespace tovarek::localhttp::testing
