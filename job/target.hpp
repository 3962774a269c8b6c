#pragma once
// Which printer a job names: a network printer by address and port, or one of the system's print
// queues by its name. A job names a queue when it gives a name, an empty one included; it names an
// address when its address is not empty or its port not 0. One job names one or the other.

#include <cstdint>
#include <string_view>

#include "base/result.hpp"
#include "job/records.hpp"

namespace tovarek::job {

struct PrintTarget {
  bool queue = false;
  std::string_view name;     // the queue's, when `queue`
  std::string_view address;  // with `port`, otherwise
  std::int64_t port = 0;
};

// The target, or why the job cannot be taken: a name and an address both, an empty name, a name
// with control characters. The texts name the job's own keys.
Result<PrintTarget> targetOf(const PrintJob& job);
Result<PrintTarget> targetOf(const LocalPrintRequest& request);

// What a job's document is called in a queue, where people see it.
std::string_view documentName(const PrintJob& job);
// The name of a document whose job has none of its own.
inline constexpr std::string_view kUnnamedDocument = "Tovarek print job";

}  // namespace tovarek::job
