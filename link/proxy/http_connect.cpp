#include "link/proxy/http_connect.hpp"

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>

#include "base/base64.hpp"
#include "base/http_tokens.hpp"
#include "base/net_error.hpp"

namespace tovarek::proxy {
namespace {

namespace http = boost::beast::http;

constexpr std::string_view kEnd = "\r\n\r\n";
// Proxies answer CONNECT with a few short lines; anything near this size is not a proxy talking.
constexpr std::size_t kHeaderLimit = 8192;

bool fitsRequestLine(std::string_view host) {
  if (host.empty()) return false;
  for (unsigned char c : host) {
    if (c <= 0x20 || c == 0x7f) return false;
  }
  return true;
}

}  // namespace

Result<std::string> buildConnectRequest(std::string_view targetHost, std::uint16_t targetPort,
                                        const ProxyChoice& proxy) {
  if (targetHost.size() >= 2 && targetHost.front() == '[' && targetHost.back() == ']') {
    targetHost = targetHost.substr(1, targetHost.size() - 2);
  }
  if (!fitsRequestLine(targetHost)) return Failure{"proxy: invalid target host for CONNECT"};
  std::string target = joinHostPort(targetHost, targetPort);
  std::string req;
  req.reserve(160 + 2 * target.size());
  req += "CONNECT ";
  req += target;
  req += " HTTP/1.1\r\nHost: ";
  req += target;
  req += "\r\nUser-Agent: ";
  req += kUserAgent;
  req += "\r\n";
  if (proxy.user && proxy.password) {
    std::string credentials = *proxy.user;
    credentials += ':';
    credentials += *proxy.password;
    req += "Proxy-Authorization: Basic ";
    req += encodeBase64(std::string_view(credentials));
    req += "\r\n";
  }
  req += "\r\n";
  return req;
}

std::size_t ConnectAnswer::bytesWanted() const {
  if (state_ != State::reading) return 0;
  // The block can end no sooner than the bytes that complete "\r\n\r\n" after the longest part
  // of it that the buffer already ends with.
  for (std::size_t k = 3; k > 0; --k) {
    if (header_.size() >= k && std::string_view(header_).ends_with(kEnd.substr(0, k))) {
      return kEnd.size() - k;
    }
  }
  return kEnd.size();
}

std::size_t ConnectAnswer::feed(std::string_view bytes) {
  if (state_ != State::reading) return 0;
  std::size_t before = header_.size();
  std::size_t room = kHeaderLimit + kEnd.size() - before;
  header_.append(bytes.substr(0, room));
  std::size_t end = header_.find(kEnd, before >= 3 ? before - 3 : 0);
  if (end == std::string::npos) {
    std::size_t taken = header_.size() - before;
    if (header_.size() > kHeaderLimit) fail("proxy: CONNECT answer header too large");
    return taken;
  }
  header_.resize(end + kEnd.size());
  std::size_t taken = header_.size() - before;
  decide();
  return taken;
}

void ConnectAnswer::decide() {
  // Some proxies leave out the blank between the status code and an empty reason phrase.
  std::size_t lineEnd = header_.find("\r\n");
  if (lineEnd == 12 && header_.starts_with("HTTP/")) header_.insert(12, 1, ' ');

  http::response_parser<http::empty_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(header_.size() + 1));
  // A CONNECT answer has no body: after a 200 the bytes are the tunnel's.
  parser.skip(true);
  boost::system::error_code ec;
  parser.put(boost::asio::buffer(header_.data(), header_.size()), ec);
  // The parser passes over blank lines in front of a status line; a block made only of them
  // leaves it wanting more.
  if (ec == http::error::need_more || (!ec && !parser.is_header_done())) {
    fail("proxy: malformed CONNECT answer: no status line");
    return;
  }
  if (ec) {
    fail("proxy: malformed CONNECT answer: " + ec.message());
    return;
  }
  unsigned status = parser.get().result_int();
  if (status == 200) {
    state_ = State::open;
    header_ = {};
    return;
  }
  // The phrase as the proxy wrote it: the parser would put a stock one in place of an empty one.
  std::string_view line = std::string_view(header_).substr(0, header_.find("\r\n"));
  std::string_view reason = line.size() > 13 ? trimHttpBlanks(line.substr(13)) : std::string_view{};
  if (reason.empty()) {
    fail("proxy: tunnel refused with status " + std::to_string(status));
  } else {
    fail(std::string(reason));
  }
}

void ConnectAnswer::fail(std::string text) {
  state_ = State::failed;
  failure_ = std::move(text);
  header_ = {};
}

}  // namespace tovarek::proxy
