#include "job/dispatcher.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <map>
#include <string>
#include <utility>

#include "base/log.hpp"
#include "job/hand_off.hpp"
#include "job/records.hpp"
#include "job/target.hpp"
#include "net/await.hpp"
#include "net/thrown.hpp"

namespace tovarek::job {

namespace {

// A job waiting in its lane: the message and the record read from it, whose texts are mostly
// views into the message's bytes (a block never moves when its buffer does).
struct Queued {
  platform::ReservedBuffer message;
  PrintJob job;
};

}  // namespace

struct Dispatcher::State {
  State(boost::asio::any_io_executor executor, LaneBounds bounds, DeliverFunction deliver,
        QueueDeliverFunction deliverToQueue)
      : executor(executor),
        book(bounds),
        deliver(std::move(deliver)),
        deliverToQueue(std::move(deliverToQueue)),
        room(executor, boost::asio::steady_timer::time_point::max()) {}

  boost::asio::any_io_executor executor;
  LaneBook book;
  DeliverFunction deliver;
  QueueDeliverFunction deliverToQueue;
  std::map<LaneBook::JobId, Queued> jobs;
  // Readers waiting for room wait on this timer, which never expires: every start cancels the
  // waits so that they look again. Its expiry is never set again, which would cancel them too.
  boost::asio::steady_timer room;
};

namespace {

using State = Dispatcher::State;

void startWhatMay(const std::shared_ptr<State>& state);

boost::asio::awaitable<void> deliverJob(std::shared_ptr<State> state, LaneBook::JobId id) {
  try {
    auto queued = state->jobs.extract(id);
    if (!queued.empty()) {
      PrintJob& job = queued.mapped().job;
      if (job.HasPrinterName) {
        // The name passed its checks when the job was taken.
        co_await state->deliverToQueue(job.PrinterName.view(), documentName(job),
                                       job.DataBase64.bytes());
      } else {
        // Nothing is checked here: empty texts and port 0 reach the delivery as they are, and
        // the outcome stays in the log.
        co_await state->deliver(job.PrinterIP.view(), job.PrinterPort, job.DataBase64.bytes());
      }
    }
  } catch (...) {
    net::logEscapedException();
  }
  state->book.finish(id);
  startWhatMay(state);
}

void startWhatMay(const std::shared_ptr<State>& state) {
  bool started = false;
  while (auto id = state->book.start()) {
    started = true;
    try {
      boost::asio::co_spawn(state->executor, deliverJob(state, *id), boost::asio::detached);
    } catch (...) {
      // The task could not even begin (no memory): the job is lost, its lane goes on.
      net::logEscapedException();
      state->jobs.erase(*id);
      state->book.finish(*id);
    }
  }
  if (started) state->room.cancel();
}

boost::asio::awaitable<void> acceptIn(std::shared_ptr<State> state,
                                      platform::ReservedBuffer message) {
  PrintJob job;
  Status read = json::decodeDocument(message.bytes(), job, kPrintJobFields);
  if (!read) {
    logLine("[Tovarek] 消息解析失败: " + read.error());
    co_return;
  }
  Result<PrintTarget> target = targetOf(job);
  if (!target) {
    logLine("[Tovarek] 消息解析失败: " + target.error());
    co_return;
  }
  const std::size_t bytes = message.size();
  while (!state->book.hasRoomFor(bytes)) {
    co_await state->room.async_wait(net::kAwait);
  }
  LaneKey key = target->queue ? LaneKey{std::string(target->name), 0, true}
                              : LaneKey{std::string(job.PrinterIP.view()), job.PrinterPort};
  const LaneBook::JobId id = state->book.add(std::move(key), bytes);
  state->jobs.emplace(id, Queued{std::move(message), std::move(job)});
  startWhatMay(state);
}

boost::asio::awaitable<void> deliverDiscardingOutcome(std::string_view address, std::int64_t port,
                                                      std::span<char> data) {
  co_await deliver(address, port, data);
}

boost::asio::awaitable<void> deliverToQueueDiscardingOutcome(std::string_view queue,
                                                             std::string_view document,
                                                             std::span<char> data) {
  co_await deliverToQueue(queue, document, data);
}

}  // namespace

Dispatcher::Dispatcher(boost::asio::any_io_executor executor, LaneBounds bounds,
                       DeliverFunction deliver, QueueDeliverFunction deliverToQueue)
    : state_(std::make_shared<State>(
          executor, bounds, deliver ? std::move(deliver) : deliverDiscardingOutcome,
          deliverToQueue ? std::move(deliverToQueue) : deliverToQueueDiscardingOutcome)) {}

boost::asio::awaitable<void> Dispatcher::accept(platform::ReservedBuffer message) const {
  return acceptIn(state_, std::move(message));
}

const LaneBook& Dispatcher::book() const { return state_->book; }

}  // namespace tovarek::job
