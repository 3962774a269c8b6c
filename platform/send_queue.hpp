#pragma once
// How much of what was written on a TCP connection the peer has not yet acknowledged, as the
// system's TCP stack sees it. A delivery uses it to tell a printer that has taken every byte
// from one whose connection still holds the job's tail.

#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <optional>

namespace tovarek::platform {

struct SendQueue {
  // Bytes written and not yet acknowledged, sent or not; a sent FIN may count as one.
  std::uint64_t unacknowledged = 0;
  // The connection is gone: ended by both sides, or by a reset or an error, after which what is
  // unacknowledged never will be.
  bool closed = false;
};

// `written` is how many bytes the caller has handed to the socket in all. Nothing where the
// system cannot tell (some Windows versions and compatibility layers lack the query).
std::optional<SendQueue> sendQueue(boost::asio::ip::tcp::socket& socket, std::uint64_t written);

}  // namespace tovarek::platform
