#pragma once
// Pieces shared by the stream implementations; not part of the module's interface.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/write.hpp>
#include <cstddef>
#include <exception>
#include <tuple>

#include "net/await.hpp"
#include "net/byte_stream.hpp"
#include "net/thrown.hpp"

namespace tovarek::tls {

// An operation cut off by our own close() fails as operation_aborted on every platform (Wine
// reports some other code for a receive pending on a socket closed under it).
inline boost::system::error_code afterClose(const boost::system::error_code& ec, bool closed) {
  return ec && closed ? boost::system::error_code(boost::asio::error::operation_aborted) : ec;
}

// What a read or write that completes as (error code, bytes) gives when an exception escapes
// its wait instead: the exception's error code and no bytes.
inline std::tuple<boost::system::error_code, std::size_t> thrownIo(const std::exception_ptr& e) {
  return {net::errorCodeOf(e), 0};
}

// ByteStream::writeAll over a stream that writes as Asio's streams do. `closed` is read again
// once the write has ended, to tell our own close() from the peer's doing.
template <class AsyncWriteStream>
boost::asio::awaitable<net::ByteStream::IoResult> writeAllTo(AsyncWriteStream& stream,
                                                             boost::asio::const_buffer buffer,
                                                             const bool& closed) {
  using IoResult = net::ByteStream::IoResult;
  if (closed) co_return IoResult{boost::asio::error::bad_descriptor, 0};
  auto [ec, n] =
      co_await net::catching(boost::asio::async_write(stream, buffer, net::kAwait), thrownIo);
  co_return IoResult{afterClose(ec, closed), n};
}

}  // namespace tovarek::tls
