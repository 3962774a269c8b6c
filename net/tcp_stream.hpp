#pragma once
// A TCP connection as a byte stream: what the dialer and the local service's accept loop hand
// on.

#include <boost/asio/ip/tcp.hpp>
#include <memory>

#include "net/byte_stream.hpp"

namespace tovarek::net {

class TcpStream final : public Connection {
 public:
  explicit TcpStream(boost::asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}

  boost::asio::awaitable<IoResult> readSome(boost::asio::mutable_buffer buffer) override;
  boost::asio::awaitable<IoResult> writeSome(boost::asio::const_buffer buffer) override;
  boost::asio::awaitable<IoResult> writeAll(boost::asio::const_buffer buffer) override;
  void cancel() override;
  void close() override;
  boost::asio::any_io_executor executor() override { return socket_.get_executor(); }

  boost::system::error_code shutdownSend() override;
  std::optional<platform::SendQueue> sendQueue(std::uint64_t written) override;
  std::string localEndpoint() override;
  std::optional<std::string> remoteEndpoint() override;

  // For what only a socket offers (options, the TLS handshake over it).
  boost::asio::ip::tcp::socket& socket() { return socket_; }

 private:
  boost::asio::ip::tcp::socket socket_;
  bool closed_ = false;
};

}  // namespace tovarek::net
