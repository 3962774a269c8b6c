// A client connection over a scripted stream whose I/O steps break one after another: reading
// the request, the 100 Continue, the reply, and the lingering close after a last reply. Every
// break ends the connection early, and nothing is left waiting.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <string>

#include "http_fixture.hpp"
#include "localhttp/connection.hpp"
#include "localhttp/server.hpp"
#include "tests/unit/fail_loop.hpp"
#include "tests/unit/scripted_stream.hpp"

namespace tovarek::localhttp {
namespace {

namespace asio = boost::asio;
using testing::request;
using testing_stream::FailCount;
using testing_stream::ScriptedStream;

asio::awaitable<job::PrintOutcome> printed(std::string_view, std::int64_t, std::span<char>) {
  co_return job::PrintOutcome{};
}

TEST(BrokenConnection, AFailureAtAnyStepEndsTheConnectionEarly) {
  const std::string job = R"({"ip":"127.0.0.1","port":9100,"data_b64":"aGVsbG8="})";
  const struct {
    const char* name;
    std::string sent;
    // The server ends the connection after its reply: the sending side is shut first.
    bool lastReply;
  } cases[] = {
      {"a print job on a kept connection", request("POST", "/print", job), false},
      {"a health check that closes", request("GET", "/health", "", "Connection: close\r\n"), true},
      {"a body sent after 100 Continue", request("POST", "/print", job, "Expect: 100-continue\r\n"),
       false},
      {"a refused head", "GET /health HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", true},
  };
  const Routes routes = makeRoutes(printed);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t steps =
        testing_stream::failLoop([&](asio::io_context& io, FailCount& fc) -> asio::awaitable<bool> {
          ScriptedStream s(io.get_executor(), fc);
          s.incoming(c.sent).readLimit(40);
          s.end();
          co_await serveConnection(s, routes);
          // Unbroken, the connection reads on to the client's end, and shuts its sending side
          // before that when its reply was the last.
          co_return s.endReached() && s.sendShut() == c.lastReply;
        });
    EXPECT_GT(steps, 2u);
  }
}

}  // namespace
}  // namespace tovarek::localhttp
