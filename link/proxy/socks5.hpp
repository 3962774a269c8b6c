#pragma once
// SOCKS5 (RFC 1928) CONNECT negotiation without I/O, with user name and password authentication
// (RFC 1929) offered when the proxy URL holds a user name. The target's host name goes to the
// proxy unresolved; IP literals go as addresses.
//
// The caller sends takeOutput(), then reads exactly bytesWanted() bytes and feeds them, until the
// state is done or failed. The proxy's replies have known lengths, so nothing past the last reply
// is ever asked for: every later byte is the tunnel's.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "link/proxy/proxy_choice.hpp"

namespace tovarek::proxy {

class Socks5Negotiation {
 public:
  enum class State { running, done, failed };

  Socks5Negotiation(std::string_view targetHost, std::uint16_t targetPort,
                    const ProxyChoice& proxy);

  // The bytes to send now; empty while waiting for the proxy.
  std::string takeOutput();
  // How many bytes the proxy's current reply still lacks: 1 to 257 while running, else 0.
  std::size_t bytesWanted() const;
  // Takes at most bytesWanted() bytes and returns how many it took.
  std::size_t feed(std::string_view bytes);

  State state() const { return state_; }
  const std::string& failureText() const { return failure_; }

 private:
  enum class Phase { method, auth, replyHead, replyNameLength, replyRest, finished };

  void expect(Phase phase, std::size_t bytes);
  void onReply();
  void onMethod();
  void onAuth();
  void onReplyHead();
  void sendConnect();
  void fail(std::string text);

  State state_ = State::running;
  Phase phase_ = Phase::method;
  std::string target_;  // "host:port", for texts
  std::string connect_;
  std::string auth_;  // the RFC 1929 request; empty when no user name is offered
  std::string user_;
  std::string out_;
  std::string in_;
  std::size_t need_ = 0;
  std::string failure_;
};

}  // namespace tovarek::proxy
