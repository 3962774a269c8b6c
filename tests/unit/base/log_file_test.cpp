#include "base/log_file.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#endif

namespace tovarek {
namespace {

namespace fs = std::filesystem;

class LogFile : public testing::Test {
 protected:
  void SetUp() override {
    static std::atomic<int> serial{0};
    dir_ = fs::temp_directory_path() /
           ("tovarek-log-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
            "-" + std::to_string(serial++) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  std::string path(const std::string& name = "agent.log") const {
    const std::u8string s = (dir_ / name).u8string();
    return std::string(s.begin(), s.end());
  }

  static std::string read(const std::string& p) {
    std::ifstream in(fs::path(std::u8string(p.begin(), p.end())), std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }

  static bool exists(const std::string& p) {
    return fs::exists(fs::path(std::u8string(p.begin(), p.end())));
  }

  // The files oldest first (agent.log.<keep> ... agent.log.1, agent.log), as they are.
  std::vector<std::string> files(int keep) const {
    std::vector<std::string> out;
    for (int n = keep; n >= 1; --n) {
      const std::string p = path() + "." + std::to_string(n);
      if (exists(p)) out.push_back(read(p));
    }
    out.push_back(read(path()));
    return out;
  }

  fs::path dir_;
};

// Line i of a run: its number, padded to a width that varies so cuts fall in many places.
std::string numberedLine(int i) {
  return "line " + std::to_string(i) + " " + std::string(std::size_t(i * 7 % 23), 'x') + "\n";
}

TEST_F(LogFile, RotationKeepsLinesWholeWithinTheLimitAndDropsTheOldest) {
  struct Case {
    std::uint64_t limit;
    int keep;
    int lines;
  };
  // A limit that a line fits exactly, one that fits several, and a single old file.
  for (const Case c : {Case{40, 3, 200}, Case{200, 3, 300}, Case{100, 1, 50}}) {
    SCOPED_TRACE("limit " + std::to_string(c.limit) + " keep " + std::to_string(c.keep));
    TearDown();
    SetUp();
    {
      RotatingLogFile log(path(), c.limit, c.keep);
      for (int i = 0; i < c.lines; ++i) log.write(numberedLine(i));
    }
    EXPECT_FALSE(exists(path() + "." + std::to_string(c.keep + 1)));
    const std::vector<std::string> all = files(c.keep);
    ASSERT_EQ(all.size(), std::size_t(c.keep) + 1) << "every old file should be there";
    // Joined oldest first, the files hold an unbroken run of lines ending with the last one.
    std::string joined;
    for (const std::string& f : all) {
      EXPECT_LE(f.size(), c.limit);
      ASSERT_FALSE(f.empty());
      EXPECT_EQ(f.back(), '\n') << "a line was split: " << f;
      EXPECT_EQ(f.rfind("line ", 0), 0u) << "a file starts inside a line: " << f;
      joined += f;
    }
    std::string expected;
    int first = c.lines;
    while (expected.size() < joined.size() && first > 0) expected.insert(0, numberedLine(--first));
    EXPECT_EQ(joined, expected);
    EXPECT_GT(first, 0) << "the oldest lines should have been dropped";
  }
}

TEST_F(LogFile, ALineLongerThanTheLimitGetsAFileOfItsOwn) {
  const std::string longLine = std::string(50, 'L') + "\n";
  {
    RotatingLogFile log(path(), 20, 3);
    log.write("a\n");
    log.write(longLine);
    log.write("b\n");
  }
  EXPECT_EQ(read(path() + ".2"), "a\n");
  EXPECT_EQ(read(path() + ".1"), longLine);
  EXPECT_EQ(read(path()), "b\n");
}

TEST_F(LogFile, AppendsAcrossReopeningAndCountsWhatWasThere) {
  {
    RotatingLogFile log(path(), 10, 3);
    log.write("one\n");
  }
  {
    RotatingLogFile log(path(), 10, 3);
    log.write("two\n");    // 8 bytes: still fits
    log.write("three\n");  // would make 14: the file rotates first
  }
  EXPECT_EQ(read(path() + ".1"), "one\ntwo\n");
  EXPECT_EQ(read(path()), "three\n");
}

TEST_F(LogFile, ARenameThatFailsLosesNoLine) {
  // Directories in the places of the old files: nothing can be renamed onto them.
  for (const char* name : {"agent.log.1/x", "agent.log.2/x"}) fs::create_directories(dir_ / name);
  std::string expected;
  {
    RotatingLogFile log(path(), 10, 2);
    for (int i = 0; i < 20; ++i) {
      log.write(numberedLine(i));
      expected += numberedLine(i);
    }
  }
  EXPECT_EQ(read(path()), expected);
}

#ifdef _WIN32
TEST_F(LogFile, AViewerHoldingTheFileDelaysRotationButLosesNoLineAndNoOldFile) {
  {
    RotatingLogFile log(path(), 6, 3);
    log.write("old2\n");
    log.write("old1\n");
    log.write("live\n");
  }
  ASSERT_EQ(read(path() + ".2"), "old2\n");
  ASSERT_EQ(read(path() + ".1"), "old1\n");
  // As a viewer opens it: others may read and write, but not rename or delete it.
  const std::wstring wide = (dir_ / "agent.log").wstring();
  const HANDLE viewer = CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(viewer, INVALID_HANDLE_VALUE);
  std::string expected = "live\n";
  RotatingLogFile log(path(), 6, 3);
  for (int i = 0; i < 5; ++i) {
    log.write(numberedLine(i));
    expected += numberedLine(i);
  }
  CloseHandle(viewer);
  EXPECT_EQ(read(path()), expected) << "every line stays in the held file";
  log.write("after\n");
  // The first try moved the old files on once; the later ones must not have moved them again.
  EXPECT_EQ(read(path() + ".3"), "old2\n");
  EXPECT_EQ(read(path() + ".2"), "old1\n");
  EXPECT_EQ(read(path() + ".1"), expected);
  EXPECT_EQ(read(path()), "after\n");
}
#endif

TEST_F(LogFile, AFileThatCannotBeOpenedIsTriedAgainLater) {
  const std::string p = path("later/agent.log");
  RotatingLogFile log(p, 1000, 3);
  log.write("lost\n");  // its folder does not exist yet
  fs::create_directories(dir_ / "later");
  log.write("kept\n");
  EXPECT_EQ(read(p), "kept\n");
}

TEST(LogFileBeside, TakesTheConfigurationsFolder) {
  const struct {
    const char* config;
    const char* log;
  } cases[] = {
      {R"(C:\Tovarek\config.json)", R"(C:\Tovarek\tovarek-agent.log)"},
      {"C:/Tovarek/config.json", "C:/Tovarek/tovarek-agent.log"},
      {R"(\\server\share\agent\c.json)", R"(\\server\share\agent\tovarek-agent.log)"},
      {"/etc/tovarek/config.json", "/etc/tovarek/tovarek-agent.log"},
      {"C:config.json", "C:tovarek-agent.log"},
      {"config.json", "tovarek-agent.log"},
      {"", "tovarek-agent.log"},
  };
  for (const auto& c : cases) EXPECT_EQ(logFileBeside(c.config), c.log) << c.config;
}

}  // namespace
}  // namespace tovarek
