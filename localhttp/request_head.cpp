#include "localhttp/request_head.hpp"

#include "base/ascii.hpp"
#include "base/http_tokens.hpp"
#include "localhttp/target.hpp"

namespace tovarek::localhttp {
namespace {

// Only "chunked", alone, is a transfer coding we can read.
bool chunkedOnly(const RequestHead& head) {
  bool present = false, chunked = true;
  int codings = 0;
  for (const auto& f : head.fields) {
    if (!iequals(f.name, "Transfer-Encoding")) continue;
    present = true;
    forEachListElement(f.value, [&](std::string_view t) {
      ++codings;
      chunked = chunked && iequals(t, "chunked");
      return true;
    });
  }
  // An empty value names no coding we know either.
  return !present || (codings == 1 && chunked);
}

// Status line text doubles as the body, so that a client showing either shows the cause.
#define TOVAREK_FAULT(status) \
  "HTTP/1.1 " status          \
  "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" status

}  // namespace

bool RequestHead::isHttp2Preface() const {
  return major == 2 && minor == 0 && method == "PRI" && target == "*" && fields.empty();
}

std::optional<std::string_view> RequestHead::field(std::string_view name) const {
  for (const auto& f : fields) {
    if (iequals(f.name, name)) return f.value;
  }
  return std::nullopt;
}

bool RequestHead::hasToken(std::string_view name, std::string_view token) const {
  for (const auto& f : fields) {
    if (!iequals(f.name, name)) continue;
    bool found = false;
    forEachListElement(f.value, [&](std::string_view t) {
      found = iequals(t, token);
      return !found;
    });
    if (found) return true;
  }
  return false;
}

std::optional<HeadFault> checkHead(const RequestHead& head) {
  if (!parseTarget(head.target, head.method == "CONNECT")) return HeadFault::Malformed;
  if (!chunkedOnly(head)) return HeadFault::UnsupportedTransferCoding;
  const bool preface = head.isHttp2Preface();
  if (head.major != 1 && !preface) return HeadFault::UnsupportedVersion;

  int hosts = 0;
  std::string_view host;
  for (const auto& f : head.fields) {
    if (iequals(f.name, "Host")) {
      ++hosts;
      host = f.value;
    }
  }
  if (hosts == 0 && head.atLeast11() && !preface && head.method != "CONNECT") {
    return HeadFault::MissingHost;
  }
  // Two Host fields leave the request without one authority: not a request we can answer.
  if (hosts > 1) return HeadFault::Malformed;
  if (hosts == 1 && !validHostValue(host)) return HeadFault::MalformedHost;
  return std::nullopt;
}

std::string_view faultReply(HeadFault fault) {
  switch (fault) {
    case HeadFault::TooLarge:
      return TOVAREK_FAULT("431 Request Header Fields Too Large");
    case HeadFault::Malformed:
      return TOVAREK_FAULT("400 Bad Request");
    case HeadFault::MissingHost:
      return TOVAREK_FAULT("400 Bad Request: missing required Host header");
    case HeadFault::MalformedHost:
      return TOVAREK_FAULT("400 Bad Request: malformed Host header");
    case HeadFault::InvalidName:
      return TOVAREK_FAULT("400 Bad Request: invalid header name");
    case HeadFault::InvalidValue:
      return TOVAREK_FAULT("400 Bad Request: invalid header value");
    case HeadFault::UnsupportedVersion:
      return TOVAREK_FAULT("505 HTTP Version Not Supported: unsupported protocol version");
    case HeadFault::OverMemoryBound:
      return TOVAREK_FAULT("503 Service Unavailable: local requests hold too much memory");
    case HeadFault::UnsupportedTransferCoding:
      return "HTTP/1.1 501 Not Implemented\r\nContent-Type: text/plain; "
             "charset=utf-8\r\nConnection: close\r\n\r\nUnsupported transfer encoding";
  }
  return TOVAREK_FAULT("400 Bad Request");
}

#undef TOVAREK_FAULT

Expectation expectation(const RequestHead& head) {
  bool any = false, other = false;
  for (const auto& f : head.fields) {
    if (!iequals(f.name, "Expect")) continue;
    forEachListElement(f.value, [&](std::string_view t) {
      any = true;
      other = other || !iequals(t, "100-continue");
      return true;
    });
  }
  if (!any) return Expectation::None;
  return other ? Expectation::Unsupported : Expectation::Continue;
}

}  // namespace tovarek::localhttp
