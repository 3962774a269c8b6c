/*
 * Checks two things: that the length computed from base64 text equals what the in-place decoder
 * yields, and that a wrapped print function reports how each job ended. A fake print coroutine
 * records its arguments, waits briefly and returns a preset outcome. The wrapper must pass both
 * through unchanged while handing one job end to the callback.
 */
#include "status/job_ends.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <string>
#include <vector>

#include "base/base64.hpp"
#include "net/await.hpp"

namespace tovarek::status {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Kind = job::PrintOutcome::Kind;

TEST(DecodedLength, IsWhatTheDecoderMakesOfTheText) {
  const std::string_view texts[] = {
      "",
      "QQ==",
      "QUI=",
      "QUJD",
      "SGVsbG8K",
      "QUJD\r\n",
      "QU\r\nJD",
      "QQ=\n=",
      "QUJDRA==\r\n",
      "\n\n\nQUJDREU=\n",
      "SGVs\nbG8sIHdvcmxk\r\nIQ==\r\n",
  };
  for (const auto text : texts) {
    // The decoder writes over its input, so it gets a copy and the original text stays intact for
    // decodedLength.
    std::string copy(text);
    const auto decoded = decodeBase64InPlace(copy);
    ASSERT_TRUE(decoded.ok()) << text;
    EXPECT_EQ(decodedLength(text), decoded.size) << text;
  }
}

struct Printed {
  std::string address;
  std::int64_t port;
  std::string data;
};

TEST(JobEnds, TellEachEndWithItsPrinterLengthOutcomeAndTime) {
  asio::io_context io;
  std::vector<Printed> printed;
  job::PrintOutcome answer;
  const PrintFunction print = [&](std::string_view address, std::int64_t port,
                                  std::span<char> data) -> asio::awaitable<job::PrintOutcome> {
    // Copied out because the span only views the caller's buffer, and the checks read it after the
    // coroutine has ended.
    printed.push_back({std::string(address), port, std::string(data.data(), data.size())});
    // Gives the job a known minimum duration, which the check on took relies on.
    asio::steady_timer pause(io, 20ms);
    co_await pause.async_wait(net::kAwait);
    co_return answer;
  };
  std::vector<job::JobEnd> ends;
  const PrintFunction told = tellingJobEnds(print, job::JobEnd::Source::local,
                                            [&](const job::JobEnd& e) { ends.push_back(e); });

  const struct {
    std::string address;
    std::int64_t port;
    std::string data;
    Kind kind;
    std::string text;  // the outcome's
    // IPv6 addresses gain brackets and the escape byte becomes the four characters \x1b, while
    // print must still receive the raw address.
    std::string printer;
    // Decoded bytes, not characters of text: "QUJD\r\n" has six characters but counts as 3. A
    // failed connection or write still reports the full length.
    std::size_t bytes;
  } cases[] = {
      {"10.0.0.5", 9100, "SGVsbG8K", Kind::Printed, "", "10.0.0.5:9100", 6},
      {"fe80::1%3", 9100, "QUJD\r\n", Kind::ConnectFailed, "dial tcp: i/o timeout",
       "[fe80::1%3]:9100", 3},
      {"printer\x1b[2J", -1, "QQ==", Kind::WriteFailed, "write tcp: reset", "printer\\x1b[2J:-1",
       1},
      // Data that does not decode never reached a printer: nothing was sent.
      {"10.0.0.5", 9100, "QUJD!", Kind::BadData, "illegal base64 data at input byte 4",
       "10.0.0.5:9100", 0},
  };
  for (const auto& c : cases) {
    answer = job::PrintOutcome{c.kind, c.text};
    std::string data = c.data;
    job::PrintOutcome got;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { got = co_await told(c.address, c.port, data); },
        asio::detached);
    // Once run() has run out of work the context stays stopped, and without restart() the next
    // case's run() would return at once.
    io.restart();
    io.run();
    SCOPED_TRACE(c.printer);
    ASSERT_EQ(ends.size(), 1u);
    const job::JobEnd& e = ends.front();
    EXPECT_EQ(e.source, job::JobEnd::Source::local);
    EXPECT_EQ(e.printer, c.printer);
    EXPECT_EQ(e.bytes, c.bytes);
    EXPECT_EQ(e.ok, c.kind == Kind::Printed);
    EXPECT_EQ(e.error, c.text);
    EXPECT_TRUE(e.jobId.empty());
    EXPECT_GE(e.took, 20ms);
    // The call went through unchanged, and its outcome came back.
    ASSERT_EQ(printed.size(), 1u);
    EXPECT_EQ(printed[0].address, c.address);
    EXPECT_EQ(printed[0].port, c.port);
    EXPECT_EQ(printed[0].data, c.data);
    EXPECT_EQ(got.kind, c.kind);
    EXPECT_EQ(got.text, c.text);
    // Both lists must be empty before the next case, which again expects exactly one entry in
    // each.
    ends.clear();
    printed.clear();
  }
}

}  // namespace
}  // namespace tovarek::status
