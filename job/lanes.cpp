/*
 * Picks which waiting job may start, with at most one running per lane and a bounded number
 * overall. A lane is in ready_ only while it is idle with work waiting, under its front job's id;
 * start takes it out, and finish puts it back or erases the empty lane.
 */
#include "job/lanes.hpp"

#include <utility>

namespace tovarek::job {

bool LaneBook::hasRoomFor(std::size_t bytes) const {
  // With nothing waiting, a job of whatever size is let in, or one above the byte bound would wait
  // forever. Otherwise size is checked before subtracting, so the difference cannot wrap.
  if (waitingJobs_ == 0) return true;
  return waitingJobs_ < bounds_.waitingJobs && bytes <= bounds_.waitingBytes &&
         waitingBytes_ <= bounds_.waitingBytes - bytes;
}

LaneBook::JobId LaneBook::add(LaneKey key, std::size_t bytes) {
  const JobId id = ++last_;
  auto lane = lanes_.try_emplace(std::move(key)).first;
  if (!lane->second.busy && lane->second.waiting.empty()) ready_.emplace(id, lane);
  lane->second.waiting.push_back({id, bytes});
  ++waitingJobs_;
  waitingBytes_ += bytes;
  return id;
}

std::optional<LaneBook::JobId> LaneBook::start() {
  if (ready_.empty() || running_.size() >= bounds_.deliveries) return std::nullopt;
  auto first = ready_.begin();
  const JobId id = first->first;
  auto lane = first->second;
  ready_.erase(first);
  const Waiting job = lane->second.waiting.front();
  lane->second.waiting.pop_front();
  lane->second.busy = true;
  --waitingJobs_;
  waitingBytes_ -= job.bytes;
  running_.emplace(id, lane);
  return id;
}

void LaneBook::finish(JobId id) {
  auto found = running_.find(id);
  if (found == running_.end()) return;
  auto lane = found->second;
  running_.erase(found);
  lane->second.busy = false;
  if (lane->second.waiting.empty()) {
    lanes_.erase(lane);
  } else {
    ready_.emplace(lane->second.waiting.front().id, lane);
  }
}

}  // namespace tovarek::job
