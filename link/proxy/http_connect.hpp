#pragma once
// The HTTP CONNECT tunnel, without I/O: the request to send, and a reader for the proxy's answer
// that never takes a byte past the answer's header block, so nothing of the tunnel is lost.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "base/user_agent.hpp"
#include "link/proxy/proxy_choice.hpp"

namespace tovarek::proxy {

// "CONNECT host:port HTTP/1.1" with the same Host, our User-Agent and, when the proxy URL holds
// both a user name and a password, Proxy-Authorization: Basic. The host may come with or without
// the brackets of an IPv6 literal. Fails for a host that cannot stand in a request line.
Result<std::string> buildConnectRequest(std::string_view targetHost, std::uint16_t targetPort,
                                        const ProxyChoice& proxy);

class ConnectAnswer {
 public:
  enum class State { reading, open, failed };

  // At most this many bytes may be read next without reading past the header block; 0 once the
  // answer is decided.
  std::size_t bytesWanted() const;

  // Takes bytes received from the proxy and returns how many belong to the answer; the rest (only
  // when more than bytesWanted() was given) are the tunnel's.
  std::size_t feed(std::string_view bytes);

  State state() const { return state_; }
  // Why the tunnel did not open: the answer's reason phrase when the proxy refused it.
  const std::string& failureText() const { return failure_; }

 private:
  void decide();
  void fail(std::string text);

  State state_ = State::reading;
  std::string header_;
  std::string failure_;
};

}  // namespace tovarek::proxy
