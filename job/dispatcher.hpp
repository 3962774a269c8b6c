#pragma once
// The back-end's jobs on their way to the printers, in lanes (job/lanes.hpp): a printer that does
// not read holds up only its own jobs. The reader hands each message over whole and owned; it is
// read as a PrintJob at once (a message that does not read is logged then, in order of arrival)
// and waits in its printer's lane, its bytes never copied. Deliveries run as tasks of their own
// on the dispatcher's executor, so jobs already received are delivered whatever becomes of the
// connection that brought them.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>

#include "job/lanes.hpp"
#include "platform/reserved_buffer.hpp"

namespace tovarek::job {

// One delivery, decoding `data` in place: deliver() in the agent; tests put their own in its place.
using DeliverFunction = std::function<boost::asio::awaitable<void>(
    std::string_view address, std::int64_t port, std::span<char> data)>;

// One delivery to a system queue, decoding `data` in place: deliverToQueue() in the agent.
using QueueDeliverFunction = std::function<boost::asio::awaitable<void>(
    std::string_view queue, std::string_view document, std::span<char> data)>;

// A handle: copies share one set of lanes, which lives as long as a copy or a delivery does.
class Dispatcher {
 public:
  // An empty `deliver` is deliver(), an empty `deliverToQueue` deliverToQueue().
  explicit Dispatcher(boost::asio::any_io_executor executor, LaneBounds bounds = {},
                      DeliverFunction deliver = {}, QueueDeliverFunction deliverToQueue = {});

  // Reads one back-end message as a PrintJob and puts it in its printer's lane; a message that
  // does not read is logged and dropped. While the waiting jobs are at their bound, returns only
  // once there is room, so the reader reads nothing more meanwhile.
  boost::asio::awaitable<void> accept(platform::ReservedBuffer message) const;

  // What the lanes hold now, for tests.
  const LaneBook& book() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tovarek::job
