/*
 * Serves one status view as HTML or JSON, chosen from the Accept header. The handler settles the
 * method and the cross-site check before it calls a renderer, so a refused request costs no
 * rendering and learns nothing. The choice ranks both media types against the header and compares
 * their q values as whole thousandths, which keeps ties exact.
 */
#include "localhttp/status_route.hpp"

#include <optional>

#include "base/ascii.hpp"
#include "base/http_tokens.hpp"
#include "localhttp/handlers.hpp"

namespace tovarek::localhttp {
namespace {

// q as thousandths: "0.8" is 800, "1" 1000; nothing for a value out of the grammar.
std::optional<int> qValue(std::string_view v) {
  if (v.empty() || (v[0] != '0' && v[0] != '1')) return std::nullopt;
  int q = (v[0] - '0') * 1000;
  v.remove_prefix(1);
  if (v.empty()) return q;
  // The first digit is gone, so four characters are the point and at most three decimals; "0.1234"
  // is refused.
  if (v[0] != '.' || v.size() > 4) return std::nullopt;
  int scale = 100;
  for (const char c : v.substr(1)) {
    if (c < '0' || c > '9') return std::nullopt;
    // "0.85" adds 8 * 100 and then 5 * 10, giving 850.
    q += (c - '0') * scale;
    scale /= 10;
  }
  // The digits alone would let "1.5" through as 1500.
  return q <= 1000 ? std::optional<int>(q) : std::nullopt;
}

struct Rank {
  int specificity = 0;  // 0: no range matched
  int q = 0;
};

// The q that `accept` gives `type`/`subtype`, by its most specific matching range.
Rank rankOf(std::string_view accept, std::string_view type, std::string_view subtype) {
  Rank best;
  forEachListElement(accept, [&](std::string_view element) {
    const auto semicolon = element.find(';');
    const auto range = trimHttpBlanks(element.substr(0, semicolon));
    const auto slash = range.find('/');
    if (slash == std::string_view::npos) return true;
    const auto t = range.substr(0, slash);
    const auto s = range.substr(slash + 1);
    int specificity = 0;
    // Parameters other than q play no part, so "text/html;level=1" ranks as a full match for
    // text/html.
    if (iequals(t, type) && iequals(s, subtype)) {
      specificity = 3;
    } else if (iequals(t, type) && s == "*") {
      specificity = 2;
    } else if (t == "*" && s == "*") {
      specificity = 1;
    } else {
      return true;
    }
    int q = 1000;
    std::string_view params =
        semicolon == std::string_view::npos ? std::string_view() : element.substr(semicolon + 1);
    while (!params.empty()) {
      const auto next = params.find(';');
      const auto param = trimHttpBlanks(params.substr(0, next));
      const auto eq = param.find('=');
      if (eq != std::string_view::npos && iequals(trimHttpBlanks(param.substr(0, eq)), "q")) {
        // A malformed q counts as 0 and the range keeps its specificity, so a wildcard elsewhere
        // in the header cannot bring the type back.
        q = qValue(trimHttpBlanks(param.substr(eq + 1))).value_or(0);
      }
      if (next == std::string_view::npos) break;
      params.remove_prefix(next + 1);
    }
    // Strictly greater: of two equally specific ranges the first one stands.
    if (specificity > best.specificity) best = {specificity, q};
    return true;
  });
  return best;
}

}  // namespace

bool prefersHtml(std::string_view accept) {
  const Rank html = rankOf(accept, "text", "html");
  const Rank json = rankOf(accept, "application", "json");
  return html.specificity > 0 && html.q > 0 && html.q > (json.specificity > 0 ? json.q : 0);
}

boost::asio::awaitable<void> handleStatus(Reply& reply, Request& request,
                                          const StatusPages& pages) {
  const auto method = request.method();
  if (method != "GET" && method != "HEAD") {
    sendError(reply, 405, "method not allowed");
    co_return;
  }
  if (const auto refusal = crossSiteRefusal(request.head())) {
    sendError(reply, 403, *refusal);
    co_return;
  }
  // A HEAD gets the head a GET would: the body is made and left out by the server.
  const bool html = prefersHtml(request.field("Accept").value_or(""));
  if (html) {
    reply.setHeader("Content-Type", "text/html; charset=utf-8");
    // Nothing but the page's own style may load or run, and no other page may frame it.
    reply.setHeader("Content-Security-Policy",
                    "default-src 'none'; style-src 'unsafe-inline'; frame-ancestors 'none'");
    // Calling an empty std::function throws, so a renderer that was not set yields a fixed body
    // instead.
    reply.write(pages.html ? pages.html() : std::string());
  } else {
    reply.setHeader("Content-Type", "application/json; charset=utf-8");
    reply.write(pages.json ? pages.json() : std::string("{}\n"));
  }
  reply.setHeader("X-Content-Type-Options", "nosniff");
  reply.setHeader("Cache-Control", "no-store");
  // One URL has two representations, so anything that stores replies must tell them apart by
  // Accept.
  reply.setHeader("Vary", "Accept");
  co_return;
}

}  // namespace tovarek::localhttp
