#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>

#include "platform/send_queue.hpp"

namespace tovarek::platform {

std::optional<SendQueue> sendQueue(boost::asio::ip::tcp::socket& socket, std::uint64_t) {
  const int fd = socket.native_handle();
  tcp_info info{};
  socklen_t size = sizeof info;
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return std::nullopt;
  // Bytes not yet acknowledged, whether sent or still waiting to be: the queue that a reset
  // would throw away.
  int queued = 0;
  if (ioctl(fd, TIOCOUTQ, &queued) != 0 || queued < 0) return std::nullopt;
  return SendQueue{std::uint64_t(queued), info.tcpi_state == TCP_CLOSE};
}

}  // namespace tovarek::platform
