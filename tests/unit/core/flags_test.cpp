#include "core/flags.hpp"

#include <gtest/gtest.h>

#include <initializer_list>
#include <vector>

namespace tovarek::core {
namespace {

constexpr std::string_view kUsage =
    "Usage of C:\\agent\\tovarek-agent.exe:\n"
    "  -config string\n"
    "    \t配置文件路径 (default \"config.json\")\n"
    "  -http int\n"
    "    \t本地 HTTP 服务端口（0=禁用） (default 9110)\n";

std::variant<Flags, FlagsExit> parse(std::initializer_list<const char*> args) {
  const std::vector<std::string> words(args.begin(), args.end());
  return parseFlags("C:\\agent\\tovarek-agent.exe", words);
}

TEST(ParseFlags, ReadsValues) {
  struct Case {
    std::initializer_list<const char*> args;
    const char* config;
    std::int64_t http;
  } cases[] = {
      {{}, "config.json", 9110},
      {{"-http", "0"}, "config.json", 0},
      {{"-http", "-1"}, "config.json", -1},
      {{"--http", "0x10"}, "config.json", 16},
      {{"--http=010"}, "config.json", 8},
      {{"-http", "1_0"}, "config.json", 10},
      {{"-http=+7"}, "config.json", 7},
      {{"-http", "70000"}, "config.json", 70000},
      {{"-config=a=b"}, "a=b", 9110},
      {{"-config", "-http"}, "-http", 9110},  // the next word is the value, whatever it is
      {{"-config="}, "", 9110},
      {{"-config", ""}, "", 9110},
      {{"-http", "1", "-http", "2"}, "config.json", 2},  // the last one wins
      {{"-config", "x", "--config=y"}, "y", 9110},
      // Reading stops at the first word that is not a flag, at "-" and after "--".
      {{"foo", "-http", "0"}, "config.json", 9110},
      {{"-", "-http", "0"}, "config.json", 9110},
      {{"--", "-http", "0"}, "config.json", 9110},
      {{"-http", "1", "--", "-x"}, "config.json", 1},
      {{"-http", "1", "foo", "-x"}, "config.json", 1},
  };
  for (const auto& c : cases) {
    auto r = parse(c.args);
    ASSERT_TRUE(std::holds_alternative<Flags>(r)) << std::get<FlagsExit>(r).text;
    EXPECT_EQ(std::get<Flags>(r).config, c.config);
    EXPECT_EQ(std::get<Flags>(r).http, c.http);
  }
}

TEST(ParseFlags, HelpPrintsUsageOnly) {
  for (const auto& args : {std::initializer_list<const char*>{"-h"},
                           {"-help"},
                           {"--h"},
                           {"--help"},
                           {"-help=1"},
                           {"-h", "-x"},
                           {"-http", "1", "-help"}}) {
    auto r = parse(args);
    ASSERT_TRUE(std::holds_alternative<FlagsExit>(r));
    EXPECT_EQ(std::get<FlagsExit>(r).text, kUsage);
    EXPECT_EQ(std::get<FlagsExit>(r).status, 0);
  }
}

TEST(ParseFlags, FaultsPrintTheirLineThenUsage) {
  struct Case {
    std::initializer_list<const char*> args;
    const char* line;
  } cases[] = {
      {{"-http", "09"}, R"(invalid value "09" for flag -http: parse error)"},
      {{"-http", "99999999999999999999"},
       R"(invalid value "99999999999999999999" for flag -http: value out of range)"},
      {{"-http="}, R"(invalid value "" for flag -http: parse error)"},
      {{"-http", "a\"b\\\x01"}, R"(invalid value "a\"b\\\x01" for flag -http: parse error)"},
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--x=1"}, "flag provided but not defined: -x"},
      {{"-HTTP", "1"}, "flag provided but not defined: -HTTP"},
      {{"-x", "-help"}, "flag provided but not defined: -x"},
      {{"-config"}, "flag needs an argument: -config"},
      {{"-http", "1", "--http"}, "flag needs an argument: -http"},
      {{"---http=1"}, "bad flag syntax: ---http=1"},
      {{"---"}, "bad flag syntax: ---"},
      {{"-=1"}, "bad flag syntax: -=1"},
      {{"--=1"}, "bad flag syntax: --=1"},
  };
  for (const auto& c : cases) {
    auto r = parse(c.args);
    ASSERT_TRUE(std::holds_alternative<FlagsExit>(r)) << c.line;
    EXPECT_EQ(std::get<FlagsExit>(r).text, c.line + std::string("\n") + std::string(kUsage));
    EXPECT_EQ(std::get<FlagsExit>(r).status, 2);
  }
}

TEST(ParseFlagInt, AcceptsTheIntegerSyntaxOnly) {
  struct Case {
    std::string_view in;
    std::int64_t value;
    const char* error;  // nullptr when it reads
  } cases[] = {
      {"0", 0, nullptr},
      {"-0", 0, nullptr},
      {"+0x_1F", 31, nullptr},
      {"0O17", 15, nullptr},
      {"0b101", 5, nullptr},
      {"0B_1_0", 2, nullptr},
      {"0_7", 7, nullptr},
      {"1_000", 1000, nullptr},
      {"0xabcDEF", 0xabcdef, nullptr},
      {"9223372036854775807", INT64_MAX, nullptr},
      {"-9223372036854775808", INT64_MIN, nullptr},
      {"-0x8000000000000000", INT64_MIN, nullptr},
      {"9223372036854775808", 0, "value out of range"},
      {"-9223372036854775809", 0, "value out of range"},
      {"0x8000000000000000", 0, "value out of range"},
      {"18446744073709551616", 0, "value out of range"},
      {"99999999999999999999x", 0, "value out of range"},  // the overflow comes first
      {"x99999999999999999999", 0, "parse error"},
      {"1__000000000000000000000", 0, "value out of range"},
      {"", 0, "parse error"},
      {"+", 0, "parse error"},
      {"-", 0, "parse error"},
      {"+-1", 0, "parse error"},
      {"09", 0, "parse error"},
      {"0x", 0, "parse error"},
      {"0b", 0, "parse error"},
      {"0x_", 0, "parse error"},
      {"0b2", 0, "parse error"},
      {"0xG", 0, "parse error"},
      {"1__0", 0, "parse error"},
      {"_1", 0, "parse error"},
      {"1_", 0, "parse error"},
      {" 1", 0, "parse error"},
      {"1 ", 0, "parse error"},
      {"1e3", 0, "parse error"},
      {"1.0", 0, "parse error"},
      {"\xef\xbc\x91", 0, "parse error"},  // a full-width digit
  };
  for (const auto& c : cases) {
    auto r = parseFlagInt(c.in);
    if (c.error) {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error(), c.error) << c.in;
    } else {
      ASSERT_TRUE(r) << c.in << ": " << r.error();
      EXPECT_EQ(r.value(), c.value) << c.in;
    }
  }
}

TEST(ParseFlagsOrExit, PrintsPlainlyAndExitsWithTheStatus) {
  const std::vector<std::string> help{"agent", "-help"}, fault{"agent", "-x"},
      fine{"agent", "-http", "1"};
  EXPECT_EXIT(parseFlagsOrExit(help), testing::ExitedWithCode(0), "^Usage of agent:");
  EXPECT_EXIT(parseFlagsOrExit(fault), testing::ExitedWithCode(2),
              "^flag provided but not defined: -x\nUsage of agent:");
  EXPECT_EQ(parseFlagsOrExit(fine).http, 1);
}

TEST(UsageText, NamesTheProgramAsStarted) {
  EXPECT_EQ(usageText("./agent").substr(0, 17), "Usage of ./agent:");
}

}  // namespace
}  // namespace tovarek::core
