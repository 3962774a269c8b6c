#pragma once
// TCP settings for a connection that may sit idle for long (a printer waiting for paper) yet must
// notice a peer that has gone away: no-delay on; keep-alive on, first probe after 15 s without
// traffic, then one every 15 s, given up after 9 unanswered probes.

#include <boost/asio/ip/tcp.hpp>
#include <chrono>

namespace tovarek::platform {

inline constexpr std::chrono::seconds kKeepAliveIdle{15};
inline constexpr std::chrono::seconds kKeepAliveInterval{15};
inline constexpr int kKeepAliveProbes = 9;

// Best effort: a setting the system refuses is skipped and the others still applied.
void setNoDelayAndKeepAlive(boost::asio::ip::tcp::socket& socket);

// An integer socket option that Asio has no name for.
template <int Level, int Name>
struct IntSocketOption {
  int value = 0;
  template <class Protocol>
  int level(const Protocol&) const {
    return Level;
  }
  template <class Protocol>
  int name(const Protocol&) const {
    return Name;
  }
  template <class Protocol>
  const void* data(const Protocol&) const {
    return &value;
  }
  template <class Protocol>
  void* data(const Protocol&) {
    return &value;
  }
  template <class Protocol>
  std::size_t size(const Protocol&) const {
    return sizeof value;
  }
  template <class Protocol>
  void resize(const Protocol&, std::size_t) {}
};

}  // namespace tovarek::platform
