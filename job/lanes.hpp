#pragma once
// The bookkeeping of lanes, without I/O: one lane per printer (its address text and port as the
// job gives them), each delivering one job at a time in order of arrival; lanes deliver side by
// side up to a bound, and an idle lane whose first job came earliest goes first. Jobs that wait
// are bounded in number and bytes, so a stuck printer costs its own jobs' time and a bounded
// amount of memory, never the other printers' jobs.
//
//   if (book.hasRoomFor(n)) id = book.add(key, n);   // the reader, else it waits
//   while (auto id = book.start()) deliver(*id);     // after every add and finish
//   book.finish(id);                                  // a delivery ended

#include <compare>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>

namespace tovarek::job {

struct LaneBounds {
  // Deliveries under way at once, one per lane at most.
  std::size_t deliveries = 16;
  // Received jobs that wait for their turn: message bytes and jobs, whichever is reached first.
  std::size_t waitingBytes = std::size_t(64) << 20;
  std::size_t waitingJobs = 1000;
};

// A printer as the job names it: the same printer under two spellings is two lanes. A system
// queue is a lane of its own, by its name.
struct LaneKey {
  std::string address;  // or the queue's name
  std::int64_t port = 0;
  bool queue = false;
  auto operator<=>(const LaneKey&) const = default;
};

class LaneBook {
 public:
  // Numbers jobs in order of arrival, from 1.
  using JobId = std::uint64_t;

  explicit LaneBook(LaneBounds bounds) : bounds_(bounds) {}

  // Whether a received job of `bytes` may join the waiting ones now. A job may always join when
  // none waits, however large it is: it is in memory already, and it could never join otherwise.
  bool hasRoomFor(std::size_t bytes) const;

  // Takes a received job into its printer's lane, to wait for its turn.
  JobId add(LaneKey key, std::size_t bytes);

  // The job that may start now, counted from here on as under way: the first job of the idle
  // lane whose first job came earliest. None while every delivery is taken or no idle lane has
  // a job waiting.
  std::optional<JobId> start();

  // The delivery of `id`, a job start() gave, has ended; its lane may go on.
  void finish(JobId id);

  std::size_t waitingJobs() const { return waitingJobs_; }
  std::size_t waitingBytes() const { return waitingBytes_; }
  std::size_t deliveries() const { return running_.size(); }
  // Lanes with a job waiting or under way; a lane with neither is forgotten.
  std::size_t lanes() const { return lanes_.size(); }
  // Calls f(key, jobs) for each lane with jobs waiting, for those who show them.
  template <class F>
  void forEachWaiting(F&& f) const {
    for (const auto& [key, lane] : lanes_) {
      if (!lane.waiting.empty()) f(key, lane.waiting.size());
    }
  }

 private:
  struct Waiting {
    JobId id;
    std::size_t bytes;
  };
  struct Lane {
    std::deque<Waiting> waiting;
    bool busy = false;
  };
  using Lanes = std::map<LaneKey, Lane>;

  LaneBounds bounds_;
  Lanes lanes_;
  // Idle lanes with a job waiting, by the number of their first job.
  std::map<JobId, Lanes::iterator> ready_;
  // Jobs under way and their lanes.
  std::map<JobId, Lanes::iterator> running_;
  JobId last_ = 0;
  std::size_t waitingJobs_ = 0;
  std::size_t waitingBytes_ = 0;
};

}  // namespace tovarek::job
