#pragma once
// What the agent knows of the back-end's job ids, so that a job sent again (after a dropped
// connection, say) is not printed twice: the ids of the jobs that printed lately, and those of
// jobs waiting or under way. The bookkeeping only, without I/O:
//
//   switch (ids.arrive(id).kind)   // a job with a non-empty id came in
//     New: deliver it, then ids.end(id, outcome) gives the count of jobs that waited on it
//     Printed: report that job's outcome again; UnderWay: wait for end() of the first
//
// A job whose earlier attempt failed is a retry: its id is new again once that attempt ended.

#include <cstddef>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tovarek::job {

class JobIdBook {
 public:
  // How many printed jobs are remembered. Each costs its id (at most 256 bytes) and its printer
  // text, so the memory stays bounded however long the agent runs.
  static constexpr std::size_t kPrintedLimit = 10000;

  struct Printed {
    std::string printer;  // as logged
    std::size_t bytes = 0;
  };

  struct Seen {
    enum class Kind { New, Printed, UnderWay };
    Kind kind = Kind::New;
    Printed printed;  // for Printed: that job's outcome
  };

  explicit JobIdBook(std::size_t printedLimit = kPrintedLimit) : printedLimit_(printedLimit) {}

  // A job with `id` came in. New: it is under way from now on, until end(); UnderWay: it is
  // counted to wait on the first.
  Seen arrive(std::string_view id);

  // The job under way with `id` has ended; a printed one is remembered from now on. Returns how
  // many jobs with the same id came in meanwhile.
  std::size_t end(std::string_view id, bool printed, Printed outcome);

  std::size_t printedCount() const { return printed_.size(); }
  std::size_t underWayCount() const { return underWay_.size(); }

 private:
  struct Entry {
    std::string id;
    Printed outcome;
  };

  std::size_t printedLimit_;
  // Oldest first. A deque keeps its elements in place as it grows at one end and shrinks at the
  // other, so the index may point into them.
  std::deque<Entry> printed_;
  std::unordered_map<std::string_view, const Entry*> printedIndex_;
  // Jobs under way, with the count of those that wait on each.
  std::unordered_map<std::string, std::size_t> underWay_;
};

}  // namespace tovarek::job
