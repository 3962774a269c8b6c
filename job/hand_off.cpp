/*
 * Carries a job's Base64 data to a printer address or to a system print queue and reports how it
 * went. A whole back-end message is first decoded into a PrintJob and resolved to a target, which
 * picks one of the two ways. Data is decoded over its own text, so the caller's buffer is changed
 * and has to stay alive until the awaited call ends.
 */
#include "job/hand_off.hpp"

#include <string>

#include "base/base64.hpp"
#include "base/control_escape.hpp"
#include "base/log.hpp"
#include "job/records.hpp"
#include "job/target.hpp"
#include "spool/spool.hpp"

namespace tovarek::job {

boost::asio::awaitable<PrintOutcome> deliver(std::string_view address, std::int64_t port,
                                             std::span<char> data) {
  co_return co_await delivery::rawPrint(address, port, data);
}

namespace {

// Texts up to this size decode where they are; larger ones on a worker, so that the event loop
// goes on meanwhile.
constexpr std::size_t kInlineDecodeLimit = std::size_t{1} << 20;

boost::asio::awaitable<Base64Decoded> decode(std::span<char> text) {
  if (text.size() <= kInlineDecodeLimit) co_return decodeBase64InPlace(text);
  Base64Decoded decoded;
  // The lambda works on `text` and `decoded` by reference, so this coroutine's frame must outlast
  // the blocking run.
  const Status ran = co_await spool::runBlocking([&] { decoded = decodeBase64InPlace(text); });
  // Falls back to decoding on the event loop. This relies on a failed status meaning that the
  // lambda never ran, since a second pass would read bytes already decoded.
  if (!ran) decoded = decodeBase64InPlace(text);
  co_return decoded;
}

}  // namespace

boost::asio::awaitable<PrintOutcome> deliverToQueue(std::string_view queue,
                                                    std::string_view document,
                                                    std::span<char> data) {
  using Kind = PrintOutcome::Kind;
  const Base64Decoded decoded = co_await decode(data);
  if (!decoded.ok()) {
    auto error = outsideText(decoded.errorText());
    logLine("[Tovarek] Base64 解码失败: " + error);
    co_return PrintOutcome{Kind::BadData, std::move(error)};
  }
  // The decoded bytes lie at the front of `data`: "SGVsbG8=" is 8 characters, and the payload is
  // its first 5 bytes.
  const std::span<const char> payload = data.first(decoded.size);
  const std::string shown = outsideText(queue);
  logLine("[Tovarek] 打印到 " + shown + " (len=" + std::to_string(payload.size()) + ")");
  spool::SpoolOutcome spooled =
      co_await spool::spoolRaw(std::string(queue), std::string(document), payload);
  switch (spooled.kind) {
    case spool::SpoolOutcome::Kind::Spooled:
      break;
    case spool::SpoolOutcome::Kind::OpenFailed: {
      auto error = outsideText(spooled.text);
      logLine("[Tovarek] 连接打印机失败 " + shown + ": " + error);
      co_return PrintOutcome{Kind::ConnectFailed, std::move(error), payload.size()};
    }
    case spool::SpoolOutcome::Kind::WriteFailed: {
      auto error = outsideText(spooled.text);
      logLine("[Tovarek] 发送数据失败: " + error);
      // The count is the whole decoded length, not how much was written before the failure.
      co_return PrintOutcome{Kind::WriteFailed, std::move(error), payload.size()};
    }
  }
  logLine("[Tovarek] 打印成功: " + shown);
  co_return PrintOutcome{Kind::Printed, {}, payload.size()};
}

boost::asio::awaitable<void> deliverBackendMessage(std::span<char> message) {
  PrintJob job;
  Status read = json::decodeDocument(message, job, kPrintJobFields);
  if (!read) {
    logLine("[Tovarek] 消息解析失败: " + read.error());
    co_return;
  }
  Result<PrintTarget> target = targetOf(job);
  if (!target) {
    logLine("[Tovarek] 消息解析失败: " + target.error());
    co_return;
  }
  if (target->queue) {
    co_await deliverToQueue(target->name, documentName(job), job.DataBase64.bytes());
    co_return;
  }
  // Nothing is checked here: empty texts and port 0 reach the delivery as they are, and the
  // outcome stays in the log.
  co_await deliver(job.PrinterIP.view(), job.PrinterPort, job.DataBase64.bytes());
}

}  // namespace tovarek::job
