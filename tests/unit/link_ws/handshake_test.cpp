/*
 * Pins down the client side of the WebSocket opening: the key and its accept value, the text of
 * the request, and the judgement of the server's answer. One fixed key runs through the file, so
 * the request tests can compare literal text and the answer tests can build replies with the
 * accept value that belongs to it. A reply goes into AnswerReader through put(), in one piece or
 * several, until the outcome is no longer NeedMore; then failure(), compression() or leftover()
 * tells the rest. Errors are compared by their exact text, so rewording one in the client breaks a
 * test here.
 */
#include "link/ws/handshake.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace tovarek::ws {
namespace {

// The example of the protocol's own definition.
constexpr const char* kKey = "dGhlIHNhbXBsZSBub25jZQ==";
// Base64 of the SHA-1 of kKey's text followed by the protocol's fixed GUID. The text itself is
// hashed, not the sixteen bytes it encodes. The 20-byte digest gives 28 characters with one '=' at
// the end.
constexpr const char* kAccept = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";

TEST(HandshakeKey, IsBase64OfSixteenBytesAndAcceptKeyMatches) {
  // Spelled as single characters because a string literal would bring a seventeenth element, the
  // terminating NUL, which does not fit the array.
  const std::uint8_t nonce[16] = {'t', 'h', 'e', ' ', 's', 'a', 'm', 'p',
                                  'l', 'e', ' ', 'n', 'o', 'n', 'c', 'e'};
  EXPECT_EQ(handshakeKeyFrom(nonce), kKey);
  EXPECT_EQ(acceptKey(kKey), kAccept);
}

TEST(HandshakeKey, IsFreshEveryTime) {
  std::set<std::string> keys;
  for (int i = 0; i < 8; ++i) {
    auto k = makeHandshakeKey();
    ASSERT_TRUE(k.ok());
    // Sixteen bytes in base64: the first fifteen give 20 characters, the last one gives two more
    // and "==", so 24.
    EXPECT_EQ(k->size(), 24u);
    keys.insert(*k);
  }
  // The set drops duplicates, so a size of 8 means that no two keys were equal. With 16 random
  // bytes per key a chance repeat is out of the question in practice.
  EXPECT_EQ(keys.size(), 8u);
}

// Compares the whole request, so the order and spelling of the lines count and an additional line
// fails the test. The caller's header stands between User-Agent and the handshake's own lines, and
// the port stays in Host as given.
TEST(HandshakeRequest, HasExactlyTheHandshakeLines) {
  auto req = handshakeRequest("/agent?tenant=7", "backend.test:8443", kKey,
                              {{"Authorization", "Bearer tok"}});
  ASSERT_TRUE(req.ok()) << req.error();
  EXPECT_EQ(*req,
            "GET /agent?tenant=7 HTTP/1.1\r\n"
            "Host: backend.test:8443\r\n"
            "User-Agent: Tovarek-Agent/0.2\r\n"
            "Authorization: Bearer tok\r\n"
            "Connection: Upgrade\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
            "Sec-WebSocket-Version: 13\r\n"
            "Upgrade: websocket\r\n"
            "\r\n");
}

// Each CR and each LF becomes a space of its own, blanks at both ends go, and a tab inside the
// value stays. "Bearer a\r\nX-Evil: 1" therefore keeps two spaces where the line break was and
// remains one header line.
TEST(HandshakeRequest, SanitisesHeaderValuesButNotTheirMeaning) {
  struct Case {
    const char* value;
    const char* want;
  } cases[] = {
      {"Bearer ", "Bearer"},  // an empty token
      {"Bearer tok", "Bearer tok"},
      {" \t Bearer tok \r\n", "Bearer tok"},
      {"Bearer a\r\nX-Evil: 1", "Bearer a  X-Evil: 1"},
      {"Bearer a\nb", "Bearer a b"},
      {"\r\n", ""},
      {"a\tb", "a\tb"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sanitizeHeaderValue(c.value), c.want) << c.value;
    // The raw value goes in here, not the result of the call above, which shows that
    // handshakeRequest cleans values itself.
    auto req = handshakeRequest("/", "h", kKey, {{"Authorization", c.value}});
    ASSERT_TRUE(req.ok());
    // The line breaks on both sides pin the complete line. For the value "\r\n" it is
    // "Authorization: " with nothing behind it: an empty value does not remove the header.
    EXPECT_NE(req->find("\r\nAuthorization: " + std::string(c.want) + "\r\n"), std::string::npos)
        << c.value;
  }
}

// An empty target becomes "/", and a bare '?' is kept. Escapes already present are not escaped
// again, so "%20" does not turn into "%2520", while a raw space, CR and LF become %20, %0D and
// %0A.
TEST(HandshakeRequest, RequestLineCannotBeBrokenByTheTarget) {
  struct Case {
    const char* target;
    const char* want;
  } cases[] = {
      {"", "GET / HTTP/1.1\r\n"},
      {"/", "GET / HTTP/1.1\r\n"},
      {"/p?", "GET /p? HTTP/1.1\r\n"},
      {"/a%20b?q=1&r=%2F", "GET /a%20b?q=1&r=%2F HTTP/1.1\r\n"},
      {"/x?a b\r\nX: y", "GET /x?a%20b%0D%0AX:%20y HTTP/1.1\r\n"},
  };
  for (const auto& c : cases) {
    auto req = handshakeRequest(c.target, "h", kKey, {});
    ASSERT_TRUE(req.ok());
    // Takes everything up to and including the first LF. Had a raw LF of the target got through,
    // the piece would end there and differ from the expected line.
    EXPECT_EQ(req->substr(0, req->find('\n') + 1), c.want) << c.target;
  }
}

// Unlike a header value, a host with a line break is refused rather than cleaned, and so is an
// empty one. The name "upgrade" collides with the handshake's own "Upgrade" despite its case, and
// the error repeats the caller's spelling.
TEST(HandshakeRequest, RefusesBadHostsAndHeadersItSetsItself) {
  EXPECT_EQ(handshakeRequest("/", "a\r\nb", kKey, {}).error(), "websocket: invalid Host header");
  EXPECT_EQ(handshakeRequest("/", "", kKey, {}).error(), "websocket: invalid Host header");
  EXPECT_EQ(handshakeRequest("/", "h", kKey, {{"upgrade", "x"}}).error(),
            "websocket: duplicate header not allowed: upgrade");
  EXPECT_EQ(handshakeRequest("/", "h", kKey, {{"Bad Name", "x"}}).error(),
            "websocket: invalid header name");
}

// Each line passed in must bring its own CRLF. Without it, the CRLF added here would only end the
// last line and the header block would stay open.
std::string answer(std::string_view lines) {
  return "HTTP/1.1 101 Switching Protocols\r\n" + std::string(lines) + "\r\n";
}

const std::string kGoodLines =
    "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " + std::string(kAccept) +
    "\r\n";

// Names and tokens match in any case, and token lists may be split by commas or spread over
// repeated fields, but a token must match whole: "websockets" is not "websocket". The accept value
// is case-sensitive; the one for "another key" differs from kAccept only in its first letter. The
// oversized block is refused although it is complete and otherwise good.
TEST(AnswerReader, ChecksStatusUpgradeConnectionAndAccept) {
  const std::string accept = std::string("Sec-WebSocket-Accept: ") + kAccept + "\r\n";
  struct Case {
    const char* name;
    std::string text;
    bool accepted;
  } cases[] = {
      {"complete", answer(kGoodLines), true},
      {"names and tokens in any case",
       answer("UPGRADE: WebSocket\r\nconnection: upgrade\r\nsec-websocket-accept: " +
              std::string(kAccept) + "\r\n"),
       true},
      {"token lists",
       answer("Upgrade: h2c, websocket\r\nConnection: keep-alive,Upgrade\r\n" + accept), true},
      {"tokens spread over lines",
       answer("Upgrade: websocket\r\nConnection: keep-alive\r\nConnection: upgrade\r\n" + accept),
       true},
      {"subprotocol and other extensions ignored",
       answer(kGoodLines + "Sec-WebSocket-Protocol: chat\r\nSec-WebSocket-Extensions: x-foo\r\n"),
       true},
      {"HTTP/1.0", "HTTP/1.0 101 OK\r\n" + kGoodLines + "\r\n", true},
      {"status 200", "HTTP/1.1 200 OK\r\n" + kGoodLines + "Content-Length: 0\r\n\r\n", false},
      {"refused",
       "HTTP/1.1 401 Unauthorized\r\nContent-Type: text/plain\r\nContent-Length: 12\r\n\r\n"
       "bad token!\r\n",
       false},
      {"redirect", "HTTP/1.1 302 Found\r\nLocation: ws://elsewhere/\r\n\r\n", false},
      {"no upgrade", answer("Connection: Upgrade\r\n" + accept), false},
      {"upgrade to something else", answer("Upgrade: h2c\r\nConnection: Upgrade\r\n" + accept),
       false},
      {"token only as part of another",
       answer("Upgrade: websockets\r\nConnection: Upgrade\r\n" + accept), false},
      {"no connection", answer("Upgrade: websocket\r\n" + accept), false},
      {"no accept", answer("Upgrade: websocket\r\nConnection: Upgrade\r\n"), false},
      {"accept of another key",
       answer("Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: "
              "S3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"),
       false},
      {"not HTTP", "SSH-2.0-OpenSSH_9.2\r\n\r\n", false},
      {"header block too large",
       answer(kGoodLines + "X-Filler: " + std::string(70000, 'f') + "\r\n"), false},
  };
  for (const auto& c : cases) {
    // A reader carries its state from one put() to the next, so each case needs a new one.
    AnswerReader r(kKey);
    const auto outcome = r.put(c.text);
    if (c.accepted) {
      EXPECT_EQ(outcome, AnswerReader::Outcome::Accepted) << c.name;
      EXPECT_FALSE(r.compression()) << c.name;
    } else {
      EXPECT_EQ(outcome, AnswerReader::Outcome::Refused) << c.name;
      EXPECT_EQ(r.failure(), "websocket: bad handshake") << c.name;
    }
  }
}

TEST(AnswerReader, BytesBehindTheHeaderBlockAreTheFirstFrames) {
  // The length is given because the data ends in a zero byte, which construction from a plain C
  // string would drop. The six bytes are a text frame with the payload "hi" and an empty ping.
  const std::string frames("\x81\x02hi\x89\x00", 6);
  const std::string wire = answer(kGoodLines) + frames;
  // Byte by byte, and at once.
  for (std::size_t step : {std::size_t(1), wire.size()}) {
    AnswerReader r(kKey);
    AnswerReader::Outcome outcome = AnswerReader::Outcome::NeedMore;
    std::size_t i = 0;
    // Stops as soon as the reader decides, which leaves i at the number of bytes handed over.
    for (; i < wire.size() && outcome == AnswerReader::Outcome::NeedMore; i += step) {
      outcome = r.put(std::string_view(wire).substr(i, step));
    }
    ASSERT_EQ(outcome, AnswerReader::Outcome::Accepted) << step;
    // What the reader kept plus what it was never given must be the frames. Byte by byte, the
    // answer is accepted at its last LF, so leftover() is empty and the rest of wire holds all
    // six; at once, it is the other way round. The min keeps substr's position in range, as it
    // throws beyond the end.
    EXPECT_EQ(std::string(r.leftover()) + wire.substr(std::min(i, wire.size())), frames) << step;
  }
}

TEST(AnswerReader, TakesReadsOfAnySizeIncludingNone) {
  const std::string wire = answer(kGoodLines);
  const std::size_t lineEnd = wire.find('\n') + 1;
  AnswerReader r(kKey);
  // The piece passed in is a temporary that is gone after this statement, so the reader cannot
  // rely on the caller's memory between calls.
  EXPECT_EQ(r.put(wire.substr(0, lineEnd)), AnswerReader::Outcome::NeedMore);
  EXPECT_EQ(r.put(""), AnswerReader::Outcome::NeedMore);
  EXPECT_EQ(r.put(wire.substr(lineEnd)), AnswerReader::Outcome::Accepted);
}

// Both no_context_takeover parameters are needed, in either order and with or without spaces. An
// unknown extension is skipped, and the comma inside its quoted "b,c" must not split the list.
TEST(AnswerReader, AcceptsDeflateOnlyWithoutContextTakeover) {
  struct Case {
    const char* extensions;
    const char* failure;  // nullptr: accepted
    bool compression;
  } cases[] = {
      {"permessage-deflate; server_no_context_takeover; client_no_context_takeover", nullptr, true},
      {"permessage-deflate;client_no_context_takeover;server_no_context_takeover;"
       "server_max_window_bits=10",
       nullptr, true},
      {"x-foo; a=\"b,c\", permessage-deflate; server_no_context_takeover; "
       "client_no_context_takeover",
       nullptr, true},
      {"x-foo", nullptr, false},
      {"permessage-deflate", "websocket: invalid compression negotiation", false},
      {"permessage-deflate; server_no_context_takeover",
       "websocket: invalid compression negotiation", false},
      {"permessage-deflate; client_no_context_takeover",
       "websocket: invalid compression negotiation", false},
  };
  for (const auto& c : cases) {
    AnswerReader r(kKey);
    const auto outcome =
        r.put(answer(kGoodLines + "Sec-WebSocket-Extensions: " + c.extensions + "\r\n"));
    if (c.failure == nullptr) {
      EXPECT_EQ(outcome, AnswerReader::Outcome::Accepted) << c.extensions;
      EXPECT_EQ(r.compression(), c.compression) << c.extensions;
    } else {
      EXPECT_EQ(outcome, AnswerReader::Outcome::Refused) << c.extensions;
      EXPECT_EQ(r.failure(), c.failure) << c.extensions;
    }
  }
}

// The extension line alone would give "websocket: invalid compression negotiation", but with
// status 403 the handshake's own error is the one reported.
TEST(AnswerReader, ABadHandshakeWinsOverAnExtensionFault) {
  AnswerReader r(kKey);
  EXPECT_EQ(r.put("HTTP/1.1 403 Forbidden\r\nSec-WebSocket-Extensions: permessage-deflate\r\n\r\n"),
            AnswerReader::Outcome::Refused);
  EXPECT_EQ(r.failure(), "websocket: bad handshake");
}

}  // namespace
}  // namespace tovarek::ws
