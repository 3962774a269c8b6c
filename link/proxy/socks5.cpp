/*
 * Runs the client side of a SOCKS5 CONNECT as a state machine over byte strings. The constructor
 * prepares the messages up front and queues the greeting; each complete reply then either queues
 * the next message and sets the length of the next reply, or ends the negotiation. The caller
 * alternates between sending the output and feeding exactly the bytes wanted. The proxy's choice
 * of method decides whether the authentication step comes before the connect request.
 */
#include "link/proxy/socks5.hpp"

#include <algorithm>
#include <utility>

#include "base/ip_literal.hpp"
#include "base/net_error.hpp"

namespace tovarek::proxy {
namespace {

constexpr char kVersion = 5;
constexpr char kAuthVersion = 1;
constexpr unsigned char kNoAuth = 0x00;
constexpr unsigned char kUserPassword = 0x02;
constexpr unsigned char kNoAcceptable = 0xff;
constexpr char kConnect = 1;
constexpr unsigned char kIpv4 = 1;
constexpr unsigned char kName = 3;
constexpr unsigned char kIpv6 = 4;
// The protocol puts a single length byte before names and passwords, which sets this limit.
constexpr std::size_t kMaxField = 255;

// Empty for a code without a text; onReplyHead() then reports the number itself.
std::string_view replyText(unsigned code) {
  switch (code) {
    case 1:
      return "general SOCKS server failure";
    case 2:
      return "connection not allowed by ruleset";
    case 3:
      return "network unreachable";
    case 4:
      return "host unreachable";
    case 5:
      return "connection refused";
    case 6:
      return "TTL expired";
    case 7:
      return "command not supported";
    case 8:
      return "address type not supported";
    default:
      return {};
  }
}

// The field must be no longer than kMaxField, which the callers check: a size of 256 would be
// written as length 0.
void appendWithLength(std::string& out, std::string_view field) {
  out += static_cast<char>(field.size());
  out += field;
}

}  // namespace

Socks5Negotiation::Socks5Negotiation(std::string_view targetHost, std::uint16_t targetPort,
                                     const ProxyChoice& proxy) {
  std::string_view host = targetHost;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  target_ = joinHostPort(host, targetPort);

  // The connect request is built now but held back until the proxy has settled authentication. A
  // bad target therefore fails before anything is sent.
  connect_.push_back(kVersion);
  connect_.push_back(kConnect);
  connect_.push_back(0);
  if (auto ip = parseIpLiteral(host)) {
    connect_ += static_cast<char>(ip->v6 ? kIpv6 : kIpv4);
    connect_.append(reinterpret_cast<const char*>(ip->bytes.data()), ip->size());
  } else if (host.empty() || host.size() > kMaxField) {
    fail("proxy: socks5: the target host name must be 1 to 255 bytes long");
    return;
  } else {
    connect_ += static_cast<char>(kName);
    appendWithLength(connect_, host);
  }
  // The port goes high byte first: 443 becomes the bytes 1 and 187.
  connect_ += static_cast<char>(targetPort >> 8);
  connect_ += static_cast<char>(targetPort & 0xff);

  // An empty user name cannot be sent (RFC 1929 wants 1 to 255 bytes): offer no authentication.
  if (proxy.user && !proxy.user->empty()) {
    std::string_view password = proxy.password ? std::string_view(*proxy.password) : "";
    if (proxy.user->size() > kMaxField) {
      fail("proxy: socks5: the user name must be at most 255 bytes long");
      return;
    }
    if (password.size() > kMaxField) {
      fail("proxy: socks5: the password must be at most 255 bytes long");
      return;
    }
    // Kept apart for the failure text in onAuth(), since auth_ is emptied when it is sent.
    user_ = *proxy.user;
    auth_.push_back(kAuthVersion);
    appendWithLength(auth_, user_);
    appendWithLength(auth_, password);
    // Offers two methods, so the proxy may still pick the one without authentication; auth_ is
    // then never sent.
    out_.append({kVersion, 2, static_cast<char>(kNoAuth), static_cast<char>(kUserPassword)});
  } else {
    out_.append({kVersion, 1, static_cast<char>(kNoAuth)});
  }
  expect(Phase::method, 2);
}

// Empties the queue as it hands it over, so a second call before the next reply sends nothing
// twice.
std::string Socks5Negotiation::takeOutput() { return std::exchange(out_, {}); }

std::size_t Socks5Negotiation::bytesWanted() const {
  return state_ == State::running ? need_ - in_.size() : 0;
}

std::size_t Socks5Negotiation::feed(std::string_view bytes) {
  std::size_t taken = std::min(bytes.size(), bytesWanted());
  in_.append(bytes.substr(0, taken));
  // Once the negotiation is over, need_ and in_ are both empty and would compare equal; the check
  // on taken keeps onReply() from running again.
  if (taken > 0 && in_.size() == need_) onReply();
  return taken;
}

// Starts a new reply and drops the previous one, so anything needed from in_ must be read before
// the call.
void Socks5Negotiation::expect(Phase phase, std::size_t bytes) {
  phase_ = phase;
  need_ = bytes;
  in_.clear();
}

void Socks5Negotiation::onReply() {
  switch (phase_) {
    case Phase::method:
      onMethod();
      break;
    case Phase::auth:
      onAuth();
      break;
    case Phase::replyHead:
      onReplyHead();
      break;
    case Phase::replyNameLength:
      // The bound address as a name: its length byte, the name, then the port.
      expect(Phase::replyRest, static_cast<unsigned char>(in_[0]) + 2u);
      break;
    case Phase::replyRest:
      // The bound address and port are discarded, but they had to be read: otherwise they would
      // appear as the first bytes of the tunnel.
      phase_ = Phase::finished;
      state_ = State::done;
      in_.clear();
      need_ = 0;
      break;
    case Phase::finished:
      break;
  }
}

void Socks5Negotiation::onMethod() {
  if (in_[0] != kVersion) {
    fail("proxy: socks5: the proxy answered with version " +
         std::to_string(static_cast<unsigned char>(in_[0])) + ", not 5");
    return;
  }
  auto method = static_cast<unsigned char>(in_[1]);
  if (method == kNoAuth) {
    sendConnect();
  } else if (method == kUserPassword && !auth_.empty()) {
    out_ = std::exchange(auth_, {});
    expect(Phase::auth, 2);
  } else if (method == kNoAcceptable) {
    fail(auth_.empty() ? "proxy: socks5: the proxy requires authentication"
                       : "proxy: socks5: the proxy accepted none of our authentication methods");
  } else {
    fail("proxy: socks5: the proxy chose authentication method " + std::to_string(method) +
         ", which was not offered");
  }
}

void Socks5Negotiation::onAuth() {
  // The sub-negotiation's version is 1; some servers answer with 5, which harms nothing.
  if (in_[0] != kAuthVersion && in_[0] != kVersion) {
    fail("proxy: socks5: the proxy answered the authentication with version " +
         std::to_string(static_cast<unsigned char>(in_[0])));
    return;
  }
  // Zero is the only status that means success. The text names the user but not the password.
  if (in_[1] != 0) {
    fail("proxy: socks5: authentication failed for user " + user_);
    return;
  }
  sendConnect();
}

void Socks5Negotiation::sendConnect() {
  out_ = std::exchange(connect_, {});
  // The first four bytes are version, reply code, reserved byte and address type; only the type
  // tells how much follows.
  expect(Phase::replyHead, 4);
}

void Socks5Negotiation::onReplyHead() {
  if (in_[0] != kVersion) {
    fail("proxy: socks5: the proxy answered with version " +
         std::to_string(static_cast<unsigned char>(in_[0])) + ", not 5");
    return;
  }
  if (auto code = static_cast<unsigned char>(in_[1]); code != 0) {
    std::string why(replyText(code));
    if (why.empty()) why = "unknown reply code " + std::to_string(code);
    fail("proxy: socks5: the proxy could not connect to " + target_ + ": " + why);
    return;
  }
  // The reserved byte is not checked: it carries nothing, and a non-zero one harms nothing.
  switch (static_cast<unsigned char>(in_[3])) {
    case kIpv4:
      // The address plus two bytes of port: 6 bytes for IPv4, 18 for IPv6 below.
      expect(Phase::replyRest, 4 + 2);
      break;
    case kIpv6:
      expect(Phase::replyRest, 16 + 2);
      break;
    case kName:
      expect(Phase::replyNameLength, 1);
      break;
    default:
      fail("proxy: socks5: the proxy answered with unknown address type " +
           std::to_string(static_cast<unsigned char>(in_[3])));
  }
}

// Final from any phase: with need_ at 0, feed() takes nothing more, and clearing out_ leaves no
// queued message to send. The text arrives by value, so it is already complete when the buffers it
// was built from are cleared.
void Socks5Negotiation::fail(std::string text) {
  state_ = State::failed;
  phase_ = Phase::finished;
  failure_ = std::move(text);
  out_.clear();
  auth_.clear();
  connect_.clear();
  in_.clear();
  need_ = 0;
}

}  // namespace tovarek::proxy
