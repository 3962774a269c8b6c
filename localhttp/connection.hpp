#pragma once
// One client connection: requests read and answered one after another until either side ends
// it. The framing rules live here: server-level refusals, 100-continue, persistence for 1.0
// and 1.1, and what happens to a body the handler left unread.

#include <boost/asio/awaitable.hpp>

#include "localhttp/routes.hpp"
#include "net/byte_stream.hpp"

namespace tovarek::localhttp {

// A body left unread by the handler is read and dropped when less than this is left, so the
// connection can carry the next request; with more left the connection is closed instead.
inline constexpr std::uint64_t kDrainLimit = 256 * 1024;

// Serves requests on `connection` until the peer closes it, a reply calls for the close, or the
// connection fails. Never throws.
boost::asio::awaitable<void> serveConnection(net::Connection& connection, const Routes& routes);

// Ends the connection after a last reply so that the peer gets to read that reply, also when it
// is still sending: the sending side is shut, what the peer still sends is read and dropped for
// a short while, then the connection is closed.
boost::asio::awaitable<void> finish(net::Connection& connection);

}  // namespace tovarek::localhttp
