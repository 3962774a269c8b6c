#include "spool/spool.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <utility>

namespace tovarek::spool {
namespace {

namespace asio = boost::asio;

// Calls to the local scheduler or spooler come back quickly; a few threads keep one queue whose
// calls hang from holding up the others' lanes.
constexpr int kWorkers = 4;

// Null when no thread could be started.
asio::thread_pool* workers() {
  // Never destroyed: ending the process must not wait for a call in progress.
  static asio::thread_pool* const pool = []() -> asio::thread_pool* {
    try {
      return new asio::thread_pool(kWorkers);
    } catch (const std::exception&) {
      return nullptr;
    }
  }();
  return pool;
}

asio::awaitable<void> runHere(std::function<void()> work) {
  work();
  co_return;
}

}  // namespace

asio::awaitable<Status> runBlocking(std::function<void()> work) {
  asio::thread_pool* const pool = workers();
  if (!pool) co_return Failure{"no thread for the spooler's calls"};
  // The call cannot stop halfway, and a cancellation passed on to the pool would point into this
  // coroutine's slot after we have gone on: the caller's cancellation stays here.
  auto notCancellable =
      asio::bind_cancellation_slot(asio::cancellation_slot(), asio::as_tuple(asio::use_awaitable));
  auto [thrown] = co_await asio::co_spawn(*pool, runHere(std::move(work)), notCancellable);
  if (thrown) co_return Failure{"the spooler's call failed unexpectedly"};
  co_return Done{};
}

asio::awaitable<Result<std::vector<QueueInfo>>> listQueues() {
  Result<std::vector<QueueInfo>> listed = Failure{""};
  const Status ran = co_await runBlocking([&listed] { listed = listQueuesBlocking(); });
  if (!ran) co_return ran.failure();
  co_return listed;
}

asio::awaitable<SpoolOutcome> spoolRaw(std::string name, std::string document,
                                       std::span<const char> bytes) {
  SpoolOutcome outcome;
  const Status ran =
      co_await runBlocking([&] { outcome = spoolRawBlocking(name, document, bytes); });
  if (!ran) co_return SpoolOutcome{SpoolOutcome::Kind::OpenFailed, queueFailure(name, ran.error())};
  co_return outcome;
}

std::string_view stateName(QueueState state) {
  switch (state) {
    case QueueState::idle:
      return "idle";
    case QueueState::printing:
      return "printing";
    case QueueState::stopped:
      return "stopped";
    case QueueState::offline:
      return "offline";
  }
  return "idle";
}

std::string queueFailure(std::string_view name, std::string_view cause) {
  std::string text = "queue ";
  text.append(name).append(": ").append(cause);
  return text;
}

}  // namespace tovarek::spool
