/*
 * Carries reads and writes directly over a TCP socket, giving failures as an error code with a
 * byte count. Both directions check one closed flag before they start and again when they end.
 */
#include <exception>

#include "link/tls/stream.hpp"
#include "link/tls/stream_util.hpp"
#include "net/await.hpp"
#include "net/thrown.hpp"

namespace tovarek {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using net::kAwait;

class PlainStream final : public Stream {
 public:
  explicit PlainStream(tcp::socket socket) : socket_(std::move(socket)) {}

  asio::awaitable<IoResult> readSome(asio::mutable_buffer buffer) override {
    if (closed_) co_return IoResult{asio::error::bad_descriptor, 0};
    auto [ec, n] = co_await net::catching(socket_.async_read_some(buffer, kAwait), tls::thrownIo);
    co_return IoResult{tls::afterClose(ec, closed_), n};
  }

  asio::awaitable<IoResult> writeAll(asio::const_buffer buffer) override {
    // The helper holds references to socket_ and closed_, so this object must outlive the returned
    // awaitable.
    return tls::writeAllTo(socket_, buffer, closed_);
  }

  void close() override {
    // Set before the socket closes, so operations cut short see the flag.
    closed_ = true;
    boost::system::error_code ignored;
    socket_.close(ignored);
  }

  asio::any_io_executor executor() override { return socket_.get_executor(); }

 private:
  tcp::socket socket_;
  bool closed_ = false;
};

}  // namespace

std::unique_ptr<Stream> makePlainStream(tcp::socket socket) {
  return std::make_unique<PlainStream>(std::move(socket));
}

}  // namespace tovarek
