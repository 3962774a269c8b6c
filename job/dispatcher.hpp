#pragma once
// The back-end's jobs on their way to the printers, in lanes (job/lanes.hpp): a printer that does
// not read holds up only its own jobs. The reader hands each message over whole and owned; it is
// read as a PrintJob at once (a message that does not read is logged then, in order of arrival)
// and waits in its printer's lane, its bytes never copied. Deliveries run as tasks of their own
// on the dispatcher's executor, so jobs already received are delivered whatever becomes of the
// connection that brought them.
//
// A job with a job_id is delivered once: one whose id printed lately, or belongs to a job waiting
// or under way, is skipped and told that job's outcome (job/job_ids.hpp). Each job's end goes to
// the listeners, in the order the deliveries end.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>

#include "job/hand_off.hpp"
#include "job/job_end.hpp"
#include "job/job_ids.hpp"
#include "job/lanes.hpp"
#include "platform/reserved_buffer.hpp"

namespace tovarek::job {

// One delivery, decoding `data` in place: deliver() in the agent; tests put their own in its place.
using DeliverFunction = std::function<boost::asio::awaitable<PrintOutcome>(
    std::string_view address, std::int64_t port, std::span<char> data)>;

// One delivery to a system queue, decoding `data` in place: deliverToQueue() in the agent.
using QueueDeliverFunction = std::function<boost::asio::awaitable<PrintOutcome>(
    std::string_view queue, std::string_view document, std::span<char> data)>;

// A handle: copies share one set of lanes, which lives as long as a copy or a delivery does.
class Dispatcher {
 public:
  // An empty `deliver` is deliver(), an empty `deliverToQueue` deliverToQueue().
  explicit Dispatcher(boost::asio::any_io_executor executor, LaneBounds bounds = {},
                      DeliverFunction deliver = {}, QueueDeliverFunction deliverToQueue = {});

  // From now on every back-end job's end is told to `listener` too, after those added before.
  // A listener must not wait; what it throws is logged and goes no further.
  void listen(JobEndListener listener);

  // Reads one back-end message as a PrintJob and puts it in its printer's lane; a message that
  // does not read is logged and dropped, and so is a job_id longer than kJobIdLimit. While the
  // waiting jobs are at their bound, returns only once there is room, so the reader reads
  // nothing more meanwhile. A duplicate takes no room and never waits.
  boost::asio::awaitable<void> accept(platform::ReservedBuffer message) const;

  // What the lanes hold now, for tests.
  const LaneBook& book() const;
  const JobIdBook& ids() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tovarek::job
