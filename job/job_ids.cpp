#include "job/job_ids.hpp"

#include <utility>

namespace tovarek::job {

JobIdBook::Seen JobIdBook::arrive(std::string_view id) {
  if (auto found = printedIndex_.find(id); found != printedIndex_.end()) {
    return {Seen::Kind::Printed, found->second->outcome};
  }
  if (auto found = underWay_.find(std::string(id)); found != underWay_.end()) {
    ++found->second;
    return {Seen::Kind::UnderWay, {}};
  }
  underWay_.emplace(std::string(id), 0);
  return {};
}

std::size_t JobIdBook::end(std::string_view id, bool printed, Printed outcome) {
  std::size_t waited = 0;
  if (auto found = underWay_.find(std::string(id)); found != underWay_.end()) {
    waited = found->second;
    underWay_.erase(found);
  }
  if (!printed || printedLimit_ == 0) return waited;
  while (printed_.size() >= printedLimit_) {
    const Entry& oldest = printed_.front();
    // The index may name a newer entry for the same id.
    if (auto found = printedIndex_.find(oldest.id);
        found != printedIndex_.end() && found->second == &oldest) {
      printedIndex_.erase(found);
    }
    printed_.pop_front();
  }
  const Entry& added = printed_.emplace_back(Entry{std::string(id), std::move(outcome)});
  // A key is a view of its own entry's id: an older entry for the same id gives up its key.
  printedIndex_.erase(std::string_view(added.id));
  printedIndex_.emplace(std::string_view(added.id), &added);
  return waited;
}

}  // namespace tovarek::job
