// What local clients see of the route table and of the server's own refusals, byte for byte.
#include <gtest/gtest.h>

#include "http_fixture.hpp"
#include "localhttp/request_reader.hpp"

namespace tovarek::localhttp::testing {
namespace {

class Routing : public ::testing::Test {
 protected:
  PrintRecorder printer;
  LocalServer server{printer.function()};
};

constexpr std::string_view kJob = R"({"ip":"10.0.0.7","port":9100,"data_b64":"QUJD"})";
constexpr std::string_view kHealthOk =
    "HTTP/1.1 200 OK\r\nDate: X\r\nContent-Length: 2\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n\r\nok";

TEST_F(Routing, RepliesOfTheRoutes) {
  const std::string notFound = errorReply("HTTP/1.1 404 Not Found", "404 page not found");
  const struct {
    std::string request;
    std::string reply;
    bool head = false;
  } cases[] = {
      {request("GET", "/print"),
       errorReply("HTTP/1.1 405 Method Not Allowed", "method not allowed")},
      {request("HEAD", "/print"),
       "HTTP/1.1 405 Method Not Allowed\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "X-Content-Type-Options: nosniff\r\nDate: X\r\nContent-Length: 19\r\n\r\n",
       true},
      {request("post", "/print", kJob),
       errorReply("HTTP/1.1 405 Method Not Allowed", "method not allowed")},
      {request("CONNECT", "/print"),
       errorReply("HTTP/1.1 405 Method Not Allowed", "method not allowed")},
      {request("GET", "/health"), std::string(kHealthOk)},
      {request("DELETE", "/health"), std::string(kHealthOk)},
      {request("GET", "/health?probe=1"), std::string(kHealthOk)},
      {request("POST", "/health", "some body"), std::string(kHealthOk)},
      {request("GET", "/%68ealth"), std::string(kHealthOk)},
      {request("HEAD", "/health"),
       "HTTP/1.1 200 OK\r\nDate: X\r\nContent-Length: 2\r\n"
       "Content-Type: text/plain; charset=utf-8\r\n\r\n",
       true},
      {request("GET", "/health", {}, {}, "HTTP/1.0"),
       "HTTP/1.0 200 OK\r\nDate: X\r\nContent-Length: 2\r\n"
       "Content-Type: text/plain; charset=utf-8\r\n\r\nok"},
      {request("POST", "/print/", kJob), notFound},
      {request("POST", "/Print", kJob), notFound},
      {request("POST", "/print/x", kJob), notFound},
      {request("GET", "/"), notFound},
      {request("GET", "/nothing"), notFound},
      {request("CONNECT", "127.0.0.1:9100"), notFound},
      {request("CONNECT", "//print"), notFound},  // CONNECT paths are not cleaned
      {request("OPTIONS", "*"), "HTTP/1.1 200 OK\r\nDate: X\r\nContent-Length: 0\r\n\r\n"},
  };
  for (const auto& c : cases) {
    const Response r = fetch(server.port(), c.request, c.head);
    EXPECT_EQ(r.raw, c.reply) << c.request;
  }
  EXPECT_TRUE(printer.jobs().empty());
}

// A 307 to `location` as GET gets it, with the link's HTML-escaped location.
std::string getRedirect(std::string_view location, std::string_view escaped) {
  const std::string link = "<a href=\"" + std::string(escaped) + "\">Temporary Redirect</a>.\n\n";
  return "HTTP/1.1 307 Temporary Redirect\r\nLocation: " + std::string(location) +
         "\r\nContent-Type: text/html; charset=utf-8\r\nDate: X\r\nContent-Length: " +
         std::to_string(link.size()) + "\r\n\r\n" + link;
}

TEST_F(Routing, UncleanPathsAreRedirectedWithTheirQuery) {
  const struct {
    std::string request;
    std::string reply;
    bool head = false;
  } cases[] = {
      {request("GET", "//print"), getRedirect("/print", "/print")},
      {request("GET", "/x/../print"), getRedirect("/print", "/print")},
      {request("HEAD", "/x/../print"),
       "HTTP/1.1 307 Temporary Redirect\r\nLocation: /print\r\nContent-Type: text/html; "
       "charset=utf-8\r\nDate: X\r\n\r\n",
       true},
      {request("POST", "/x/../print", kJob),
       "HTTP/1.1 307 Temporary Redirect\r\nLocation: /print\r\nDate: X\r\n"
       "Content-Length: 0\r\n\r\n"},
      {request("PUT", "/./health/?a=1&b=<2>"),
       "HTTP/1.1 307 Temporary Redirect\r\nLocation: /health/?a=1&b=<2>\r\nDate: X\r\n"
       "Content-Length: 0\r\n\r\n"},
      {request("GET", "/x/..?q=\"<&>\""),
       getRedirect("/?q=\"<&>\"", "/?q=&#34;&lt;&amp;&gt;&#34;")},
      {request("GET", "/x/../health?"), getRedirect("/health", "/health")},
      {request("GET", "http://127.0.0.1:9110"), getRedirect("/", "/")},
      {request("GET", "/\xC3\xA9/../x?\xC3\xA9"), getRedirect("/x?%C3%A9", "/x?%C3%A9")},
  };
  for (const auto& c : cases) {
    const Response r = fetch(server.port(), c.request, c.head);
    EXPECT_EQ(r.raw, c.reply) << c.request;
  }
  EXPECT_TRUE(printer.jobs().empty());

  // A client that follows the redirect repeats its method and body, and prints.
  const Response followed = fetch(server.port(), request("POST", "/print", kJob));
  EXPECT_EQ(followed.status, 200);
  EXPECT_EQ(printer.jobs().size(), 1u);
}

TEST_F(Routing, RedirectsStayOnThisService) {
  // Browsers read a backslash in a Location as a slash, and "/\host" or "//host" as another
  // host: each target below would otherwise send a browser to evil.test.
  const struct {
    std::string_view target, location;
  } cases[] = {
      {"/./\\evil.test", "/%5Cevil.test"},
      {"//\\evil.test", "/%5Cevil.test"},
      {"/x/../\\/evil.test", "/%5C/evil.test"},
      {"/./\\evil.test?next=\\x", "/%5Cevil.test?next=%5Cx"},
      {"/./\xC3\xA9\\x", "/%C3%A9%5Cx"},
      {"/./%5Cevil.test", "/%5Cevil.test"},
      {"/.//evil.test", "/evil.test"},
      {"///evil.test/", "/evil.test/"},
  };
  for (const auto& c : cases) {
    const Response r = fetch(server.port(), request("GET", c.target));
    EXPECT_EQ(r.raw, getRedirect(c.location, c.location)) << c.target;
  }
}

TEST_F(Routing, AsteriskTarget) {
  {
    Client c(server.port());
    EXPECT_EQ(c.exchange(request("OPTIONS", "*")).status, 200);
    EXPECT_EQ(c.exchange(request("GET", "/health")).body, "ok");  // still open
  }
  const struct {
    std::string request;
    std::string reply;
  } closing[] = {
      {request("GET", "*"),
       "HTTP/1.1 400 Bad Request\r\nDate: X\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
      {request("GET", "*", {}, "Connection: keep-alive\r\n", "HTTP/1.0"),
       "HTTP/1.0 400 Bad Request\r\nDate: X\r\nContent-Length: 0\r\n\r\n"},
      {"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\nDate: X\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
  };
  for (const auto& c : closing) {
    Client client(server.port());
    EXPECT_EQ(client.exchange(c.request).raw, c.reply) << c.request;
    EXPECT_TRUE(client.closedByServer()) << c.request;
  }
}

std::string refusal(std::string_view status, std::string_view body = {}) {
  std::string r = "HTTP/1.1 ";
  r.append(status).append(
      "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n");
  r.append(body.empty() ? status : body);
  return r;
}

TEST_F(Routing, ServerLevelRefusalsCloseTheConnection) {
  const std::string bad = refusal("400 Bad Request");
  const struct {
    std::string request;
    std::string reply;
  } cases[] = {
      {"GET /health\r\n\r\n", bad},
      {"GET  /health HTTP/1.1\r\nHost: x\r\n\r\n", bad},
      {"GET /health http/1.1\r\nHost: x\r\n\r\n", bad},
      {"GET /health HTTP/1.10\r\nHost: x\r\n\r\n", bad},
      {"G(T /health HTTP/1.1\r\nHost: x\r\n\r\n", bad},
      {"GET /health HTTP/1.1\r\nHost: x\r\nNo colon here\r\n\r\n", bad},
      {"GET /pr%zz HTTP/1.1\r\nHost: x\r\n\r\n", bad},
      {"GET print HTTP/1.1\r\nHost: x\r\n\r\n", bad},
      {"GET /health HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", bad},
      {"POST /print HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", bad},
      {"POST /print HTTP/1.1\r\nHost: x\r\nContent-Length: -1\r\n\r\n", bad},
      {"POST /print HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n",
       bad},
      {"GET /health HTTP/1.1\r\nHost: x\r\n", bad},  // the head ends with the stream
      {"GET /health HTTP/1.1\r\n\r\n", refusal("400 Bad Request: missing required Host header")},
      {"GET /health HTTP/1.1\r\nHost: a b\r\n\r\n",
       refusal("400 Bad Request: malformed Host header")},
      {"GET /health HTTP/1.1\r\nHost: x/y\r\n\r\n",
       refusal("400 Bad Request: malformed Host header")},
      {"GET /health HTTP/1.1\r\nHost: x\r\nBad Name: v\r\n\r\n",
       refusal("400 Bad Request: invalid header name")},
      {"GET /health HTTP/1.1\r\nHost: x\r\nName\xC3\xA9: v\r\n\r\n",
       refusal("400 Bad Request: invalid header name")},
      {"GET /health HTTP/1.1\r\nHost: x\r\nName: a\x01z\r\n\r\n",
       refusal("400 Bad Request: invalid header value")},
      {"GET /health HTTP/2.0\r\nHost: x\r\n\r\n",
       refusal("505 HTTP Version Not Supported: unsupported protocol version")},
      {"GET /health HTTP/0.9\r\nHost: x\r\n\r\n",
       refusal("505 HTTP Version Not Supported: unsupported protocol version")},
      {"GET /health HTTP/3.1\r\n\r\n",
       refusal("505 HTTP Version Not Supported: unsupported protocol version")},
      {"POST /print HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n",
       refusal("501 Not Implemented", "Unsupported transfer encoding")},
      {"POST /print HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
       refusal("501 Not Implemented", "Unsupported transfer encoding")},
      {"POST /print HTTP/1.0\r\nTransfer-Encoding: identity\r\n\r\n",
       refusal("501 Not Implemented", "Unsupported transfer encoding")},
      {"GET /health HTTP/1.1\r\nHost: x\r\nExpect: 200-ok\r\n\r\n",
       "HTTP/1.1 417 Expectation Failed\r\nDate: X\r\nContent-Length: 0\r\nConnection: "
       "close\r\n\r\n"},
  };
  for (const auto& c : cases) {
    Client client(server.port());
    client.send(c.request);
    if (c.request.find("\r\n\r\n") == std::string::npos) client.shutdownSend();
    EXPECT_EQ(client.read().raw, c.reply) << c.request;
    EXPECT_TRUE(client.closedByServer()) << c.request;
  }
}

TEST_F(Routing, VersionsAfter11AreServedAs11) {
  const Response r = fetch(server.port(), "GET /health HTTP/1.7\r\nHost: x\r\n\r\n");
  EXPECT_EQ(r.raw, kHealthOk);
}

TEST_F(Routing, BlankLinesBeforeARequestAreIgnored) {
  Client c(server.port());
  EXPECT_EQ(c.exchange("\r\n\r\n" + request("GET", "/health")).raw, kHealthOk);
  EXPECT_EQ(c.exchange("\r\n" + request("GET", "/health")).raw, kHealthOk);
}

TEST_F(Routing, HeadLimitCountsRequestLineAndFieldsTogether) {
  const auto withHeadSize = [](std::size_t size) {
    std::string head = "GET /health HTTP/1.1\r\nHost: x\r\nX: ";
    head.append(size - head.size() - 4, 'a');
    return head + "\r\n\r\n";
  };
  EXPECT_EQ(fetch(server.port(), withHeadSize(kHeadLimit)).raw, kHealthOk);

  Client client(server.port());
  client.send(withHeadSize(kHeadLimit + 1));
  EXPECT_EQ(client.read().raw, refusal("431 Request Header Fields Too Large"));
  EXPECT_TRUE(client.closedByServer());

  // A long request line counts as well.
  std::string longLine = "GET /" + std::string(kHeadLimit, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n";
  Client other(server.port());
  other.send(longLine);
  EXPECT_EQ(other.read().raw, refusal("431 Request Header Fields Too Large"));
}

}  // namespace
}  // namespace tovarek::localhttp::testing
