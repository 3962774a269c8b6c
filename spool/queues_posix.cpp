// CUPS through libcups. Each call opens its own connection to the scheduler: libcups keeps its
// default connection and its last error per thread, and the worker threads are shared by every
// queue.
#include <cups/cups.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "spool/queues.hpp"

namespace tovarek::spool {
namespace {

// The deleter keeps an open connection tied to its owner, so each early return in the functions
// below closes it. A unique_ptr does not call its deleter on null, so a failed connect needs no
// extra check.
struct HttpClose {
  void operator()(http_t* http) const { httpClose(http); }
};
using Http = std::unique_ptr<http_t, HttpClose>;

// Frees an IPP message still held by its Ipp. Requests leave their Ipp through release() when
// sent, because cupsDoRequest frees the request itself; passing get() there would free it twice.
// Responses stay owned here.
struct IppDelete {
  void operator()(ipp_t* ipp) const { ippDelete(ipp); }
};
using Ipp = std::unique_ptr<ipp_t, IppDelete>;

// The scheduler as the system names it (a local socket, a host, or CUPS_SERVER).
Result<Http> connectScheduler() {
  const char* server = cupsServer();
  // The 1 asks for a blocking connection and the 30000 limits the connection attempt to 30
  // seconds, so a scheduler that does not answer cannot hold the worker thread in this call for
  // longer.
  Http http(
      httpConnect2(server, ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1, 30000, nullptr));
  if (!http) {
    return Failure{std::string("cannot reach the print scheduler at ") + server + ": " +
                   std::strerror(errno)};
  }
  return Result<Http>(std::move(http));
}

// "<operation>: <the scheduler's words>" for the request that just failed.
std::string lastError(ipp_op_t op) {
  return std::string(ippOpString(op)) + ": " + cupsLastErrorString();
}

// IPP success codes run up to OK_EVENTS_COMPLETE, so a reply with a warning such as ignored
// attributes still counts as success. Like lastError, this reads per-thread state and belongs
// directly after the request it judges.
bool failed(const Ipp& response) {
  return !response || cupsLastError() > IPP_STATUS_OK_EVENTS_COMPLETE;
}

// These are the names describe() looks for. An attribute added to one place needs adding to the
// other, or it is either fetched for nothing or not sent by the scheduler.
const char* const kStateAttributes[] = {"printer-name", "printer-state", "printer-state-message",
                                        "printer-state-reasons", "printer-is-accepting-jobs"};

void requestStateAttributes(ipp_t* request) {
  ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                int(std::size(kStateAttributes)), nullptr, kStateAttributes);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
               cupsUser());
}

// One queue's attributes as a QueueInfo (its default mark left to the caller), plus whether it
// accepts jobs.
struct Described {
  QueueInfo info;
  // Stays true when the reply lacks the attribute, so a queue is refused only when it says
  // outright that it takes no jobs.
  bool accepting = true;
};

// Reads the attributes of one printer from `attr` up to the next group separator; returns the
// attribute after them.
ipp_attribute_t* describe(ipp_t* response, ipp_attribute_t* attr, Described& out) {
  int state = IPP_PSTATE_IDLE;
  std::string message, reasons;
  bool offline = false;
  // Iteration state lives inside the response, so this loop and the caller's share one cursor.
  // Stopping at the first attribute outside the printer group keeps two neighbouring printers from
  // merging into one QueueInfo.
  for (; attr && ippGetGroupTag(attr) == IPP_TAG_PRINTER; attr = ippNextAttribute(response)) {
    const char* name = ippGetName(attr);
    if (!name) continue;
    if (!std::strcmp(name, "printer-name")) {
      if (const char* v = ippGetString(attr, 0, nullptr)) out.info.name = v;
    } else if (!std::strcmp(name, "printer-state")) {
      state = ippGetInteger(attr, 0);
    } else if (!std::strcmp(name, "printer-state-message")) {
      if (const char* v = ippGetString(attr, 0, nullptr)) message = v;
    } else if (!std::strcmp(name, "printer-is-accepting-jobs")) {
      out.accepting = ippGetBoolean(attr, 0) != 0;
    } else if (!std::strcmp(name, "printer-state-reasons")) {
      for (int i = 0; i < ippGetCount(attr); ++i) {
        const char* v = ippGetString(attr, i, nullptr);
        if (!v || !std::strcmp(v, "none")) continue;
        // Compares the first seven characters only, so "offline-report" counts as well as plain
        // "offline". The keyword still goes into the reasons below.
        if (!std::strncmp(v, "offline", 7)) offline = true;
        // The scheduler's own bookkeeping, not the printer's.
        if (!std::strcmp(v, "paused")) continue;
        if (!reasons.empty()) reasons += ", ";
        reasons += v;
      }
    }
  }
  // The order decides when several conditions hold: a stopped queue that is also offline is
  // reported as stopped, which is the state spoolRawBlocking refuses. An offline queue that is
  // processing shows as offline.
  if (state == IPP_PSTATE_STOPPED) {
    out.info.state = QueueState::stopped;
  } else if (offline) {
    out.info.state = QueueState::offline;
  } else if (state == IPP_PSTATE_PROCESSING) {
    out.info.state = QueueState::printing;
  } else {
    out.info.state = QueueState::idle;
  }
  // The free-text message wins over the keywords. With no message and only "paused" as a keyword,
  // the reason stays empty.
  out.info.reason = !message.empty() ? message : reasons;
  return attr;
}

// Returns an empty name when there is no default or the request fails, so the listing goes on with
// no queue marked. It sends a request of its own and thereby replaces the thread's last error.
std::string defaultQueue(http_t* http) {
  Ipp request(ippNewRequest(IPP_OP_CUPS_GET_DEFAULT));
  const char* wanted = "printer-name";
  ippAddStrings(request.get(), IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 1,
                nullptr, &wanted);
  Ipp response(cupsDoRequest(http, request.release(), "/"));
  if (failed(response)) return {};
  ipp_attribute_t* attr = ippFindAttribute(response.get(), "printer-name", IPP_TAG_NAME);
  const char* name = attr ? ippGetString(attr, 0, nullptr) : nullptr;
  return name ? name : "";
}

// withReason("stopped", "Out of paper") gives "stopped: Out of paper"; with an empty reason it
// gives just "stopped", without a dangling colon.
std::string withReason(std::string what, const std::string& reason) {
  if (!reason.empty()) what += ": " + reason;
  return what;
}

}  // namespace

Result<std::vector<QueueInfo>> listQueuesBlocking() {
  auto http = connectScheduler();
  if (!http) return http.failure();
  Ipp request(ippNewRequest(IPP_OP_CUPS_GET_PRINTERS));
  requestStateAttributes(request.get());
  Ipp response(cupsDoRequest(http->get(), request.release(), "/"));
  std::vector<QueueInfo> queues;
  if (!response || cupsLastError() == IPP_STATUS_ERROR_NOT_FOUND) {
    // No queue at all is answered "not found".
    if (cupsLastError() == IPP_STATUS_ERROR_NOT_FOUND) return queues;
    return Failure{lastError(IPP_OP_CUPS_GET_PRINTERS)};
  }
  if (failed(response)) return Failure{lastError(IPP_OP_CUPS_GET_PRINTERS)};
  // Asked for only after the listing's own status has been checked, since this request overwrites
  // what failed() and lastError() read.
  const std::string fallback = defaultQueue(http->get());
  ipp_attribute_t* attr = ippFirstAttribute(response.get());
  while (attr) {
    if (ippGetGroupTag(attr) != IPP_TAG_PRINTER) {
      attr = ippNextAttribute(response.get());
      continue;
    }
    Described one;
    // describe() has already moved past this printer's attributes, so this path must not advance
    // again. That also lets the unnamed entry below be skipped with a plain continue.
    attr = describe(response.get(), attr, one);
    if (one.info.name.empty()) continue;
    one.info.isDefault = one.info.name == fallback;
    queues.push_back(std::move(one.info));
  }
  return queues;
}

SpoolOutcome spoolRawBlocking(const std::string& name, const std::string& document,
                              std::span<const char> bytes) {
  using Kind = SpoolOutcome::Kind;
  const auto fail = [&](Kind kind, std::string cause) {
    return SpoolOutcome{kind, queueFailure(name, cause)};
  };
  auto connected = connectScheduler();
  if (!connected) return fail(Kind::OpenFailed, connected.error());
  http_t* const http = connected->get();

  // A stopped queue would take the job and hold it; the job is to fail now instead.
  char uri[HTTP_MAX_URI];
  // Assembling the URI encodes characters a path cannot hold, so "a b" becomes "a%20b", and
  // reports a name too long for the buffer. The host is only part of the printer's address: the
  // request travels over the connection already open.
  if (httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost", ippPort(),
                       "/printers/%s", name.c_str()) != HTTP_URI_STATUS_OK) {
    return fail(Kind::OpenFailed, "not a queue name CUPS can address");
  }
  Ipp request(ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES));
  // Added before the other attributes because IPP expects the target right after the charset and
  // language that ippNewRequest puts first.
  ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri);
  requestStateAttributes(request.get());
  Ipp response(cupsDoRequest(http, request.release(), "/"));
  if (failed(response)) return fail(Kind::OpenFailed, lastError(IPP_OP_GET_PRINTER_ATTRIBUTES));
  Described queue;
  // The first group is the operation's; the printer's follows.
  for (ipp_attribute_t* a = ippFirstAttribute(response.get()); a;
       a = ippNextAttribute(response.get())) {
    if (ippGetGroupTag(a) == IPP_TAG_PRINTER) {
      describe(response.get(), a, queue);
      break;
    }
  }
  if (queue.info.state == QueueState::stopped) {
    return fail(Kind::OpenFailed, withReason("stopped", queue.info.reason));
  }
  if (!queue.accepting) {
    return fail(Kind::OpenFailed, withReason("not accepting jobs", queue.info.reason));
  }

  // Up to here a failure leaves nothing behind in the scheduler. Once a job number exists, each
  // failure has to go through abandon, or an unfinished job would stay in the queue.
  const int job = cupsCreateJob(http, name.c_str(), document.c_str(), 0, nullptr);
  if (job == 0) return fail(Kind::OpenFailed, lastError(IPP_OP_CREATE_JOB));
  // The raw format: no filter of the queue touches the bytes.
  const auto abandon = [&](std::string cause) {
    cupsCancelJob2(http, name.c_str(), job, 0);
    return fail(Kind::WriteFailed, std::move(cause));
  };
  // The final 1 marks this as the job's last document, so the scheduler need not wait for more.
  // CONTINUE means it is ready for the data.
  if (cupsStartDocument(http, name.c_str(), job, document.c_str(), CUPS_FORMAT_RAW, 1) !=
      HTTP_STATUS_CONTINUE) {
    return abandon(lastError(IPP_OP_SEND_DOCUMENT));
  }
  constexpr std::size_t kPiece = 64 * 1024;
  // For 150,000 bytes the pieces are 65,536, 65,536 and 18,928. An empty span skips the loop, and
  // the job is still finished with an empty document.
  for (std::size_t at = 0; at < bytes.size(); at += kPiece) {
    const std::size_t n = std::min(kPiece, bytes.size() - at);
    if (cupsWriteRequestData(http, bytes.data() + at, n) != HTTP_STATUS_CONTINUE) {
      cupsFinishDocument(http, name.c_str());
      return abandon(lastError(IPP_OP_SEND_DOCUMENT));
    }
  }
  // The scheduler's verdict on the whole document comes only now; successful writes alone do not
  // mean it was accepted.
  if (cupsFinishDocument(http, name.c_str()) > IPP_STATUS_OK_EVENTS_COMPLETE) {
    return abandon(lastError(IPP_OP_SEND_DOCUMENT));
  }
  return {};
}

}  // namespace tovarek::spool
