// A delivery over a scripted printer connection, with each of its I/O steps broken in turn: the
// connect, every write, every read of what the printer says, the shutdown of the sending side.
#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/base64.hpp"
#include "base/result.hpp"
#include "delivery/raw_print_detail.hpp"
#include "tests/unit/fail_loop.hpp"
#include "tests/unit/log_messages.hpp"
#include "tests/unit/scripted_stream.hpp"

namespace tovarek::delivery {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing_stream::FailCount;
using testing_stream::failLoop;
using testing_stream::ScriptedStream;
using Kind = PrintOutcome::Kind;

// How the scripted printer behaves when nothing is broken.
struct Script {
  const char* name;
  std::vector<std::string> says;                                 // from the connect on
  bool closes;                                                   // then closes its side
  std::vector<std::optional<platform::SendQueue>> acknowledged;  // none: the system cannot tell
};

TEST(RawPrintSteps, EveryBrokenStepEndsTheJobWithAFailureAndItsLine) {
  std::string job(150 << 10, '\0');  // three writes
  for (std::size_t i = 0; i < job.size(); ++i) job[i] = static_cast<char>(i * 7);
  const std::string target = "10.0.0.1:9100";
  const std::string writeError = "write tcp 10.0.0.2:50000->" + target + ": wsasend: ";
  const Script scripts[] = {
      {"talks, takes the job, closes",
       {"@PJL INFO STATUS\r\n", "CODE=10001\r\n"},
       true,
       {platform::SendQueue{4096}, platform::SendQueue{0}}},
      {"silent, the system cannot tell", {}, false, {}},
  };
  for (const auto& script : scripts) {
    SCOPED_TRACE(script.name);
    const std::size_t steps = failLoop([&](asio::io_context& io,
                                           FailCount& failCount) -> asio::awaitable<bool> {
      ScriptedStream printer(io.get_executor(), failCount);
      printer.endpoints("10.0.0.2:50000", target);
      for (const auto& words : script.says) printer.incoming(words);
      if (script.closes) printer.end();
      printer.answerSendQueue(script.acknowledged);
      printer.writeLimit(64 << 10);
      raw_print_detail::Connect connect = [&](const std::string& to,
                                              std::chrono::steady_clock::time_point)
          -> asio::awaitable<Result<std::unique_ptr<net::Connection>>> {
        EXPECT_EQ(to, target);
        if (failCount.failNow()) co_return Failure{"dial tcp " + to + ": connectex: unreachable"};
        co_return printer.connection();
      };
      std::string data = encodeBase64(job);
      const raw_print_detail::Limits limits{1h, {.quiet = 20ms, .talk = 50ms, .overall = 1h}, {}};

      testing::internal::CaptureStderr();
      const auto outcome =
          co_await raw_print_detail::rawPrint("10.0.0.1", 9100, data, limits, connect);
      const auto lines = testing_log::messages(testing::internal::GetCapturedStderr());

      const std::string targetLine =
          "[Tovarek] 打印到 " + target + " (len=" + std::to_string(job.size()) + ")";
      switch (outcome.kind) {
        case Kind::Printed:
          EXPECT_EQ(lines, (std::vector<std::string>{targetLine, "[Tovarek] 打印成功: " + target}));
          EXPECT_TRUE(printer.written() == job);
          EXPECT_TRUE(printer.sendShut());
          break;
        case Kind::ConnectFailed:
          EXPECT_EQ(outcome.text, "dial tcp " + target + ": connectex: unreachable");
          EXPECT_EQ(lines,
                    (std::vector<std::string>{
                        targetLine, "[Tovarek] 连接打印机失败 " + target + ": " + outcome.text}));
          break;
        case Kind::WriteFailed:
          EXPECT_EQ(outcome.text.rfind(writeError, 0), 0u) << outcome.text;
          EXPECT_EQ(lines, (std::vector<std::string>{targetLine,
                                                     "[Tovarek] 发送数据失败: " + outcome.text}));
          break;
        case Kind::BadData:
          ADD_FAILURE() << outcome.text;
          break;
      }
      // Every way out closes the connection.
      EXPECT_TRUE(printer.closed() || outcome.kind == Kind::ConnectFailed);
      co_return outcome.printed();
    });
    // The connect, three writes and the shutdown at least, besides the reads.
    EXPECT_GE(steps, 5u);
  }
}

}  // namespace
}  // namespace tovarek::delivery
