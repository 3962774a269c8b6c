// The agent's entry point: command line, configuration, the optional local HTTP service, the
// start line, the stop-request watcher, then back-end connections for ever. The same program
// runs as a console program or, when the Windows service control manager starts it, as a
// service whose log goes to a file beside its configuration.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <memory>
#include <string>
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
#include "job/hand_off.hpp"
#include "job/job_result.hpp"
#include "job/target.hpp"
#include "link/supervisor.hpp"
#include "localhttp/server.hpp"
#include "net/thrown.hpp"
#include "platform/command_line.hpp"
#include "platform/descriptors.hpp"
#include "platform/process_id.hpp"
#include "platform/reserved_buffer.hpp"
#include "platform/service.hpp"
#include "platform/stop_requests.hpp"
#include "spool/spool.hpp"
#include "status/board.hpp"
#include "status/job_ends.hpp"

namespace {

// The back-end URL is parsed here, once; its failure is logged at every attempt. Jobs go to the
// dispatcher, and their results to the outbox; both outlive every connection. The link's state
// goes to the status board.
tovarek::link::LinkSettings linkSettings(const tovarek::core::Config& config,
                                         const tovarek::job::Dispatcher& dispatcher,
                                         std::shared_ptr<tovarek::link::Outbox> outbox,
                                         tovarek::status::Board& board) {
  using namespace tovarek;
  link::LinkSettings settings;
  settings.backend = parseURL(config.BackendURL);
  settings.bearerToken = config.JWTToken;
  settings.timings.reconnect.seconds = config.ReconnectDelay;
  settings.onMessage = [dispatcher](platform::ReservedBuffer message) {
    return dispatcher.accept(std::move(message));
  };
  settings.outbox = std::move(outbox);
  settings.onConnected = [&board] { board.connected(); };
  settings.onEnded = [&board](std::string failure) { board.connectionEnded(std::move(failure)); };
  return settings;
}

tovarek::status::PrintFunction rawDelivery() {
  return [](std::string_view address, std::int64_t port, std::span<char> data) {
    return tovarek::job::deliver(address, port, data);
  };
}

// The local service's jobs for a system queue, their ends told to `listener`.
tovarek::localhttp::QueueFunctions queueFunctions(tovarek::job::JobEndListener listener) {
  using namespace tovarek;
  localhttp::QueueFunctions queues;
  queues.print = [listener = std::move(listener)](
                     std::string_view queue,
                     std::span<char> data) -> boost::asio::awaitable<job::PrintOutcome> {
    const auto start = std::chrono::steady_clock::now();
    job::PrintOutcome outcome = co_await job::deliverToQueue(queue, job::kUnnamedDocument, data);
    job::JobEnd end;
    end.source = job::JobEnd::Source::local;
    end.printer = outsideText(queue);
    end.bytes = outcome.bytes;
    end.ok = outcome.printed();
    end.error = outcome.text;
    end.took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    listener(end);
    co_return outcome;
  };
  queues.list = spool::listQueues;
  return queues;
}

// Jobs waiting in the lanes, by printer as the board names them.
tovarek::status::WaitingNow waitingIn(const tovarek::job::LaneBook& book) {
  using namespace tovarek;
  status::WaitingNow now;
  now.total = book.waitingJobs();
  book.forEachWaiting([&](const job::LaneKey& key, std::size_t jobs) {
    now.byPrinter.emplace_back(
        outsideText(key.queue ? key.address : joinHostPort(key.address, key.port)), jobs);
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
            queueFunctions(toBoard), std::move(pages)),
        boost::asio::detached);
  }

  logLine("[Tovarek] 启动, 连接后端: " + shownURL);

  platform::StopRequests stopRequests(io.get_executor());
  boost::asio::co_spawn(io, core::watchExitSignals(stopRequests), boost::asio::detached);

  // A back-end that names its jobs hears what became of each; one that does not hears nothing.
  auto outbox = std::make_shared<link::Outbox>(
      io.get_executor(), link::Outbox::kLimit,
      [](const std::string& jobId) { job::logDroppedResult(jobId); });
  job::Dispatcher dispatcher(io.get_executor());
  dispatcher.listen(toBoard);
  dispatcher.listen([outbox](const job::JobEnd& end) {
    if (job::wantsResult(end)) outbox->post(job::jobResultMessage(end), end.jobId);
  });
  board.countWaiting([dispatcher] { return waitingIn(dispatcher.book()); });
  boost::asio::co_spawn(
      io, link::superviseBackendConnection(linkSettings(config, dispatcher, outbox, board)),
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
