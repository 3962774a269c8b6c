#pragma once
// Pieces shared by the stream implementations; not part of the module's interface.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>
#include <exception>
#include <new>

#include "link/tls/stream.hpp"
#include "net/await.hpp"

namespace tovarek::tls {

// An operation cut off by our own close() fails as operation_aborted on every platform (Wine
// reports some other code for a receive pending on a socket closed under it).
inline boost::system::error_code afterClose(const boost::system::error_code& ec, bool closed) {
  return ec && closed ? boost::system::error_code(boost::asio::error::operation_aborted) : ec;
}

// The error code for an exception caught at a coroutine's edge. Asio throws operation_aborted
// from a co_await in a coroutine that has been cancelled; nothing else is expected here, but no
// exception may leave the module.
inline boost::system::error_code codeOf(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& s) {
    return s.code();
  } catch (const std::bad_alloc&) {
    return boost::asio::error::no_memory;
  } catch (...) {
    return boost::asio::error::fault;
  }
}

// Stream::writeAll over a stream that writes as Asio's streams do. `closed` is read again once
// the write has ended, to tell our own close() from the peer's doing.
template <class AsyncWriteStream>
boost::asio::awaitable<Stream::IoResult> writeAllTo(AsyncWriteStream& stream,
                                                    boost::asio::const_buffer buffer,
                                                    const bool& closed) {
  using IoResult = Stream::IoResult;
  if (closed) co_return IoResult{boost::asio::error::bad_descriptor, 0};
  std::exception_ptr thrown;
  try {
    auto [ec, n] = co_await boost::asio::async_write(stream, buffer, net::kAwait);
    co_return IoResult{afterClose(ec, closed), n};
  } catch (...) {
    thrown = std::current_exception();
  }
  co_return IoResult{codeOf(thrown), 0};
}

}  // namespace tovarek::tls
