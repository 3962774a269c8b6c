#include "base/log.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <thread>
#include <vector>

namespace tovarek {
namespace {

TEST(LogStamp, PadsEveryFieldButTheYearToTwoDigits) {
  EXPECT_EQ(logStamp(2026, 1, 2, 3, 4, 5), "2026/01/02 03:04:05 ");
  EXPECT_EQ(logStamp(999, 12, 31, 23, 59, 59), "0999/12/31 23:59:59 ");
}

TEST(LogLine, AddsStampAndLineFeedOnlyWhenMissing) {
  testing::internal::CaptureStderr();
  logLine("[Tovarek] one");
  logLine("[Tovarek] two\n");
  logLine("");
  const std::string out = testing::internal::GetCapturedStderr();
  const std::regex want(
      R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \[Tovarek\] one\n)"
      R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \[Tovarek\] two\n)"
      R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \n)");
  EXPECT_TRUE(std::regex_match(out, want)) << out;
}

// What comes from outside (a close reason, a reason phrase, a system message quoting its input)
// can neither forge a line nor drive the terminal: every message is exactly one line.
TEST(LogLine, ControlBytesInAMessageAreEscapedSoItStaysOneLine) {
  struct Case {
    std::string_view message;
    std::string_view shown;
  } cases[] = {
      {"[Tovarek] 读取消息失败: websocket: close 1000 (normal): bye\n2026/12/15 09:00:00 [Tovarek] "
       "打印成功: 10.0.0.9:9100",
       "[Tovarek] 读取消息失败: websocket: close 1000 (normal): bye\\x0a2026/12/15 09:00:00 "
       "[Tovarek] 打印成功: 10.0.0.9:9100"},
      {"reason \x1b[2J\x1b]0;owned\x07", "reason \\x1b[2J\\x1b]0;owned\\x07"},
      {"a\rb\tc\x7f", "a\\x0db\\x09c\\x7f"},
      {std::string_view("nul\0end", 7), "nul\\x00end"},
      // C1 controls in their UTF-8 form: U+009B is CSI to many terminals.
      {"csi \xc2\x9b[31m, nel \xc2\x85", "csi \\u009b[31m, nel \\u0085"},
      // Valid UTF-8 around them, and bytes that are no UTF-8 at all, stay as they are.
      {"\xc2\xa0 é 打印 \xc2 \xff", "\xc2\xa0 é 打印 \xc2 \xff"},
      // Only the line feed that ends the message is the log's own.
      {"two\n\n", "two\\x0a"},
  };
  for (const auto& c : cases) {
    testing::internal::CaptureStderr();
    logLine(c.message);
    const std::string out = testing::internal::GetCapturedStderr();
    ASSERT_GE(out.size(), 20u) << c.message;
    EXPECT_EQ(out.substr(20), std::string(c.shown) + "\n");
    EXPECT_EQ(out.find('\n'), out.size() - 1) << out;
  }
}

// However many outside texts a message quotes, its line stays near a few KiB: the service log's
// size bound counts on it.
TEST(LogLine, AMessageOfMegabytesIsCutInTheMiddle) {
  const std::string message = "[Tovarek] 打印到 " + std::string(3 << 20, 'h') + ":9100 (len=3)";
  testing::internal::CaptureStderr();
  logLine(message);
  const std::string out = testing::internal::GetCapturedStderr();
  EXPECT_LT(out.size(), 4200u);
  EXPECT_EQ(out.substr(20, 30), message.substr(0, 30));
  EXPECT_NE(out.find(" bytes left out]..."), std::string::npos);
  EXPECT_TRUE(out.ends_with("hhhh:9100 (len=3)\n")) << out.substr(out.size() - 40);
}

TEST(LogLine, LinesFromManyThreadsNeverInterleave) {
  constexpr int kThreads = 4, kLines = 200;
  const std::string body(3000, 'x');  // longer than an atomic pipe write
  testing::internal::CaptureStderr();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) logLine(std::string(1, char('a' + t)) + body);
    });
  for (auto& th : threads) th.join();
  const std::string out = testing::internal::GetCapturedStderr();
  std::size_t lines = 0, pos = 0;
  while (pos < out.size()) {
    const auto nl = out.find('\n', pos);
    ASSERT_NE(nl, std::string::npos);
    const std::string line = out.substr(pos, nl - pos);
    ASSERT_EQ(line.size(), 20 + 1 + body.size());
    ASSERT_TRUE(line.compare(21, std::string::npos, body) == 0) << "line " << lines << " is torn";
    pos = nl + 1;
    ++lines;
  }
  EXPECT_EQ(lines, std::size_t(kThreads * kLines));
}

TEST(LogOutput, TakesEveryPieceWholeInsteadOfStandardErrorUntilReset) {
  std::vector<std::string> pieces;
  setLogOutput([&](std::string_view text) { pieces.emplace_back(text); });
  testing::internal::CaptureStderr();
  logLine("[Tovarek] to the file");
  writePlain("Usage of agent:\n  -config string\n");
  setLogOutput(nullptr);
  logLine("[Tovarek] to stderr");
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_TRUE(std::regex_match(
      pieces[0], std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \[Tovarek\] to the file\n)")))
      << pieces[0];
  EXPECT_EQ(pieces[1], "Usage of agent:\n  -config string\n");
  EXPECT_TRUE(err.ends_with(" [Tovarek] to stderr\n")) << err;
  EXPECT_EQ(err.find("to the file"), std::string::npos) << err;
}

}  // namespace
}  // namespace tovarek
