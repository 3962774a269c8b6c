/*
 * Plays the client side of an HTTP/1.x exchange over a blocking-style socket and builds the
 * requests and expected error replies that tests compare with it. Bytes flow from the socket
 * through fill into buf_, and read takes from there just what one reply covers, so bytes of a
 * following reply stay for the next call. A failed read sets eof_, which ends later fills at once,
 * while a timeout leaves it unset. The Date value is replaced by X so that whole replies can be
 * compared as strings.
 */
#include "http_fixture.hpp"

#include <regex>

#include "base/ascii.hpp"
#include "localhttp/request_head.hpp"

namespace tovarek::localhttp::testing {

std::optional<std::string> Response::field(std::string_view name) const {
  std::size_t at = head.find("\r\n");
  // The search starts at the first line break, so the status line is never matched. At the blank
  // line that ends the head, at + 2 equals the size and the loop stops.
  while (at != std::string::npos && at + 2 < head.size()) {
    const std::size_t start = at + 2;
    const std::size_t end = head.find("\r\n", start);
    const std::string line = head.substr(start, end - start);
    const auto colon = line.find(':');
    if (colon != std::string::npos && iequals(line.substr(0, colon), name)) {
      return line.substr(colon + 2);
    }
    at = end;
  }
  return std::nullopt;
}

Client::Client(unsigned short port) : socket_(io_) {
  boost::system::error_code ec;
  socket_.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
  EXPECT_FALSE(ec) << ec.message();
}

void Client::send(std::string_view bytes) {
  boost::system::error_code ec;
  asio::write(socket_, asio::buffer(bytes.data(), bytes.size()), ec);
  EXPECT_FALSE(ec) << ec.message();
}

bool Client::fill(std::chrono::milliseconds wait) {
  if (eof_) return false;
  char chunk[65536];
  bool done = false;
  boost::system::error_code result;
  std::size_t got = 0;
  socket_.async_read_some(asio::buffer(chunk), [&](boost::system::error_code ec, std::size_t n) {
    done = true;
    result = ec;
    got = n;
  });
  io_.restart();
  io_.run_for(wait);
  if (!done) {
    // The handler refers to chunk and the other locals, so the read must complete before this
    // frame goes. cancel ends it and the second run delivers the handler; eof_ stays false, so a
    // later call may read again.
    socket_.cancel();
    io_.restart();
    io_.run();
    return false;
  }
  if (result) {
    eof_ = true;
    return false;
  }
  buf_.append(chunk, got);
  return true;
}

std::string Client::take(std::size_t n) {
  std::string out = buf_.substr(0, n);
  buf_.erase(0, n);
  return out;
}

Response Client::read(bool headRequest) {
  Response r;
  std::size_t end;
  while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill()) {
      ADD_FAILURE() << "no complete reply head; got: " << buf_;
      r.raw = take(buf_.size());
      return r;
    }
  }
  r.head = take(end + 4);
  r.raw = r.head;
  // "HTTP/1.1 " is nine characters long, so the number starts at index 9.
  r.status = std::atoi(r.head.c_str() + 9);
  if (r.status == 100) return r;  // interim reply: the caller reads the final one next

  const auto length = r.field("Content-Length");
  const auto coding = r.field("Transfer-Encoding");
  // A HEAD reply may announce a Content-Length with no body behind it; waiting for those bytes
  // would run into the timeout.
  if (headRequest) {
  } else if (coding && *coding == "chunked") {
    for (;;) {
      std::size_t eol;
      while ((eol = buf_.find("\r\n")) == std::string::npos && fill()) {
      }
      if (eol == std::string::npos) break;
      const std::string sizeLine = take(eol + 2);
      r.raw += sizeLine;
      const std::size_t size = std::stoul(sizeLine, nullptr, 16);
      // Each chunk is followed by its own line break, hence the two extra bytes. For "5" the
      // client takes 7 bytes and adds 5 to the body; the zero chunk takes the closing empty line.
      while (buf_.size() < size + 2 && fill()) {
      }
      const std::string data = take(size + 2);
      r.raw += data;
      if (size == 0) break;
      r.body += data.substr(0, size);
    }
  } else if (length) {
    const std::size_t size = std::stoul(*length);
    while (buf_.size() < size && fill()) {
    }
    r.body = take(size);
    r.raw += r.body;
  } else if (r.status >= 200 && r.status != 204 && r.status != 304) {
    while (fill()) {
    }
    r.body = take(buf_.size());
    r.raw += r.body;
  }
  static const std::regex date("\r\nDate: [^\r]*\r\n");
  r.raw = std::regex_replace(r.raw, date, "\r\nDate: X\r\n");
  r.head = std::regex_replace(r.head, date, "\r\nDate: X\r\n");
  return r;
}

bool Client::closedByServer() {
  while (buf_.empty()) {
    // A timeout gives false here, since only a read error sets eof_.
    if (!fill()) return eof_;
  }
  return false;
}

bool Client::replyWithin(std::chrono::milliseconds wait) { return !buf_.empty() || fill(wait); }

void Client::shutdownSend() {
  boost::system::error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_send, ignored);
}

void Client::close() {
  boost::system::error_code ignored;
  socket_.close(ignored);
}

Response fetch(unsigned short port, std::string_view request, bool headRequest) {
  Client client(port);
  return client.exchange(request, headRequest);
}

std::string request(std::string_view method, std::string_view target, std::string_view body,
                    std::string_view fields, std::string_view version) {
  std::string r;
  r.append(method).append(" ").append(target).append(" ").append(version).append("\r\n");
  r += "Host: 127.0.0.1\r\n";
  // A POST with an empty body still announces Content-Length: 0.
  if (!body.empty() || method == "POST") {
    r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  r.append(fields).append("\r\n").append(body);
  return r;
}

std::string errorReply(std::string_view statusLine, std::string_view message) {
  std::string r(statusLine);
  r += "\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n";
  r += "Date: X\r\nContent-Length: " + std::to_string(message.size() + 1) + "\r\n\r\n";
  r.append(message).append("\n");
  return r;
}

}  // namespace tovarek::localhttp::testing
