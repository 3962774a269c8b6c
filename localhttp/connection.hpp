#pragma once
// One client connection: requests read and answered one after another until either side ends
// it. The framing rules live here: server-level refusals, 100-continue, persistence for 1.0
// and 1.1, and what happens to a body the handler left unread.

#include <boost/asio/awaitable.hpp>

#include "localhttp/byte_stream.hpp"
#include "localhttp/routes.hpp"

namespace tovarek::localhttp {

// A body left unread by the handler is read and dropped when less than this is left, so the
// connection can carry the next request; with more left the connection is closed instead.
inline constexpr std::uint64_t kDrainLimit = 256 * 1024;

// Serves requests on `stream` until the peer closes it, a reply calls for the close, or the
// connection fails. Never throws.
boost::asio::awaitable<void> serveConnection(ByteStream& stream, const Routes& routes);

}  // namespace tovarek::localhttp
