// Drives the WebSocket client for the end-to-end tests: connects to a URL with a bearer token and
// prints one line per event on standard output:
//   connected [deflate]
//   message <text|binary> <size> <sha1 hex>
//   ping ok | ping failed: <text>
//   closing                         (--close-after-ms: close() from another coroutine)
//   error: <text>                   (the opening or a read failed; the probe then ends)
//
// ws_probe <url> [--token T] [--limit-ms N] [--messages N] [--pings N] [--ping-every-ms N]
//          [--close-after-ms N]
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "base/sha1.hpp"
#include "base/url.hpp"
#include "link/connect.hpp"
#include "link/ws/client.hpp"

namespace asio = boost::asio;
using namespace tovarek;

namespace {

struct Options {
  std::string url;
  std::string token;
  // Bounds the opening only: it is handed to connectBackend and not used for the reads.
  long limitMs = 45000;
  long messages = -1;  // read until the connection ends
  long pings = 0;
  long pingEveryMs = 100;
  long closeAfterMs = -1;
};

void say(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  // Flushed per line, since stdout to a pipe is block-buffered and a reader there would otherwise
  // see events late.
  std::fflush(stdout);
}

// Two lower-case digits per byte, high half first: 0xAF gives "af".
std::string hex(const Sha1Digest& d) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (auto b : d) {
    s += digits[b >> 4];
    s += digits[b & 15];
  }
  return s;
}

// Waits one interval before each ping, the first included. A failed ping is reported and the loop
// goes on to the next, until the count is reached or `done` is set.
asio::awaitable<void> pinger(std::shared_ptr<ws::Connection> conn, const Options& o,
                             std::shared_ptr<bool> done) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (long i = 0; i < o.pings && !*done; ++i) {
    timer.expires_after(std::chrono::milliseconds(o.pingEveryMs));
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    // Looked at again because probe may have finished and closed the connection during the wait.
    if (*done) break;
    auto st = co_await conn->ping();
    say(st ? "ping ok" : "ping failed: " + st.error());
  }
}

// Holds its own share of the connection, so the pointer stays valid if probe returns first. The
// pending timer also keeps io.run() going, so the program lasts at least `afterMs` once this is
// started.
asio::awaitable<void> closer(std::shared_ptr<ws::Connection> conn, long afterMs) {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(afterMs));
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  say("closing");
  conn->close();
}

asio::awaitable<void> probe(Options o) {
  ws::Headers headers;
  headers.push_back({"Authorization", "Bearer " + o.token});
  auto url = parseURL(o.url);
  if (!url) {
    say("error: " + url.error());
    // Exits from inside the coroutine because probe returns nothing to main. Only failures before
    // the connection is open give status 1; a later read error ends the loop and main still
    // returns 0.
    std::exit(1);
  }
  auto conn = co_await link::connectBackend(*url, headers, std::chrono::milliseconds(o.limitMs));
  if (!conn) {
    say("error: " + conn.error());
    std::exit(1);
  }
  say((*conn)->compression() ? "connected deflate" : "connected");
  const auto ex = co_await asio::this_coro::executor;
  // On the heap and shared, so that pinger can still read the flag after this coroutine's frame is
  // gone.
  auto done = std::make_shared<bool>(false);
  if (o.pings > 0) asio::co_spawn(ex, pinger(*conn, o, done), asio::detached);
  // Zero counts as a request to close at once; only a negative value leaves closer out.
  if (o.closeAfterMs >= 0) asio::co_spawn(ex, closer(*conn, o.closeAfterMs), asio::detached);
  // With 0 messages nothing is read and the connection is closed straight away.
  for (long n = 0; o.messages < 0 || n < o.messages; ++n) {
    auto m = co_await (*conn)->readMessage();
    if (!m) {
      say("error: " + m.error());
      break;
    }
    say(std::string("message ") + (m->text ? "text " : "binary ") +
        std::to_string(m->bytes.size()) + " " + hex(sha1(m->bytes.view())));
  }
  *done = true;
  (*conn)->close();
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    // Takes the next argument as the value and moves `i` past it, so the loop does not parse it
    // again as an option. Text that is not a number reads as 0.
    auto number = [&](long& out) {
      if (i + 1 >= argc) std::exit(2);
      out = std::strtol(argv[++i], nullptr, 10);
    };
    // Without a value, "--token" matches no later branch either and ends in the usage text.
    if (a == "--token" && i + 1 < argc) {
      o.token = argv[++i];
    } else if (a == "--limit-ms") {
      number(o.limitMs);
    } else if (a == "--messages") {
      number(o.messages);
    } else if (a == "--pings") {
      number(o.pings);
    } else if (a == "--ping-every-ms") {
      number(o.pingEveryMs);
    } else if (a == "--close-after-ms") {
      // Only the first plain argument becomes the URL; a second one gets the usage text.
      number(o.closeAfterMs);
    } else if (o.url.empty() && !a.starts_with("--")) {
      o.url = a;
    } else {
      std::fprintf(stderr,
                   "usage: ws_probe <url> [--token T] [--limit-ms N] [--messages N] "
                   "[--pings N] [--ping-every-ms N] [--close-after-ms N]\n");
      return 2;
    }
  }
  asio::io_context io;
  asio::co_spawn(io, probe(std::move(o)), asio::detached);
  io.run();
  return 0;
}
