#pragma once
// The byte stream a client connection runs over: a TCP socket in the service, memory in tests
// and in the fuzzer.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <span>
#include <string_view>
#include <utility>

namespace tovarek::localhttp {

class ByteStream {
 public:
  using ReadResult = std::pair<boost::system::error_code, std::size_t>;

  virtual ~ByteStream() = default;
  // At least one byte, or an error (boost::asio::error::eof at the peer's orderly end).
  virtual boost::asio::awaitable<ReadResult> readSome(std::span<char> into) = 0;
  // Every byte, in one write where the system allows it.
  virtual boost::asio::awaitable<boost::system::error_code> writeAll(std::string_view bytes) = 0;
  // Ends the connection after a last reply so that the peer gets to read that reply, also when
  // it is still sending.
  virtual boost::asio::awaitable<void> finish() = 0;
};

class TcpByteStream final : public ByteStream {
 public:
  explicit TcpByteStream(boost::asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}

  boost::asio::awaitable<ReadResult> readSome(std::span<char> into) override;
  boost::asio::awaitable<boost::system::error_code> writeAll(std::string_view bytes) override;
  boost::asio::awaitable<void> finish() override;

 private:
  boost::asio::awaitable<void> discardUntilEnd();

  boost::asio::ip::tcp::socket socket_;
};

}  // namespace tovarek::localhttp
