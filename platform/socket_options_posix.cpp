/*
 * Applies the shared keep-alive constants through Asio, with IntSocketOption carrying the three
 * values that Asio has no names for.
 */
#include <netinet/in.h>
#include <netinet/tcp.h>

#include "platform/socket_options.hpp"

namespace tovarek::platform {

void setNoDelayAndKeepAlive(boost::asio::ip::tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.set_option(boost::asio::ip::tcp::no_delay(true), ignored);
  socket.set_option(boost::asio::socket_base::keep_alive(true), ignored);
  // Counted in seconds: a peer that falls silent is given up after about 15 + 9 * 15 = 150.
  socket.set_option(IntSocketOption<IPPROTO_TCP, TCP_KEEPIDLE>{int(kKeepAliveIdle.count())},
                    ignored);
  socket.set_option(IntSocketOption<IPPROTO_TCP, TCP_KEEPINTVL>{int(kKeepAliveInterval.count())},
                    ignored);
  socket.set_option(IntSocketOption<IPPROTO_TCP, TCP_KEEPCNT>{kKeepAliveProbes}, ignored);
}

}  // namespace tovarek::platform
