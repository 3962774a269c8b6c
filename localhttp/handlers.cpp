#include "localhttp/handlers.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <string>

#include "base/ascii.hpp"
#include "base/control_escape.hpp"
#include "base/http_tokens.hpp"
#include "base/json.hpp"
#include "job/records.hpp"
#include "job/target.hpp"
#include "localhttp/printers_json.hpp"
#include "localhttp/request_memory.hpp"
#include "localhttp/target.hpp"
#include "platform/reserved_buffer.hpp"

namespace tovarek::localhttp {
namespace {

namespace asio = boost::asio;

// "scheme://host[:port]" with a loopback host. Anything else, "null" included, is a page we
// cannot vouch for.
bool loopbackOrigin(std::string_view origin) {
  origin = trimHttpBlanks(origin);
  const auto sep = origin.find("://");
  if (sep == 0 || sep == std::string_view::npos) return false;
  const std::string_view authority = origin.substr(sep + 3);
  if (authority.find_first_of("/?#@ ") != std::string_view::npos) return false;
  return isLoopbackAuthority(authority);
}

// Address space set aside at most from Content-Length alone, before a byte of the body came.
constexpr std::uint64_t kBodyReserveLimit = std::uint64_t(1) << 30;

bool append(platform::ReservedBuffer& body, RequestMemory& memory, std::string_view bytes) {
  if (!body.prepare(bytes.size()) || !memory.hold(body.committedMemory())) return false;
  std::memcpy(body.spare().data(), bytes.data(), bytes.size());
  body.commit(bytes.size());
  return true;
}

// The first JSON value of the body, read only as far as it reaches.
asio::awaitable<Status> readPrintRequest(Request& request, platform::ReservedBuffer& body,
                                         RequestMemory& memory, job::LocalPrintRequest& job) {
  // A job arrives whole: room for its announced size up front keeps a large one from moving as
  // it grows. The room is address space only; memory is committed as the bytes come, so a
  // client that announces gigabytes and sends nothing costs nothing. A size the system cannot
  // give is not reserved; the body grows instead.
  std::uint64_t length = 0;
  if (const auto field = request.field("Content-Length");
      field &&
      std::from_chars(field->data(), field->data() + field->size(), length).ec == std::errc{}) {
    // A body cannot outgrow the bound on local requests' memory: no room beyond it.
    body.reserve(
        std::size_t(std::min({length, kBodyReserveLimit, std::uint64_t(RequestMemory::limit())})));
  }
  json::FirstValueScanner scanner;
  for (;;) {
    const auto piece = co_await request.readBody();
    if (!piece) co_return piece.failure();
    if (piece.value().empty()) {
      scanner.finish();
      break;
    }
    const auto step = scanner.feed(piece.value());
    std::string_view keep = piece.value();
    if (step == json::FirstValueScanner::Step::Done) {
      keep = keep.substr(0, scanner.valueEnd() - body.size());
    }
    if (step != json::FirstValueScanner::Step::Failed && !append(body, memory, keep)) {
      co_return Failure{std::string(kRequestMemoryRefusal)};
    }
    if (step != json::FirstValueScanner::Step::NeedMore) break;
  }
  if (scanner.step() == json::FirstValueScanner::Step::Failed) co_return Failure{scanner.error()};
  co_return json::decodeDocument(std::span<char>(body.data(), scanner.valueEnd()), job,
                                 job::kLocalPrintRequestFields);
}

constexpr std::string_view kNoQueues = "print queues not available";

}  // namespace

std::optional<std::string_view> crossSiteRefusal(const RequestHead& head) {
  for (const auto& f : head.fields) {
    if (iequals(f.name, "Origin") && !loopbackOrigin(f.value)) {
      return "forbidden: cross-origin request";
    }
    if (iequals(f.name, "Host") && !isLoopbackAuthority(f.value)) {
      return "forbidden: host not allowed";
    }
  }
  if (const auto target = parseTarget(head.target, head.method == "CONNECT");
      target && !target->authority.empty() && !isLoopbackAuthority(target->authority)) {
    return "forbidden: host not allowed";
  }
  return std::nullopt;
}

asio::awaitable<void> handleLocalPrint(Reply& reply, Request& request, const PrintFunction& print,
                                       const QueueFunctions& queues) {
  if (request.method() != "POST") {
    sendError(reply, 405, "method not allowed");
    co_return;
  }
  if (const auto refusal = crossSiteRefusal(request.head())) {
    sendError(reply, 403, *refusal);
    co_return;
  }
  // Declared first, so that the body gives its memory back before its share of the bound goes.
  RequestMemory memory;
  platform::ReservedBuffer body;
  job::LocalPrintRequest job;
  if (const Status read = co_await readPrintRequest(request, body, memory, job); !read) {
    if (read.error() == kRequestMemoryRefusal) {
      // Memory to come back for later: the rest of the body is not read.
      sendError(reply, 503, kRequestMemoryRefusal);
      reply.closeConnection();
      co_return;
    }
    sendError(reply, 400, "bad request: " + outsideText(read.error()));
    co_return;
  }
  Result<job::PrintTarget> target = job::targetOf(job);
  if (!target) {
    sendError(reply, 400, "bad request: " + target.error());
    co_return;
  }
  job::PrintOutcome outcome;
  if (target->queue) {
    if (job.DataB64.empty()) {
      sendError(reply, 400, "printer, data_b64 required");
      co_return;
    }
    if (!queues.print) {
      sendError(reply, 501, kNoQueues);
      co_return;
    }
    outcome = co_await queues.print(target->name, job.DataB64.bytes());
  } else {
    if (job.IP.empty() || job.Port == 0 || job.DataB64.empty()) {
      sendError(reply, 400, "ip, port, data_b64 required");
      co_return;
    }
    outcome = co_await print(job.IP.view(), job.Port, job.DataB64.bytes());
  }
  switch (outcome.kind) {
    case job::PrintOutcome::Kind::Printed:
      reply.setHeader("Content-Type", "application/json");
      reply.write("{\"status\":\"ok\"}\n");
      break;
    case job::PrintOutcome::Kind::BadData:
      sendError(reply, 400, "bad data_b64: " + outsideText(outcome.text));
      break;
    case job::PrintOutcome::Kind::ConnectFailed:
    case job::PrintOutcome::Kind::WriteFailed:
      sendError(reply, 502, "print failed: " + outsideText(outcome.text));
      break;
  }
}

asio::awaitable<void> handlePrinters(Reply& reply, Request& request,
                                     const QueueListFunction& list) {
  if (request.method() != "GET" && request.method() != "HEAD") {
    sendError(reply, 405, "method not allowed");
    co_return;
  }
  if (const auto refusal = crossSiteRefusal(request.head())) {
    sendError(reply, 403, *refusal);
    co_return;
  }
  if (!list) {
    sendError(reply, 501, kNoQueues);
    co_return;
  }
  const auto queues = co_await list();
  if (!queues) {
    sendError(reply, 502, "listing printers failed: " + outsideText(queues.error()));
    co_return;
  }
  reply.setHeader("Content-Type", "application/json");
  reply.write(printersJson(queues.value()));
}

asio::awaitable<void> handleHealth(Reply& reply, Request&) {
  reply.write("ok");
  co_return;
}

}  // namespace tovarek::localhttp
