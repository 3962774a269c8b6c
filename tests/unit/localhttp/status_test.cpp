// GET and HEAD /status: JSON or a page by the request's Accept, the same refusal of web pages
// as for printing, and the route only where the agent renders a status.
#include <gtest/gtest.h>

#include <string>

#include "http_fixture.hpp"
#include "localhttp/status_route.hpp"

namespace tovarek::localhttp::testing {
namespace {

TEST(PrefersHtml, RanksTextHtmlAgainstApplicationJson) {
  const struct {
    std::string_view accept;
    bool html;
  } cases[] = {
      {"", false},
      {"*/*", false},
      {"application/json", false},
      {"text/html", true},
      {"TEXT/HTML", true},
      // What browsers send for a page.
      {"text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,"
       "image/apng,*/*;q=0.8,application/signed-exchange;v=b3;q=0.7",
       true},
      {"text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8", true},
      {"application/json, text/html", false},  // a tie
      {"text/html;q=0.5, application/json;q=0.6", false},
      {"text/html;q=0.6, application/json;q=0.5", true},
      {"text/html ; q=0.6 , application/json ; Q=0.5", true},
      {"text/*, application/json;q=0.9", true},
      {"text/*;q=0.5, */*", false},
      // The most specific range decides: text/html;q=0 refuses HTML whatever */* says.
      {"text/html;q=0, */*", false},
      {"*/*;q=0.1, text/html", true},
      {"application/*;q=0.2, text/html;q=0.3", true},
      {"text/plain", false},
      {"text/html;level=1;q=0.7, application/json;q=0.2", true},
      // A q out of its grammar counts as 0.
      {"text/html;q=2", false},
      {"text/html;q=0.1234", false},
      {"text/html;q=abc, application/json;q=0.1", false},
      {"text/html;q=1.000, application/json;q=0.999", true},
      {"html, json", false},
  };
  for (const auto& c : cases) EXPECT_EQ(prefersHtml(c.accept), c.html) << c.accept;
}

class Status : public ::testing::Test {
 protected:
  PrintRecorder printer;
  int renders = 0;
  std::string page = "<!DOCTYPE html>\n<p>" + std::string(3000, 'x') + "</p>\n";
  LocalServer server{printer.function(), [this](Routes& routes) {
                       StatusPages pages{[this] {
                                           ++renders;
                                           return std::string("{\"connected\":true}\n");
                                         },
                                         [this] {
                                           ++renders;
                                           return page;
                                         }};
                       routes.add("/status", [pages](Reply& reply, Request& request) {
                         return handleStatus(reply, request, pages);
                       });
                     }};
};

const std::string kJsonHead =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\n"
    "X-Content-Type-Options: nosniff\r\nCache-Control: no-store\r\nVary: Accept\r\n"
    "Date: X\r\nContent-Length: 19\r\n\r\n";

TEST_F(Status, JsonForProgramsAndTheSameHeadForHead) {
  EXPECT_EQ(fetch(server.port(), request("GET", "/status")).raw,
            kJsonHead + "{\"connected\":true}\n");
  EXPECT_EQ(fetch(server.port(), request("GET", "/status?x=1", {}, "Accept: */*\r\n")).raw,
            kJsonHead + "{\"connected\":true}\n");
  EXPECT_EQ(fetch(server.port(), request("HEAD", "/status"), true).raw, kJsonHead);
  // HTTP/1.0 and keep-alive on one connection.
  Client client(server.port());
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(client.exchange(request("GET", "/status")).body, "{\"connected\":true}\n");
  }
}

TEST_F(Status, APageForABrowser) {
  const std::string accept = "Accept: text/html,application/xhtml+xml,*/*;q=0.8\r\n";
  const Response get = fetch(server.port(), request("GET", "/status", {}, accept));
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.field("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(get.field("Content-Security-Policy"),
            "default-src 'none'; style-src 'unsafe-inline'; frame-ancestors 'none'");
  EXPECT_EQ(get.field("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(get.body, page);
  const Response head = fetch(server.port(), request("HEAD", "/status", {}, accept), true);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.field("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(head.field("Content-Security-Policy"), get.field("Content-Security-Policy"));
  EXPECT_TRUE(head.body.empty());
}

TEST_F(Status, PagesOfOtherSitesAndOtherHostNamesAreRefused) {
  const std::string crossOrigin =
      errorReply("HTTP/1.1 403 Forbidden", "forbidden: cross-origin request");
  const std::string otherHost = errorReply("HTTP/1.1 403 Forbidden", "forbidden: host not allowed");
  const struct {
    std::string request;
    std::string reply;  // empty: the status
  } cases[] = {
      {request("GET", "/status", {}, "Origin: http://127.0.0.1:8000\r\n"), ""},
      {"GET /status HTTP/1.1\r\nHost: localhost:9110\r\n\r\n", ""},
      {"GET /status HTTP/1.0\r\n\r\n", ""},
      {request("GET", "/status", {}, "Origin: http://evil.test\r\n"), crossOrigin},
      {request("GET", "/status", {}, "Origin: null\r\n"), crossOrigin},
      // DNS rebinding: a page of evil.test whose name now points at 127.0.0.1.
      {"GET /status HTTP/1.1\r\nHost: evil.test:9110\r\n\r\n", otherHost},
      {"GET http://evil.test:9110/status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", otherHost},
      {"GET /status HTTP/1.1\r\nHost: evil.test:9110\r\nAccept: text/html\r\n\r\n", otherHost},
  };
  for (const auto& c : cases) {
    const int before = renders;
    const Response r = fetch(server.port(), c.request);
    if (c.reply.empty()) {
      EXPECT_EQ(r.status, 200) << c.request;
      EXPECT_EQ(renders, before + 1) << c.request;
    } else {
      EXPECT_EQ(r.raw, c.reply) << c.request;
      EXPECT_EQ(renders, before) << c.request << "rendered for nothing";
    }
  }
  // A refused HEAD has the head of the refusal, without its body.
  const Response head =
      fetch(server.port(), "HEAD /status HTTP/1.1\r\nHost: evil.test\r\n\r\n", true);
  EXPECT_EQ(head.status, 403);
  EXPECT_TRUE(head.body.empty());
}

TEST_F(Status, OnlyGetAndHeadOnTheExactPath) {
  const std::string notAllowed =
      errorReply("HTTP/1.1 405 Method Not Allowed", "method not allowed");
  for (const char* method : {"POST", "PUT", "DELETE", "get", "OPTIONS"}) {
    EXPECT_EQ(fetch(server.port(), request(method, "/status")).raw, notAllowed) << method;
  }
  EXPECT_EQ(fetch(server.port(), request("GET", "/status/")).status, 404);
  EXPECT_EQ(fetch(server.port(), request("GET", "/Status")).status, 404);
  const Response redirect = fetch(server.port(), request("GET", "//status"));
  EXPECT_EQ(redirect.status, 307);
  EXPECT_EQ(redirect.field("Location"), "/status");
  EXPECT_EQ(renders, 0);
}

TEST(StatusRoute, IsThereOnlyWhenTheAgentRendersAStatus) {
  const PrintFunction none;
  EXPECT_EQ(makeRoutes(none).find("/status"), nullptr);
  EXPECT_NE(makeRoutes(none, {}, {[] { return std::string("{}"); }, {}}).find("/status"), nullptr);
  EXPECT_NE(makeRoutes(none).find("/health"), nullptr);
}

}  // namespace
}  // namespace tovarek::localhttp::testing
