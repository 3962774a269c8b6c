#include "link/supervisor.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <string>

#include "base/log.hpp"
#include "net/await.hpp"
#include "net/thrown.hpp"

namespace tovarek::link {

boost::asio::awaitable<void> superviseBackendConnection(LinkSettings settings) {
  boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor);
  for (;;) {
    // Whatever escapes one connection (an allocation that failed, say) ends that connection
    // only; the next one follows the usual pause, and connects once memory is free again.
    try {
      co_await runBackendConnection(settings);
    } catch (...) {
      net::logEscapedException();
    }
    try {
      const ReconnectDelay& delay = settings.timings.reconnect;
      logLine("[Tovarek] " + std::to_string(delay.seconds) + " 秒后重连...");
      pause.expires_after(delay.pause());
      co_await pause.async_wait(net::kAwait);
    } catch (...) {
      net::logEscapedException();
    }
  }
}

}  // namespace tovarek::link
