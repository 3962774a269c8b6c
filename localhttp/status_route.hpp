#pragma once
// GET and HEAD /status: what the agent is doing, for the people who run it. JSON for programs,
// an HTML page for a browser whose Accept prefers it. The same rule as for printing keeps pages
// of other sites (and other host names, DNS rebinding) out.

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <string>
#include <string_view>

#include "localhttp/reply.hpp"
#include "localhttp/request.hpp"

namespace tovarek::localhttp {

// The status view's two renderings; the agent wires in its board.
struct StatusPages {
  std::function<std::string()> json;
  std::function<std::string()> html;
};

boost::asio::awaitable<void> handleStatus(Reply& reply, Request& request, const StatusPages& pages);

// Whether an Accept value ranks text/html above application/json. Each goes by its most specific
// media range (type/subtype, then type/*, then */*) and that range's q; a tie, no match for
// either and no Accept at all mean JSON.
bool prefersHtml(std::string_view accept);

}  // namespace tovarek::localhttp
