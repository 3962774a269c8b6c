// Persistence, body framing and 100-continue, as a client on the wire sees them.
#include <gtest/gtest.h>

#include <charconv>

#include "http_fixture.hpp"
#include "localhttp/connection.hpp"

namespace tovarek::localhttp::testing {
namespace {

// "/long?n=N" answers N bytes: the framing of long replies does not depend on who writes them.
void addLongRoute(Routes& routes) {
  // For "/long?n=2049" parsing starts behind the '='. Without a '=', npos + 1 wraps to 0, parsing
  // fails at the '/', n stays 0 and the reply is empty.
  routes.add("/long", [](Reply& reply, Request& request) -> boost::asio::awaitable<void> {
    const auto target = request.target();
    std::size_t n = 0;
    const auto eq = target.find('=');
    std::from_chars(target.data() + eq + 1, target.data() + target.size(), n);
    reply.setHeader("Content-Type", "text/plain");
    // No Content-Length is set here, so the choice of framing is left to the server.
    reply.write(std::string(n, 'x'));
    co_return;
  });
}

// Each test gets its own recorder and server. The recorder is declared first because the server is
// built from its function, and it is therefore destroyed last.
class Framing : public ::testing::Test {
 protected:
  PrintRecorder printer;
  LocalServer server{printer.function(), addLongRoute};
};

constexpr std::string_view kJob = R"({"ip":"10.0.0.7","port":9100,"data_b64":"QUJD"})";

// HTTP/1.1 stays open unless "close" is among the Connection tokens, and the reply names only the
// closing. HTTP/1.0 is the reverse: it closes silently unless keep-alive was asked for, and then
// the reply confirms it. With both tokens present, close wins. A 404 keeps the connection like any
// other reply.
TEST_F(Framing, PersistenceFor10And11) {
  const struct {
    std::string request;
    std::optional<std::string> connection;  // the reply's Connection field
    bool stays;
  } cases[] = {
      {request("GET", "/health"), std::nullopt, true},
      {request("GET", "/health", {}, "Connection: close\r\n"), "close", false},
      {request("GET", "/health", {}, "Connection: foo, Close\r\n"), "close", false},
      {request("GET", "/health", {}, {}, "HTTP/1.0"), std::nullopt, false},
      {request("GET", "/health", {}, "Connection: keep-alive\r\n", "HTTP/1.0"), "keep-alive", true},
      {request("HEAD", "/health", {}, "Connection: Keep-Alive\r\n", "HTTP/1.0"), "keep-alive",
       true},
      {request("GET", "/health", {}, "Connection: keep-alive, close\r\n", "HTTP/1.0"), std::nullopt,
       false},
      {request("GET", "/nothing", {}, "Connection: keep-alive\r\n", "HTTP/1.0"), "keep-alive",
       true},
  };
  for (const auto& c : cases) {
    Client client(server.port());
    // A reply to HEAD can announce a length without a body following, so the client has to be told
    // not to wait for one.
    const Response r = client.exchange(c.request, c.request.starts_with("HEAD"));
    EXPECT_EQ(r.field("Connection"), c.connection) << c.request;
    if (c.stays) {
      // A second request on the same connection is the proof that it stayed open.
      EXPECT_EQ(client.exchange(request("GET", "/health")).body, "ok") << c.request;
    } else {
      EXPECT_TRUE(client.closedByServer()) << c.request;
    }
  }
}

TEST_F(Framing, PipelinedRequestsAreAnsweredInOrder) {
  Client client(server.port());
  // All four requests go out before the first reply is read, so the server has to keep the later
  // ones while it works on the earlier.
  client.send(request("GET", "/health") + request("GET", "/nothing") +
              request("POST", "/print", kJob) + request("HEAD", "/health"));
  EXPECT_EQ(client.read().body, "ok");
  EXPECT_EQ(client.read().status, 404);
  EXPECT_EQ(client.read().status, 200);
  // The length is that of the "ok" a GET would have returned, though no body follows.
  EXPECT_EQ(client.read(true).field("Content-Length"), "2");
  EXPECT_EQ(printer.jobs().size(), 1u);
}

// Up to 2048 bytes a reply carries its Content-Length; from 2049 on its length is not announced.
// HTTP/1.1 then uses chunks and can stay open. HTTP/1.0 has no chunks, so the end of the
// connection marks the end of the body, and a requested keep-alive is not granted. The long HEAD
// reply has neither field and still keeps the connection, as it has no body to delimit.
TEST_F(Framing, LongRepliesAreChunkedOn11AndCloseDelimitedOn10) {
  const struct {
    std::string request;
    std::optional<std::string> length, coding, connection;
    std::size_t body;
    bool stays;
  } cases[] = {
      {request("GET", "/long?n=2048"), "2048", std::nullopt, std::nullopt, 2048, true},
      {request("GET", "/long?n=2049"), std::nullopt, "chunked", std::nullopt, 2049, true},
      {request("GET", "/long?n=100000"), std::nullopt, "chunked", std::nullopt, 100000, true},
      {request("GET", "/long?n=2048", {}, "Connection: keep-alive\r\n", "HTTP/1.0"), "2048",
       std::nullopt, "keep-alive", 2048, true},
      {request("GET", "/long?n=2049", {}, "Connection: keep-alive\r\n", "HTTP/1.0"), std::nullopt,
       std::nullopt, std::nullopt, 2049, false},
      {request("GET", "/long?n=5000", {}, {}, "HTTP/1.0"), std::nullopt, std::nullopt, std::nullopt,
       5000, false},
      {request("HEAD", "/long?n=3000"), std::nullopt, std::nullopt, std::nullopt, 0, true},
  };
  for (const auto& c : cases) {
    Client client(server.port());
    const Response r = client.exchange(c.request, c.request.starts_with("HEAD"));
    EXPECT_EQ(r.status, 200) << c.request;
    EXPECT_EQ(r.field("Content-Length"), c.length) << c.request;
    EXPECT_EQ(r.field("Transfer-Encoding"), c.coding) << c.request;
    EXPECT_EQ(r.field("Connection"), c.connection) << c.request;
    EXPECT_EQ(r.body, std::string(c.body, 'x')) << c.request;
    if (c.stays) {
      EXPECT_EQ(client.exchange(request("GET", "/health")).body, "ok") << c.request;
    } else {
      EXPECT_TRUE(client.closedByServer()) << c.request;
    }
  }
}

// Encodes a body in chunks of at most 50000 bytes, each behind its size in hexadecimal. 120000
// bytes become chunks of c350, c350 and 4e20, then the closing zero chunk; an empty body gives the
// zero chunk alone.
std::string chunked(std::string_view body) {
  std::string out;
  for (std::size_t at = 0; at < body.size(); at += 50000) {
    const auto piece = body.substr(at, 50000);
    char size[20];
    const auto end = std::to_chars(size, size + sizeof size, piece.size(), 16).ptr;
    out.append(size, end).append("\r\n").append(piece).append("\r\n");
  }
  return out + "0\r\n\r\n";
}

// One byte below kDrainLimit the rest of the body is read away and the connection goes on; at the
// limit it closes. For chunked bodies the decoded bytes count: chunked(under) is longer than the
// limit on the wire because of its size lines, and still stays.
TEST_F(Framing, UnreadBodiesAreDroppedBelow256KiBAndCloseTheConnectionFromThere) {
  const std::string under(kDrainLimit - 1, 'b');
  const std::string at(kDrainLimit, 'b');
  const std::string te = "Transfer-Encoding: chunked\r\n";
  const auto post = [](std::string_view fields, std::string_view body) {
    return "POST /health HTTP/1.1\r\nHost: x\r\n" + std::string(fields) + "\r\n" +
           std::string(body);
  };
  // In the first /print case the whole body is one byte short of the limit, so it stays below
  // however much the handler took. The last has 65536 bytes to spare, so a full 64 KiB piece taken
  // by the handler still leaves more than the limit.
  const struct {
    std::string request;
    bool stays;
  } cases[] = {
      {request("POST", "/health", under), true},
      {request("POST", "/health", at), false},
      {post(te, chunked(under)), true},
      {post(te, chunked(at)), false},
      // What /print leaves after the first JSON value is dropped the same way. (It reads the
      // body in pieces of up to 64 KiB, so it may have taken more than the value.)
      {request("POST", "/print",
               std::string(kJob) + std::string(kDrainLimit - kJob.size() - 1, ' ')),
       true},
      {request("POST", "/print", std::string(kJob) + std::string(kDrainLimit + 65536, ' ')), false},
  };
  for (const auto& c : cases) {
    Client client(server.port());
    client.send(c.request);
    const Response r = client.read();
    // Only the head goes into failure messages, as the bodies are far too long to print.
    const std::string what = c.request.substr(0, c.request.find("\r\n\r\n")) + " ...";
    EXPECT_EQ(r.status, 200) << what;
    if (c.stays) {
      EXPECT_EQ(r.field("Connection"), std::nullopt) << what;
      EXPECT_EQ(client.exchange(request("GET", "/health")).body, "ok") << what;
    } else {
      EXPECT_EQ(r.field("Connection"), "close") << what;
      EXPECT_TRUE(client.closedByServer()) << what;
    }
  }
}

TEST_F(Framing, ContinueIsSentWhenTheHandlerFirstReadsTheBody) {
  const std::string body(kJob);
  Client client(server.port());
  client.send(
      "POST /print HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\n\r\n");
  // Not a byte of the body has been sent yet, so this interim reply must come first. The raw
  // comparison also shows that it carries no fields.
  EXPECT_EQ(client.read().raw, "HTTP/1.1 100 Continue\r\n\r\n");
  client.send(body);
  const Response r = client.read();
  EXPECT_EQ(r.status, 200);
  // A body that was asked for and read in full leaves the connection usable, unlike the cases in
  // the next test.
  EXPECT_EQ(r.field("Connection"), std::nullopt);
  EXPECT_EQ(client.exchange(request("GET", "/health")).body, "ok");
  EXPECT_EQ(printer.jobs().size(), 1u);
}

// The three requests miss a reading handler in different ways: /health ignores its body, /print is
// called with GET, and /nothing has no route.
TEST_F(Framing, NoContinueWhereNoHandlerReadsTheBody) {
  // The client holds the body back until it hears from us; after a final reply it may send it
  // or not, so the connection cannot carry another request.
  for (const std::string request :
       {"POST /health HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n",
        "GET /print HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-Continue\r\nContent-Length: "
        "5\r\n\r\n",
        "POST /nothing HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nTransfer-Encoding: "
        "chunked\r\n\r\n"}) {
    Client client(server.port());
    const Response r = client.exchange(request);
    // This is the first thing the server sends, so a 100 Continue ahead of the final reply would
    // show up here.
    EXPECT_NE(r.status, 100) << request;
    EXPECT_EQ(r.field("Connection"), "close") << request;
    EXPECT_TRUE(client.closedByServer()) << request;
  }
  // Nothing to wait for: no body, or an HTTP/1.0 client that sends it anyway.
  EXPECT_EQ(fetch(server.port(), "GET /health HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n\r\n")
                .field("Connection"),
            std::nullopt);
  const Response old =
      fetch(server.port(), request("POST", "/print", kJob, "Expect: 100-continue\r\n", "HTTP/1.0"));
  EXPECT_EQ(old.status, 200);
}

TEST_F(Framing, ChunkedRequestBodies) {
  const std::string te = "Transfer-Encoding: chunked\r\n";
  Client client(server.port());
  const Response ok =
      client.exchange("POST /print HTTP/1.1\r\nHost: 127.0.0.1\r\n" + te + "\r\n" + chunked(kJob));
  EXPECT_EQ(ok.status, 200);
  // Stops the test here if no job arrived, since the next line reads the first element.
  ASSERT_EQ(printer.jobs().size(), 1u);
  EXPECT_EQ(printer.jobs()[0].data, "QUJD");

  // Goes over the connection of the good request, which shows that a chunked body is consumed
  // exactly to its end. "zz" is no hexadecimal size, so the end of this body cannot be found and
  // the server closes after its 400.
  const Response bad = client.exchange("POST /print HTTP/1.1\r\nHost: 127.0.0.1\r\n" + te +
                                       "\r\nzz\r\n{}\r\n0\r\n\r\n");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "bad request: malformed chunked encoding\n");
  EXPECT_EQ(bad.field("Connection"), "close");
  EXPECT_TRUE(client.closedByServer());
}

TEST_F(Framing, BodyCutShortByTheClient) {
  Client client(server.port());
  // Announces 100 bytes and sends 6.
  client.send("POST /print HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n\r\n{\"ip\":");
  // Ends only the sending direction, so the server sees the end of input while its reply can still
  // be read.
  client.shutdownSend();
  const Response r = client.read();
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "bad request: unexpected EOF\n");
  EXPECT_EQ(r.field("Connection"), "close");
  // The error comes before any printing: a job cut short does not reach the printer.
  EXPECT_TRUE(printer.jobs().empty());
}

}  // namespace
}  // namespace tovarek::localhttp::testing
