#include "job/dispatcher.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <exception>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/control_escape.hpp"
#include "base/log.hpp"
#include "base/net_error.hpp"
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
  JobIdBook ids;
  DeliverFunction deliver;
  QueueDeliverFunction deliverToQueue;
  std::vector<JobEndListener> listeners;
  std::map<LaneBook::JobId, Queued> jobs;
  // Readers waiting for room wait on this timer, which never expires: every start cancels the
  // waits so that they look again. Its expiry is never set again, which would cancel them too.
  boost::asio::steady_timer room;
};

namespace {

using State = Dispatcher::State;
using Clock = std::chrono::steady_clock;

void startWhatMay(const std::shared_ptr<State>& state);

void tell(State& state, const JobEnd& end) {
  for (const JobEndListener& listener : state.listeners) {
    try {
      listener(end);
    } catch (...) {
      net::logEscapedException();
    }
  }
}

// A job has ended: its own end is told first, then that of every job with its id that waited
// on it, and the id is free again (or remembered as printed).
void ended(State& state, JobEnd end) {
  std::size_t waited = 0;
  if (!end.jobId.empty()) {
    try {
      waited = state.ids.end(end.jobId, end.ok, {end.printer, end.bytes});
    } catch (...) {
      // No memory to remember it: a job sent again is delivered again.
      net::logEscapedException();
    }
  }
  tell(state, end);
  end.duplicate = true;
  end.took = {};
  for (std::size_t i = 0; i < waited; ++i) tell(state, end);
}

// The printer as the delivery logs it, for the jobs whose data did not decode as well.
std::string printerShown(const PrintJob& job) {
  return outsideText(joinHostPort(job.PrinterIP.view(), job.PrinterPort));
}

boost::asio::awaitable<void> deliverJob(std::shared_ptr<State> state, LaneBook::JobId id) {
  auto queued = state->jobs.extract(id);
  if (!queued.empty()) {
    PrintJob& job = queued.mapped().job;
    JobEnd end;
    end.jobId = std::string(job.JobID.view());
    const auto start = Clock::now();
    std::exception_ptr thrown;
    try {
      PrintOutcome outcome;
      if (job.HasPrinterName) {
        // The name passed its checks when the job was taken.
        end.printer = outsideText(job.PrinterName.view());
        outcome = co_await state->deliverToQueue(job.PrinterName.view(), documentName(job),
                                                 job.DataBase64.bytes());
      } else {
        end.printer = printerShown(job);
        // Nothing is checked here: empty texts and port 0 reach the delivery as they are.
        outcome =
            co_await state->deliver(job.PrinterIP.view(), job.PrinterPort, job.DataBase64.bytes());
      }
      end.ok = outcome.printed();
      end.error = std::move(outcome.text);
      end.bytes = outcome.bytes;
    } catch (...) {
      thrown = std::current_exception();
      net::logEscapedException();
    }
    if (thrown) end.error = net::exceptionText(thrown);
    end.took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    ended(*state, std::move(end));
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
      if (auto lost = state->jobs.extract(*id); !lost.empty()) {
        JobEnd end;
        end.jobId = std::string(lost.mapped().job.JobID.view());
        end.error = "out of memory";
        ended(*state, std::move(end));
      }
      state->book.finish(*id);
    }
  }
  if (started) state->room.cancel();
}

boost::asio::awaitable<void> acceptIn(std::shared_ptr<State> state,
                                      platform::ReservedBuffer message) {
  PrintJob job;
  Status read = json::decodeDocument(message.bytes(), job, kPrintJobFields);
  if (read && job.JobID.size() > kJobIdLimit) {
    read = Failure{"string of " + std::to_string(job.JobID.size()) +
                   " bytes too long for field \"job_id\" (at most " + std::to_string(kJobIdLimit) +
                   ")"};
  }
  if (!read) {
    logLine("[Tovarek] 消息解析失败: " + read.error());
    co_return;
  }
  Result<PrintTarget> target = targetOf(job);
  if (!target) {
    logLine("[Tovarek] 消息解析失败: " + target.error());
    co_return;
  }
  const std::string jobId(job.JobID.view());
  if (!jobId.empty()) {
    const JobIdBook::Seen seen = state->ids.arrive(jobId);
    if (seen.kind != JobIdBook::Seen::Kind::New) {
      logLine("[Tovarek] 重复任务, 已跳过: " + outsideText(jobId));
      if (seen.kind == JobIdBook::Seen::Kind::Printed) {
        JobEnd end;
        end.jobId = jobId;
        end.ok = true;
        end.printer = seen.printed.printer;
        end.bytes = seen.printed.bytes;
        end.duplicate = true;
        tell(*state, end);
      }
      co_return;
    }
  }
  try {
    const std::size_t bytes = message.size();
    while (!state->book.hasRoomFor(bytes)) {
      co_await state->room.async_wait(net::kAwait);
    }
    LaneKey key = target->queue ? LaneKey{std::string(target->name), 0, true}
                                : LaneKey{std::string(job.PrinterIP.view()), job.PrinterPort};
    const LaneBook::JobId id = state->book.add(std::move(key), bytes);
    state->jobs.emplace(id, Queued{std::move(message), std::move(job)});
  } catch (...) {
    // The job never got to its lane: its id must not hold up the next job that carries it.
    if (!jobId.empty()) state->ids.end(jobId, false, {});
    throw;
  }
  startWhatMay(state);
}

}  // namespace

Dispatcher::Dispatcher(boost::asio::any_io_executor executor, LaneBounds bounds,
                       DeliverFunction deliver, QueueDeliverFunction deliverToQueue)
    : state_(std::make_shared<State>(
          executor, bounds, deliver ? std::move(deliver) : DeliverFunction(job::deliver),
          deliverToQueue ? std::move(deliverToQueue) : QueueDeliverFunction(job::deliverToQueue))) {
}

void Dispatcher::listen(JobEndListener listener) {
  state_->listeners.push_back(std::move(listener));
}

boost::asio::awaitable<void> Dispatcher::accept(platform::ReservedBuffer message) const {
  return acceptIn(state_, std::move(message));
}

const LaneBook& Dispatcher::book() const { return state_->book; }
const JobIdBook& Dispatcher::ids() const { return state_->ids; }

}  // namespace tovarek::job
