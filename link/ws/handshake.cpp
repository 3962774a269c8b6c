/*
 * Carries out the client's side of the WebSocket opening handshake, leaving the network to the
 * caller. A random key goes into the request text, and AnswerReader needs that same key to verify
 * the answer. It gathers bytes until the HTTP header is complete, then checks status, upgrade
 * headers, accept value and extensions. Bytes behind the header already belong to the WebSocket
 * stream and are kept apart. Once an answer is accepted or refused, the outcome no longer changes.
 */
#include "link/ws/handshake.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>

#include "base/ascii.hpp"
#include "base/base64.hpp"
#include "base/http_tokens.hpp"
#include "base/sha1.hpp"
#include "platform/random.hpp"

namespace tovarek::ws {
namespace http = boost::beast::http;

namespace {

constexpr std::string_view kBadHandshake = "websocket: bad handshake";
// Fixed by the WebSocket protocol. With any other value acceptKey() would not match what a
// conforming server sends.
constexpr std::string_view kAcceptGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
// Generous for any real answer; it bounds what a hostile server can make us hold.
constexpr std::uint32_t kAnswerHeaderLimit = 64 * 1024;

// True when a header named `name` lists `token` among its comma-separated values.
bool listsToken(const http::fields& fields, http::field name, std::string_view token) {
  // A header may appear on several lines, and the token may stand in any of them.
  for (auto [it, end] = fields.equal_range(name); it != end; ++it) {
    // The callback returns false on a match to stop the walk, so a false result means that the
    // token was found.
    const bool found = !forEachListElement(
        it->value(), [&](std::string_view element) { return !iequals(element, token); });
    if (found) return true;
  }
  return false;
}

// One extension offer of Sec-WebSocket-Extensions: its name and parameter names.
struct Extension {
  // The names are views into the header text given to parseExtensions() and must not outlive it.
  std::string_view name;
  std::vector<std::string_view> params;

  bool has(std::string_view param) const {
    return std::any_of(params.begin(), params.end(),
                       [&](std::string_view p) { return iequals(p, param); });
  }
};

// extension *( "," extension ), extension = token *( ";" token [ "=" ( token / quoted-string ) ] ).
// Parsing stops at the first malformed part; what came before it still counts.
void parseExtensions(std::string_view s, std::vector<Extension>& out) {
  std::size_t i = 0;
  auto skipSpace = [&] {
    while (i < s.size() && isHttpBlank(s[i])) ++i;
  };
  auto token = [&] {
    const std::size_t start = i;
    while (i < s.size() && isTokenChar(s[i])) ++i;
    return s.substr(start, i - start);
  };
  for (;;) {
    skipSpace();
    Extension ext{token(), {}};
    if (ext.name.empty()) return;
    for (;;) {
      skipSpace();
      if (i >= s.size() || s[i] != ';') break;
      ++i;
      skipSpace();
      const std::string_view param = token();
      // An extension is stored only after all its parameters, so returning here drops the one
      // being read: "a; b, c; =" yields a alone.
      if (param.empty()) return;
      ext.params.push_back(param);
      skipSpace();
      // A value is read past but not kept, since has() asks only for parameter names.
      if (i < s.size() && s[i] == '=') {
        ++i;
        skipSpace();
        if (i < s.size() && s[i] == '"') {
          for (++i; i < s.size() && s[i] != '"'; ++i) {
            // A backslash takes the next character with it, so an escaped quote does not end the
            // string. This may step past the end, which the check after the loop also catches.
            if (s[i] == '\\') ++i;
          }
          if (i >= s.size()) return;
          ++i;
        } else if (token().empty()) {
          return;
        }
      }
    }
    out.push_back(std::move(ext));
    skipSpace();
    if (i >= s.size() || s[i] != ',') return;
    ++i;
  }
}

// Names the handshake sets itself; a caller's header may not replace them.
constexpr std::array<std::string_view, 8> kReservedHeaders = {"Host",
                                                              "User-Agent",
                                                              "Connection",
                                                              "Upgrade",
                                                              "Sec-WebSocket-Key",
                                                              "Sec-WebSocket-Version",
                                                              "Sec-WebSocket-Extensions",
                                                              "Sec-WebSocket-Protocol"};

void appendEscapedTarget(std::string& out, std::string_view target) {
  // The target comes escaped from the URL writer; anything that could still end the request
  // line or smuggle a header is escaped here once more.
  static const char hex[] = "0123456789ABCDEF";
  for (const char c : target) {
    const auto u = static_cast<unsigned char>(c);
    // A space becomes %20 and the byte 0xE9 becomes %E9. The percent sign itself passes through,
    // so escapes already in the target are not escaped twice.
    if (u <= 0x20 || u >= 0x7F) {
      out += '%';
      out += hex[u >> 4];
      out += hex[u & 15];
    } else {
      out += c;
    }
  }
}

}  // namespace

std::string handshakeKeyFrom(std::span<const std::uint8_t, 16> nonce) {
  // Sixteen bytes always give 24 characters, padding included.
  return encodeBase64(std::span<const std::uint8_t>(nonce));
}

Result<std::string> makeHandshakeKey() {
  std::array<std::uint8_t, 16> nonce;
  if (!platform::randomBytes(nonce.data(), nonce.size())) {
    return Failure{"websocket: the system's random source failed"};
  }
  return handshakeKeyFrom(nonce);
}

// Computes the value that the server must return for this key: the Base64 of a SHA-1 over the
// key's text followed by the GUID. The key is hashed in its encoded form, not as the nonce behind
// it.
std::string acceptKey(std::string_view key) {
  Sha1 h;
  h.update(key);
  h.update(kAcceptGuid);
  const Sha1Digest d = h.finish();
  return encodeBase64(std::span<const std::uint8_t>(d));
}

std::string sanitizeHeaderValue(std::string_view value) {
  std::string s(value);
  // Line breaks become spaces so that a value cannot start a header line of its own; "a\r\nb"
  // turns into "a", two spaces and "b".
  std::replace_if(
      s.begin(), s.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
  const auto first = s.find_first_not_of(" \t\r\n");
  // A value of blanks alone becomes empty; without this return substr() would throw on the npos
  // position.
  if (first == std::string::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t\r\n") - first + 1);
}

Result<std::string> handshakeRequest(std::string_view target, std::string_view host,
                                     std::string_view key, const Headers& extra) {
  // The host is written into the request as it stands, without the cleaning that header values
  // get, so blanks and control characters are refused here.
  if (host.empty() || std::any_of(host.begin(), host.end(), [](char c) {
        return static_cast<unsigned char>(c) <= 0x20 || c == 0x7F;
      })) {
    return Failure{"websocket: invalid Host header"};
  }
  std::vector<Header> headers = {{"Connection", "Upgrade"},
                                 {"Sec-WebSocket-Key", std::string(key)},
                                 {"Sec-WebSocket-Version", "13"},
                                 {"Upgrade", "websocket"}};
  for (const Header& h : extra) {
    if (!isToken(h.name)) return Failure{"websocket: invalid header name"};
    for (std::string_view reserved : kReservedHeaders) {
      // Case is ignored, so "host" is refused just like "Host".
      if (iequals(h.name, reserved)) {
        return Failure{"websocket: duplicate header not allowed: " + h.name};
      }
    }
    // Extra headers may repeat a name; the stable sort then keeps them in the caller's order.
    headers.push_back(h);
  }
  // A fixed order keeps the request the same on every attempt; names are compared as written.
  std::stable_sort(headers.begin(), headers.end(),
                   [](const Header& a, const Header& b) { return a.name < b.name; });

  std::string req = "GET ";
  // A request line cannot do without a target, so an empty one asks for the root.
  appendEscapedTarget(req, target.empty() ? "/" : target);
  req += " HTTP/1.1\r\nHost: ";
  req += host;
  req += "\r\nUser-Agent: ";
  req += kUserAgent;
  req += "\r\n";
  for (const Header& h : headers) {
    req += h.name;
    req += ": ";
    req += sanitizeHeaderValue(h.value);
    req += "\r\n";
  }
  req += "\r\n";
  return req;
}

struct AnswerReader::Parser {
  http::response_parser<http::empty_body> p;
};

AnswerReader::AnswerReader(std::string key)
    : parser_(std::make_unique<Parser>()), key_(std::move(key)) {
  // A header that grows beyond this makes the parser report an error, which put() turns into a
  // refusal.
  parser_->p.header_limit(kAnswerHeaderLimit);
}

// Defined where Parser is complete, as the unique_ptr needs the full type to delete it.
AnswerReader::~AnswerReader() = default;

AnswerReader::Outcome AnswerReader::put(std::string_view bytes) {
  // Bytes passed in after the verdict are dropped and do not join leftover_, so the caller must
  // stop feeding once the outcome is known.
  if (outcome_ != Outcome::NeedMore) return outcome_;
  buffer_.append(bytes);
  auto& p = parser_->p;
  while (!p.is_header_done()) {
    // The parser must never see an empty buffer: it would do pointer arithmetic on null.
    if (buffer_.empty()) return Outcome::NeedMore;
    boost::system::error_code ec;
    const std::size_t used = p.put(boost::asio::buffer(buffer_), ec);
    // Used bytes go before the error is looked at, because need_more may come with some of them
    // consumed. The rest must stay, as the parser expects to see it again with more behind it.
    buffer_.erase(0, used);
    if (ec == http::error::need_more) return Outcome::NeedMore;
    if (ec) {
      // Unreadable as HTTP: the server's text stays out of the log like any refusal.
      failure_ = kBadHandshake;
      return outcome_ = Outcome::Refused;
    }
    // Without progress or an error the loop would offer the same bytes forever, so it waits for
    // more.
    if (used == 0 && !p.is_header_done()) return Outcome::NeedMore;
  }
  // The server may send its first frames together with the answer; these bytes come before
  // anything read later.
  leftover_ = std::move(buffer_);
  buffer_.clear();
  return outcome_ = check();
}

AnswerReader::Outcome AnswerReader::check() {
  const auto& m = parser_->p.get();
  const auto accept = m.find(http::field::sec_websocket_accept);
  // The tokens are compared without regard to case, but the accept value must match exactly, as
  // case matters in Base64.
  if (m.result_int() != 101 || !listsToken(m, http::field::upgrade, "websocket") ||
      !listsToken(m, http::field::connection, "upgrade") || accept == m.end() ||
      accept->value() != acceptKey(key_)) {
    failure_ = kBadHandshake;
    return Outcome::Refused;
  }
  std::vector<Extension> extensions;
  for (auto [it, end] = m.equal_range(http::field::sec_websocket_extensions); it != end; ++it) {
    parseExtensions(it->value(), extensions);
  }
  for (const Extension& ext : extensions) {
    if (!iequals(ext.name, "permessage-deflate")) continue;
    // With context takeover a message could refer back to the data of earlier ones, so both
    // directions must have given it up. An answer of "permessage-deflate;
    // server_no_context_takeover" alone is refused.
    if (!ext.has("server_no_context_takeover") || !ext.has("client_no_context_takeover")) {
      failure_ = "websocket: invalid compression negotiation";
      return Outcome::Refused;
    }
    compression_ = true;
    // The first permessage-deflate entry decides, and later ones are not looked at.
    break;
  }
  return Outcome::Accepted;
}

}  // namespace tovarek::ws
