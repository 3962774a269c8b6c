#pragma once
// The one byte-stream interface of the agent. Every peer is spoken to through it: the back-end
// (plain TCP, or TLS over TCP directly or through a proxy's tunnel), a local client of the HTTP
// service and a printer. Tests put a scripted stream in its place (tests/unit/scripted_stream.hpp).
//
// One read and one write may be in progress at the same time (from different coroutines on the
// same executor); the caller serialises writes among themselves, and reads among themselves.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "platform/send_queue.hpp"

namespace tovarek::net {

class ByteStream {
 public:
  using IoResult = std::pair<boost::system::error_code, std::size_t>;

  virtual ~ByteStream() = default;

  // Reads at least one byte, or fails. The peer's end reads as boost::asio::error::eof: a TLS
  // close_notify, or the TCP connection ending (a cut-off message is the caller's to notice).
  virtual boost::asio::awaitable<IoResult> readSome(boost::asio::mutable_buffer buffer) = 0;
  // Writes at least one byte, or fails; the count says how many were taken.
  virtual boost::asio::awaitable<IoResult> writeSome(boost::asio::const_buffer buffer) = 0;
  // Writes every byte, or fails.
  virtual boost::asio::awaitable<IoResult> writeAll(boost::asio::const_buffer buffer) = 0;
  // Ends the read and the write in progress at once with operation_aborted; the stream stays
  // usable.
  virtual void cancel() = 0;
  // Drops the connection at once, without any closing exchange. A read or write in progress
  // fails at once (operation_aborted), and every later one fails too. Harmless when repeated.
  virtual void close() = 0;

  virtual boost::asio::any_io_executor executor() = 0;
};

// A byte stream whose sending side can be ended on its own, and which can tell how much of what
// was written the peer has acknowledged: a TCP connection, as a printer delivery and the local
// service's last reply need it.
class Connection : public ByteStream {
 public:
  // Ends the sending side (the peer reads its end); reading goes on.
  virtual boost::system::error_code shutdownSend() = 0;
  // How much of what was written the peer has not acknowledged; `written` is how many bytes the
  // caller has written in all. Nothing where the system cannot tell.
  virtual std::optional<platform::SendQueue> sendQueue(std::uint64_t written) = 0;
  // The two ends as "address:port", for error texts; empty when the system no longer knows.
  virtual std::string localEndpoint() = 0;
  virtual std::optional<std::string> remoteEndpoint() = 0;
};

}  // namespace tovarek::net
