#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "base/log.hpp"
#include "core/exit_signals.hpp"
#include "platform/stop_requests.hpp"

int main() {
  boost::asio::io_context io;
  tovarek::logLine("[Tovarek] 启动, 连接后端: ");
  tovarek::platform::StopRequests stops(io.get_executor());
  boost::asio::co_spawn(io, tovarek::watchExitSignals(stops), boost::asio::detached);
  auto guard = boost::asio::make_work_guard(io);
  io.run();
  return 0;
}
