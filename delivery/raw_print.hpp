#pragma once
// Raw print delivery: decode a job's Base64 text, connect to the printer within 5 seconds, write
// every byte unchanged, shut down the sending side and wait until the printer has taken every
// byte, close. Whatever the printer sends meanwhile is read and dropped. It logs each step
// itself; the outcome is returned as well for callers that report it (the local HTTP service's
// reply, the back-end's job results).

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tovarek::delivery {

struct PrintOutcome {
  enum class Kind { Printed, BadData, ConnectFailed, WriteFailed };
  Kind kind = Kind::Printed;
  std::string text;       // the failure text as logged; empty when printed
  std::size_t bytes = 0;  // the decoded length, as len= logs it; 0 when the data did not decode

  bool printed() const { return kind == Kind::Printed; }
};

// Delivers one job. `data` is the Base64 text; it is decoded in place, so the caller's buffer is
// overwritten. Returns when the delivery has ended.
boost::asio::awaitable<PrintOutcome> rawPrint(std::string_view address, std::int64_t port,
                                              std::span<char> data);

// How long a write may go without any byte being taken before it is given up: a printer may pause
// for minutes while someone loads paper, but one that never reads again must not hold a job for
// ever.
inline constexpr std::chrono::minutes kStalledWriteLimit{5};

}  // namespace tovarek::delivery
