// The WebSocket opening over a stream the caller has opened: the request goes out, the answer is
// read in whatever pieces it comes, the bytes behind it are the first frames, and a failure at
// any step ends in its own text with nothing left waiting.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "base/net_error.hpp"
#include "base/url.hpp"
#include "link/ws/client.hpp"
#include "link/ws/handshake.hpp"
#include "tests/unit/fail_loop.hpp"
#include "tests/unit/scripted_stream.hpp"
#include "ws_test_frames.hpp"

namespace tovarek::ws {
namespace {

namespace asio = boost::asio;
using testing_stream::FailCount;
using testing_stream::ScriptedStream;

constexpr const char* kLocal = "10.0.0.2:50000";
constexpr const char* kRemote = "10.0.0.1:443";

// A back-end that answers the request it is sent with an accepting answer in pieces of at most
// `piece` bytes, followed by a text frame in the same segment.
void answerOpenings(ScriptedStream& s, std::size_t piece) {
  s.readLimit(piece);
  s.onWrite = [&s](std::string_view request) {
    const std::string_view field = "Sec-WebSocket-Key: ";
    const auto at = request.find(field);
    if (at == std::string_view::npos) return;
    const auto key =
        request.substr(at + field.size(), request.find("\r\n", at) - at - field.size());
    s.incoming(
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: " +
        acceptKey(key) + "\r\n\r\n" + testing::serverFrame(0x81, "hello"));
  };
}

asio::awaitable<Result<std::shared_ptr<Connection>>> openOver(ScriptedStream& s) {
  // Named first: g++ 12 mishandles temporaries made inside a co_await expression.
  const URL url = parseURL("wss://backend.test/agent?k=1").value();
  const Headers headers = {{"Authorization", "Bearer secret"}};
  const std::string local = kLocal, remote = kRemote;
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  co_return co_await handshake(s.connection(), url, headers, local, remote, deadline);
}

TEST(Opening, SendsTheRequestAndKeepsTheBytesBehindTheAnswer) {
  for (const std::size_t piece : {std::size_t(1), std::size_t(7), std::size_t(4096)}) {
    SCOPED_TRACE("answer in pieces of " + std::to_string(piece));
    asio::io_context io;
    ScriptedStream s(io.get_executor());
    answerOpenings(s, piece);
    std::string first;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          auto conn = co_await openOver(s);
          if (!conn) {
            first = conn.error();
            co_return;
          }
          auto m = co_await (*conn)->readMessage();
          first = m ? std::string(m->bytes.view()) : m.error();
        },
        asio::detached);
    io.run_for(std::chrono::seconds(10));
    EXPECT_EQ(first, "hello");
    EXPECT_TRUE(s.written().starts_with("GET /agent?k=1 HTTP/1.1\r\nHost: backend.test\r\n"))
        << s.written();
    EXPECT_NE(s.written().find("\r\nAuthorization: Bearer secret\r\n"), std::string::npos);
  }
}

TEST(Opening, AFailureAtAnyStepEndsInTheTextOfThatStep) {
  const boost::system::error_code broken = asio::error::connection_reset;
  const std::string end = std::string(kLocal) + "->" + kRemote + ": ";
  const std::string writeFailed = "write tcp " + end + "wsasend: " + broken.message();
  const std::string readFailed = "read tcp " + end + "wsarecv: " + broken.message();
  const std::size_t steps =
      testing_stream::failLoop([&](asio::io_context& io, FailCount& fc) -> asio::awaitable<bool> {
        ScriptedStream s(io.get_executor(), fc);
        answerOpenings(s, 16);
        auto conn = co_await openOver(s);
        if (!conn) {
          EXPECT_EQ(conn.error(), s.brokenStep() == "readSome" ? readFailed : writeFailed);
          EXPECT_TRUE(s.closed()) << "the stream outlived a failed opening";
        }
        co_return conn.ok();
      });
  EXPECT_GT(steps, 2u) << "the answer came in one read";
}

}  // namespace
}  // namespace tovarek::ws
