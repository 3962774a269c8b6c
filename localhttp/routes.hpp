#pragma once
// The route table: exact paths to handlers, in the order they were added, and the routing
// steps that run before any handler: the "*" target, the redirect of unclean paths, matching
// segment by segment, and 404 for the rest.

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <string>
#include <vector>

#include "localhttp/reply.hpp"
#include "localhttp/request.hpp"

namespace tovarek::localhttp {

using Handler = std::function<boost::asio::awaitable<void>(Reply&, Request&)>;

class Routes {
 public:
  void add(std::string path, Handler handler);

  // Answers the request: by a handler, a redirect or an error.
  boost::asio::awaitable<void> serve(Reply& reply, Request& request) const;

  // The handler for a path that needs no redirect, or nullptr.
  const Handler* find(std::string_view path) const;

 private:
  std::vector<std::pair<std::string, Handler>> routes_;
};

// A 307 to `location`, with the short HTML link for GET that old clients need.
void redirect(Reply& reply, std::string_view method, std::string_view location);

}  // namespace tovarek::localhttp
