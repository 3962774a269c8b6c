#include "platform/socket_options.hpp"

// After the Asio headers, which bring in winsock2.h in the order it needs.
#include <mstcpip.h>
#include <ws2tcpip.h>

namespace tovarek::platform {
namespace {
// Per-socket keep-alive timing, Windows 10 version 1709 and later; values in seconds. The
// compiler's headers may predate them.
constexpr int kTcpKeepIdle = 3;
constexpr int kTcpKeepCount = 16;
constexpr int kTcpKeepInterval = 17;
}  // namespace

void setNoDelayAndKeepAlive(boost::asio::ip::tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.set_option(boost::asio::ip::tcp::no_delay(true), ignored);
  socket.set_option(boost::asio::socket_base::keep_alive(true), ignored);

  boost::system::error_code idle, interval;
  socket.set_option(IntSocketOption<IPPROTO_TCP, kTcpKeepIdle>{int(kKeepAliveIdle.count())}, idle);
  socket.set_option(IntSocketOption<IPPROTO_TCP, kTcpKeepInterval>{int(kKeepAliveInterval.count())},
                    interval);
  socket.set_option(IntSocketOption<IPPROTO_TCP, kTcpKeepCount>{kKeepAliveProbes}, ignored);
  if (!idle && !interval) return;

  // Older systems know only the timing pair; the probe count stays the system's own (10).
  tcp_keepalive vals{};
  vals.onoff = 1;
  vals.keepalivetime = ULONG(std::chrono::milliseconds(kKeepAliveIdle).count());
  vals.keepaliveinterval = ULONG(std::chrono::milliseconds(kKeepAliveInterval).count());
  DWORD returned = 0;
  WSAIoctl(socket.native_handle(), SIO_KEEPALIVE_VALS, &vals, sizeof vals, nullptr, 0, &returned,
           nullptr, nullptr);
}

}  // namespace tovarek::platform
