// The agent's entry point: command line, configuration, the optional local HTTP service, the
// start line, the stop-request watcher, then back-end connections for ever. The same program
// runs as a console program or, when the Windows service control manager starts it, as a
// service whose log goes to a file beside its configuration.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <utility>

#include "base/control_escape.hpp"
#include "base/log.hpp"
#include "base/log_file.hpp"
#include "base/mask_url.hpp"
#include "base/net_error.hpp"
#include "base/version.hpp"
#include "core/exit_signals.hpp"
#include "core/flags.hpp"
#include "core/load_config.hpp"
#include "job/dispatcher.hpp"
#include "link/supervisor.hpp"
#include "localhttp/server.hpp"
#include "net/thrown.hpp"
#include "platform/command_line.hpp"
#include "platform/descriptors.hpp"
#include "platform/process_id.hpp"
#include "platform/reserved_buffer.hpp"
#include "platform/service.hpp"
#include "platform/stop_requests.hpp"
#include "status/board.hpp"
#include "status/job_ends.hpp"

namespace {

// The back-end URL is parsed here, once; its failure is logged at every attempt. Jobs go to the
// dispatcher, which outlives every connection. The link's state goes to the status board.
tovarek::link::LinkSettings linkSettings(const tovarek::core::Config& config,
                                         const tovarek::job::Dispatcher& dispatcher,
                                         tovarek::status::Board& board) {
  using namespace tovarek;
  link::LinkSettings settings;
  settings.backend = parseURL(config.BackendURL);
  settings.bearerToken = config.JWTToken;
  settings.timings.reconnect.seconds = config.ReconnectDelay;
  settings.onMessage = [dispatcher](platform::ReservedBuffer message) {
    return dispatcher.accept(std::move(message));
  };
  settings.onConnected = [&board] { board.connected(); };
  settings.onEnded = [&board](std::string failure) { board.connectionEnded(std::move(failure)); };
  return settings;
}

tovarek::status::PrintFunction rawDelivery() {
  return [](std::string_view address, std::int64_t port, std::span<char> data) {
    return tovarek::job::deliver(address, port, data);
  };
}

// The dispatcher's deliveries, whose outcome only the board takes.
boost::asio::awaitable<void> deliverTold(tovarek::status::PrintFunction print,
                                         std::string_view address, std::int64_t port,
                                         std::span<char> data) {
  co_await print(address, port, data);
}

// Jobs waiting in the lanes, by printer as the board names them.
tovarek::status::WaitingNow waitingIn(const tovarek::job::LaneBook& book) {
  using namespace tovarek;
  status::WaitingNow now;
  now.total = book.waitingJobs();
  book.forEachWaiting([&](const job::LaneKey& key, std::size_t jobs) {
    now.byPrinter.emplace_back(outsideText(joinHostPort(key.address, key.port)), jobs);
  });
  return now;
}

// Never returns: the process ends through a stop request, or a fault in the command line or
// the configuration.
void runAgent(int argc, char** argv) {
  using namespace tovarek;
  // A service's flags are those of its registered command line, so -config is an absolute path
  // there (a service starts in the system folder).
  const std::vector<std::string> words = platform::commandLine(argc, argv);
  const core::Flags flags = core::parseFlagsOrExit(words);

  // A service has no standard error to write to.
  if (platform::runningAsService()) logToFile(logFileBeside(flags.config));

  core::Config config = core::loadConfig(flags.config);
  core::correctReconnectDelay(config);

  // Local clients can take many descriptors; the back-end link and the printers need some left.
  platform::raiseDescriptorLimit();

  boost::asio::io_context io;

  const std::string shownURL = maskURL(config.BackendURL, URLMask::rewritten);
  status::Board board({TOVAREK_VERSION_TEXT, shownURL, platform::processId(), {}});
  const job::JobEndListener toBoard = [&board](const job::JobEnd& end) { board.jobEnded(end); };

  // Any value above 0 goes to the service as it is; one above 65535 fails there, with its stop
  // line, and the agent goes on without it.
  if (flags.http > 0) {
    localhttp::StatusPages pages{[&board] { return board.json(); },
                                 [&board] { return board.html(); }};
    boost::asio::co_spawn(
        io,
        localhttp::startHTTPServer(
            flags.http, status::tellingJobEnds(rawDelivery(), job::JobEnd::Source::local, toBoard),
            std::move(pages)),
        boost::asio::detached);
  }

  logLine("[Tovarek] 启动, 连接后端: " + shownURL);

  platform::StopRequests stopRequests(io.get_executor());
  boost::asio::co_spawn(io, core::watchExitSignals(stopRequests), boost::asio::detached);

  const job::Dispatcher dispatcher(
      io.get_executor(), {},
      [print = status::tellingJobEnds(rawDelivery(), job::JobEnd::Source::backend, toBoard)](
          std::string_view address, std::int64_t port, std::span<char> data) {
        return deliverTold(print, address, port, data);
      });
  board.countWaiting([dispatcher] { return waitingIn(dispatcher.book()); });
  boost::asio::co_spawn(io,
                        link::superviseBackendConnection(linkSettings(config, dispatcher, board)),
                        boost::asio::detached);
  // Every task catches at its own edge; what a completion handler outside them lets out (an
  // allocation that failed in the event loop's own machinery) must not end the loop, which
  // carries every task.
  for (;;) {
    try {
      io.run();
      return;
    } catch (...) {
      net::logEscapedException();
    }
  }
}

}  // namespace

int main(int argc, char** argv) { tovarek::platform::runProgram(argc, argv, runAgent); }
