/*
 * Answers a request in fixed steps, where the first step that applies writes the reply and ends
 * the coroutine. The lookup hands out a pointer into the table and the handler is awaited through
 * it, so add() must not run while requests are being served: a growing vector would move the
 * handlers.
 */
#include "localhttp/routes.hpp"

#include "localhttp/target.hpp"

namespace tovarek::localhttp {

void Routes::add(std::string path, Handler handler) {
  routes_.emplace_back(std::move(path), std::move(handler));
}

const Handler* Routes::find(std::string_view path) const {
  for (const auto& [route, handler] : routes_) {
    if (pathMatches(path, route)) return &handler;
  }
  return nullptr;
}

boost::asio::awaitable<void> Routes::serve(Reply& reply, Request& request) const {
  const auto method = request.method();
  const auto target = parseTarget(request.target(), method == "CONNECT");
  if (!target) {  // the server refuses such heads before they get here
    sendError(reply, 400, "bad request");
    co_return;
  }
  if (target->form == RequestTarget::Form::Asterisk) {
    if (method != "OPTIONS") {
      reply.setStatus(400);
      reply.closeConnection();
    }
    co_return;
  }
  // A CONNECT authority leaves the path empty, which cleanPath would turn into "/" and so into a
  // redirect.
  if (method != "CONNECT") {
    const std::string clean = cleanPath(target->path);
    // "/a/../print?x=1" cleans to "/print" and is redirected to "/print?x=1".
    if (clean != target->path) {
      std::string location = clean;
      if (!target->query.empty()) {
        location += '?';
        location += target->query;
      }
      redirect(reply, method, location);
      co_return;
    }
  }
  if (const Handler* handler = find(target->path)) {
    co_await (*handler)(reply, request);
    co_return;
  }
  sendError(reply, 404, "404 page not found");
}

void redirect(Reply& reply, std::string_view method, std::string_view location) {
  const std::string escaped = escapeLocation(location);
  reply.setHeader("Location", escaped);
  if (method == "GET" || method == "HEAD") {
    reply.setHeader("Content-Type", "text/html; charset=utf-8");
  }
  reply.setStatus(307);
  if (method == "GET") {
    reply.write("<a href=\"");
    // The escaped location can still hold "&" or quotes, which must not end the attribute.
    reply.write(htmlEscape(escaped));
    reply.write("\">Temporary Redirect</a>.\n\n");
  }
}

}  // namespace tovarek::localhttp
