#pragma once
// What became of one job, told once its delivery has ended, to those who report it: the job
// results that go back to the back-end, and the status view for the people who run the agent.

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

namespace tovarek::job {

struct JobEnd {
  enum class Source { backend, local };
  Source source = Source::backend;
  std::string printer;    // the target as logged: address:port (or a queue's name)
  std::size_t bytes = 0;  // the decoded length, as len= logs it; 0 when the data did not decode
  bool ok = false;        // exactly when the job was logged as printed
  std::string error;      // the failure's text as logged; empty when ok
  std::string jobId;      // the back-end's job_id; empty when the job had none
  std::chrono::milliseconds took{0};  // from the delivery's start to its end
  // Not delivered: a job with the same jobId printed lately or was under way, and this is that
  // job's outcome.
  bool duplicate = false;
};

using JobEndListener = std::function<void(const JobEnd&)>;

}  // namespace tovarek::job
