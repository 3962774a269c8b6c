#pragma once
// The request as a handler sees it: the parsed head and the body, read piece by piece as far
// as the handler needs. Whatever it leaves unread the server deals with after it returns.

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string_view>

#include "base/result.hpp"
#include "localhttp/request_head.hpp"

namespace tovarek::localhttp {

class BodySource {
 public:
  virtual ~BodySource() = default;
  // The next piece of the body; empty once the body has ended. A failure means the body
  // cannot be read to its end ("unexpected EOF", "malformed chunked encoding").
  virtual boost::asio::awaitable<Result<std::string_view>> readBody() = 0;
};

class Request {
 public:
  Request(const RequestHead& head, BodySource& body) : head_(head), body_(body) {}

  const RequestHead& head() const { return head_; }
  std::string_view method() const { return head_.method; }
  std::string_view target() const { return head_.target; }
  std::optional<std::string_view> field(std::string_view name) const { return head_.field(name); }

  // The next piece of the body, valid until the next call; empty at its end.
  boost::asio::awaitable<Result<std::string_view>> readBody() { return body_.readBody(); }

 private:
  const RequestHead& head_;
  BodySource& body_;
};

}  // namespace tovarek::localhttp
