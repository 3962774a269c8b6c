#include "job/hand_off.hpp"

#include <string>

#include "base/log.hpp"
#include "job/records.hpp"

namespace tovarek::job {

boost::asio::awaitable<PrintOutcome> deliver(std::string_view address, std::int64_t port,
                                             std::span<char> data) {
  co_return co_await delivery::rawPrint(address, port, data);
}

boost::asio::awaitable<void> deliverBackendMessage(std::span<char> message) {
  PrintJob job;
  Status read = json::decodeDocument(message, job, kPrintJobFields);
  if (!read) {
    logLine("[Tovarek] 消息解析失败: " + read.error());
    co_return;
  }
  // Nothing is checked here: empty texts and port 0 reach the delivery as they are, and the
  // outcome stays in the log.
  co_await deliver(job.PrinterIP.view(), job.PrinterPort, job.DataBase64.bytes());
}

}  // namespace tovarek::job
