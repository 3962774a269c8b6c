#pragma once
// The reply a handler builds (status, header fields, body) and its rendering into the bytes
// that go out in one write. Framing is the server's: a body of up to 2,048 bytes goes out with
// Content-Length, a longer one chunked on HTTP/1.1 and ended by the close on HTTP/1.0; every
// reply carries a Date; a reply to HEAD carries the headers without the body.

#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovarek::localhttp {

// Bodies up to this size go out with a Content-Length.
inline constexpr std::size_t kBufferedBody = 2048;

class Reply {
 public:
  void setStatus(int status) { status_ = status; }
  int status() const { return status_; }

  // Sets (replaces) a header field. Date, Content-Length, Connection and Transfer-Encoding are
  // the server's to write and are ignored here.
  void setHeader(std::string_view name, std::string_view value);
  void removeHeader(std::string_view name);
  std::optional<std::string_view> header(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& headers() const { return headers_; }

  void write(std::string_view bytes) { body_.append(bytes); }
  const std::string& body() const { return body_; }

  // Ends the connection after this reply.
  void closeConnection() { close_ = true; }
  bool closeRequested() const { return close_; }

 private:
  int status_ = 200;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::string body_;
  bool close_ = false;
};

// The error reply: plain text, not to be sniffed, the message and a line feed.
void sendError(Reply& reply, int status, std::string_view message);

// What the server knows of the exchange when it renders the reply.
struct ReplyFrame {
  bool headRequest = false;  // a HEAD request: headers only
  bool atLeast11 = true;     // the request's version is 1.1 or later
  bool keepAlive = true;     // the connection would stay open after this reply
};

// Appends the whole reply to `out`. Returns whether the connection must close after it: when
// asked to, or when the body's end can only be told by the close.
bool renderReply(const Reply& reply, const ReplyFrame& frame, std::string& out);

// "Mon, 02 Jan 2006 15:04:05 GMT"
std::string httpDate(std::time_t t);

// The type of a body that comes without one, from its first bytes.
std::string_view sniffContentType(std::string_view body);

// "OK", "Not Found", ...; empty for codes without a registered phrase.
std::string_view reasonPhrase(int status);

}  // namespace tovarek::localhttp
