// The configuration file's record as its field table reads it.
#include <gtest/gtest.h>

#include <string>

#include "base/json.hpp"
#include "core/load_config.hpp"

namespace tovarek::core {
namespace {

std::string show(const Status& st, const Config& c) {
  if (!st) return "error: " + st.error();
  return c.BackendURL + "|" + c.TenantID + "|" + c.JWTToken + "|" +
         std::to_string(c.ReconnectDelay);
}

std::string readDocument(std::string input, Config record) {
  const Status st = json::decodeDocument(std::span<char>(input), record, kConfigFields);
  return show(st, record);
}

struct Case {
  std::string input;
  std::string want;
};

TEST(JsonDocument, ReadsConfigFiles) {
  Config preset;
  preset.BackendURL = "wss://old";
  preset.JWTToken = "old-token";
  const Case cases[] = {
      {R"({"backend_url":"wss://b/ws","tenant_id":"t1","jwt_token":"j","reconnect_delay":7})",
       "wss://b/ws|t1|j|7"},
      {R"({"BACKEND_URL":"u1"})", "u1||old-token|5"},
      {R"({"Backend_Url":"u2"})", "u2||old-token|5"},
      {"{\"jwt_to\xE2\x84\xAA"
       "en\":\"k\"}",
       "wss://old||k|5"},
      {R"({"JWT_TO\u212aEN":"k"})", "wss://old||k|5"},
      {R"({"reconnect_delay":null,"backend_url":null})", "wss://old||old-token|5"},
      {"null", "wss://old||old-token|5"},
      {R"({"reconnect_delay":0})", "wss://old||old-token|0"},
      {R"({"reconnect_delay":-3})", "wss://old||old-token|-3"},
      {R"({"http":1,"port":2,"config":"x"})", "wss://old||old-token|5"},
      {R"({"jwt_token":"a\u0000b"})", std::string("wss://old||a\0b|5", 16)},
      {R"({"reconnect_delay":2.5})",
       "error: cannot read number 2.5 into field \"reconnect_delay\" of type int64"},
      {R"({"reconnect_delay":"10"})",
       "error: cannot read string into field \"reconnect_delay\" of type int64"},
      {R"({"backend_url":"u","reconnect_delay":1e1})",
       "error: cannot read number 1e1 into field \"reconnect_delay\" of type int64"},
      {R"(["wss://b"])", "error: cannot read array into Config"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(readDocument(c.input, preset), c.want) << c.input;
  }
}

TEST(JsonDocument, FailureLeavesTheRecordUntouched) {
  Config config;
  config.BackendURL = "keep";
  std::string input = R"({"backend_url":"new","tenant_id":"t","reconnect_delay":"9"})";
  EXPECT_FALSE(json::decodeDocument(std::span<char>(input), config, kConfigFields));
  EXPECT_EQ(config.BackendURL, "keep");
  EXPECT_EQ(config.TenantID, "");
  EXPECT_EQ(config.ReconnectDelay, 5);
}

}  // namespace
}  // namespace tovarek::core
