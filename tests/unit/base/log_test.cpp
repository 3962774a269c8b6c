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
