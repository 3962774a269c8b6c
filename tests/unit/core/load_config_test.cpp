#include "core/load_config.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>

namespace tovarek::core {
namespace {

namespace fs = std::filesystem;

std::string utf8(const fs::path& p) {
  const std::u8string s = p.u8string();
  return std::string(s.begin(), s.end());
}

class LoadConfig : public testing::Test {
 protected:
  void SetUp() override {
    static std::atomic<int> serial{0};
    dir_ = fs::temp_directory_path() /
           ("tovarek-config-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
            "-" + std::to_string(serial++) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  std::string write(std::string_view content, const fs::path& name = "config.json") {
    const fs::path p = dir_ / name;
    std::ofstream(p, std::ios::binary).write(content.data(), std::streamsize(content.size()));
    return utf8(p);
  }

  fs::path dir_;
};

// An environment that answers from a table and counts the questions.
struct FakeEnvironment {
  std::map<std::string, std::string, std::less<>> vars;
  int* asked;
  std::string operator()(std::string_view name) const {
    ++*asked;
    const auto it = vars.find(name);
    return it == vars.end() ? std::string() : it->second;
  }
};

const std::map<std::string, std::string, std::less<>> kFullEnvironment = {
    {"AGENT_BACKEND_URL", "wss://env/ws"},
    {"AGENT_TENANT_ID", "env-tenant"},
    {"AGENT_JWT_TOKEN", "env-token"},
    {"AGENT_RECONNECT_DELAY", "9"},
};

TEST_F(LoadConfig, UnreadableFileTakesTheEnvironment) {
  int asked = 0;
  const std::string missing = utf8(dir_ / "missing.json");
  // A missing file, and a directory in its place (on POSIX it opens and then fails to read).
  for (const std::string& path : {missing, utf8(dir_)}) {
    const ConfigLoad load = loadConfigFrom(path, FakeEnvironment{kFullEnvironment, &asked});
    EXPECT_FALSE(load.fatal);
    EXPECT_TRUE(load.logLine.starts_with("[Tovarek] 读取配置文件失败: ")) << load.logLine;
    EXPECT_TRUE(load.logLine.ends_with(", 使用环境变量")) << load.logLine;
    EXPECT_NE(load.logLine.find(path + ": "), std::string::npos) << load.logLine;
    EXPECT_EQ(load.config.BackendURL, "wss://env/ws");
    EXPECT_EQ(load.config.TenantID, "env-tenant");
    EXPECT_EQ(load.config.JWTToken, "env-token");
    EXPECT_EQ(load.config.ReconnectDelay, 9);
  }
  const ConfigLoad empty = loadConfigFrom(missing, FakeEnvironment{{}, &asked});
  EXPECT_EQ(empty.config.BackendURL, "");
  EXPECT_EQ(empty.config.TenantID, "");
  EXPECT_EQ(empty.config.JWTToken, "");
  EXPECT_EQ(empty.config.ReconnectDelay, 5);
}

TEST_F(LoadConfig, DelayFromTheEnvironmentIsDecimalOrIgnored) {
  struct Case {
    const char* value;  // nullptr: unset
    std::int64_t read, corrected;
  } cases[] = {
      {nullptr, 5, 5},
      {"", 5, 5},
      {"7", 7, 7},
      {"+7", 7, 7},
      {"007", 7, 7},
      {"-7", -7, 5},
      {"0", 0, 5},
      {"-0", 0, 5},
      {"9223372036854775807", INT64_MAX, INT64_MAX},
      {"-9223372036854775808", INT64_MIN, 5},
      {"9223372036854775808", 5, 5},
      {"-9223372036854775809", 5, 5},
      {"7s", 5, 5},
      {"7 ", 5, 5},
      {" 7", 5, 5},
      {"1_0", 5, 5},
      {"0x10", 5, 5},
      {"1e1", 5, 5},
      {"+", 5, 5},
      {"-", 5, 5},
      {"+-7", 5, 5},
      {"\xd9\xa3", 5, 5},  // an Arabic-Indic digit
  };
  const std::string missing = utf8(dir_ / "missing.json");
  for (const auto& c : cases) {
    int asked = 0;
    FakeEnvironment env{{}, &asked};
    if (c.value) env.vars["AGENT_RECONNECT_DELAY"] = c.value;
    ConfigLoad load = loadConfigFrom(missing, env);
    EXPECT_EQ(load.config.ReconnectDelay, c.read) << (c.value ? c.value : "unset");
    correctReconnectDelay(load.config);
    EXPECT_EQ(load.config.ReconnectDelay, c.corrected) << (c.value ? c.value : "unset");
  }
}

TEST_F(LoadConfig, ReadableFileIsTheOnlySource) {
  int asked = 0;
  const ConfigLoad load = loadConfigFrom(write(R"({"tenant_id":"file-tenant"})"),
                                         FakeEnvironment{kFullEnvironment, &asked});
  EXPECT_EQ(asked, 0);
  EXPECT_EQ(load.logLine, "");
  EXPECT_FALSE(load.fatal);
  EXPECT_EQ(load.config.BackendURL, "");
  EXPECT_EQ(load.config.TenantID, "file-tenant");
  EXPECT_EQ(load.config.JWTToken, "");
  EXPECT_EQ(load.config.ReconnectDelay, 5);
}

TEST_F(LoadConfig, FileDecodesByTheJsonRules) {
  struct Case {
    std::string_view content;
    const char* url;
    const char* token;
    std::int64_t delay;  // after correction
  } cases[] = {
      {R"({"backend_url":"wss://h/ws","tenant_id":"t","jwt_token":"k","reconnect_delay":10})",
       "wss://h/ws", "k", 10},
      {"null", "", "", 5},
      {" \r\n\t{}\n", "", "", 5},
      {R"({"BACKEND_URL":"u","Jwt_Token":"k"})", "u", "k", 5},
      {R"({"backend_url":"exact","BACKEND_URL":"folded"})", "folded", "",
       5},  // one field: last wins
      {R"({"backend_url":"a","backend_url":"b"})", "b", "", 5},
      {R"({"http":1,"port":"x","config":[1,{}],"reconnect_delay":0})", "", "", 5},
      {R"({"reconnect_delay":-3})", "", "", 5},
      {R"({"reconnect_delay":-0})", "", "", 5},
      {R"({"reconnect_delay":null,"backend_url":null})", "", "", 5},
      {R"({"reconnect_delay":9223372036854775807})", "", "", INT64_MAX},
  };
  for (const auto& c : cases) {
    int asked = 0;
    ConfigLoad load = loadConfigFrom(write(c.content), FakeEnvironment{kFullEnvironment, &asked});
    ASSERT_FALSE(load.fatal) << c.content << ": " << load.logLine;
    EXPECT_EQ(load.logLine, "");
    correctReconnectDelay(load.config);
    EXPECT_EQ(load.config.BackendURL, c.url) << c.content;
    EXPECT_EQ(load.config.JWTToken, c.token) << c.content;
    EXPECT_EQ(load.config.ReconnectDelay, c.delay) << c.content;
    EXPECT_EQ(asked, 0);
  }
}

TEST_F(LoadConfig, FileThatDoesNotDecodeIsFatal) {
  const std::string_view contents[] = {
      "",
      "  \n",
      "\xEF\xBB\xBF{}",
      "{} x",
      "{,}",
      R"({"reconnect_delay":2.5})",
      R"({"reconnect_delay":1e1})",
      R"({"reconnect_delay":"10"})",
      R"({"reconnect_delay":9223372036854775808})",
      R"({"reconnect_delay":true})",
      R"({"backend_url":1})",
      R"({"jwt_token":{}})",
      "[]",
      R"("wss://h/ws")",
      "5",
      "false",
  };
  for (const auto content : contents) {
    int asked = 0;
    const ConfigLoad load =
        loadConfigFrom(write(content), FakeEnvironment{kFullEnvironment, &asked});
    EXPECT_TRUE(load.fatal) << content;
    EXPECT_TRUE(load.logLine.starts_with("[Tovarek] 配置文件解析失败: ")) << load.logLine;
    EXPECT_GT(load.logLine.size(), std::string_view("[Tovarek] 配置文件解析失败: ").size());
    EXPECT_EQ(asked, 0);
  }
  int asked = 0;
  EXPECT_EQ(loadConfigFrom(write(""), FakeEnvironment{{}, &asked}).logLine,
            "[Tovarek] 配置文件解析失败: unexpected end of JSON input");
}

TEST_F(LoadConfig, PathIsUtf8Text) {
  int asked = 0;
  const std::string path = write(R"({"tenant_id":"t"})", fs::path(u8"配置 文件.json"));
  const ConfigLoad load = loadConfigFrom(path, FakeEnvironment{{}, &asked});
  EXPECT_EQ(load.logLine, "");
  EXPECT_EQ(load.config.TenantID, "t");
}

TEST_F(LoadConfig, DecodingFailureEndsTheProcessWithStatusOne) {
  const std::string path = write(R"({"reconnect_delay":"10"})");
  EXPECT_EXIT(loadConfig(path), testing::ExitedWithCode(1), "配置文件解析失败: ");
}

}  // namespace
}  // namespace tovarek::core
