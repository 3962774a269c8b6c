#pragma once
// The system's own print queues (CUPS on Linux, the Windows spooler): what they are and what state
// the system reports for them, and one job handed to a queue as a raw document, whose bytes no
// filter or driver touches. The system's calls block: spool.hpp runs them off the event loop.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace tovarek::spool {

enum class QueueState { idle, printing, stopped, offline };

// "idle", "printing", "stopped", "offline".
std::string_view stateName(QueueState state);

struct QueueInfo {
  std::string name;
  bool isDefault = false;
  QueueState state = QueueState::idle;
  std::string reason;  // the system's words for the state; empty when it has none
};

// How handing a document to a queue ended. A queue that cannot take the job (unknown, stopped,
// refusing raw data) fails before any byte goes; once bytes have gone, a failure is a write's.
struct SpoolOutcome {
  enum class Kind { Spooled, OpenFailed, WriteFailed };
  Kind kind = Kind::Spooled;
  std::string text;  // "queue NAME: ..." with the system's own words; empty when spooled

  bool spooled() const { return kind == Kind::Spooled; }
};

// Blocking: the system's queues, the machine's shared ones included, in the system's order.
Result<std::vector<QueueInfo>> listQueuesBlocking();

// Blocking: hands `bytes` to the queue `name` as one raw document called `document`. Spooled
// means the system has taken the whole document; the printer may not have seen it yet.
SpoolOutcome spoolRawBlocking(const std::string& name, const std::string& document,
                              std::span<const char> bytes);

// "queue NAME: CAUSE", the form of every failure text here.
std::string queueFailure(std::string_view name, std::string_view cause);

}  // namespace tovarek::spool
