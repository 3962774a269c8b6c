#pragma once
// A parsed request head and the checks the server makes on it before any route sees it. The
// faults here are answered by the server itself with a fixed reply and the connection closed.

#include <optional>
#include <string_view>
#include <vector>

namespace tovarek::localhttp {

struct Field {
  std::string_view name;
  std::string_view value;
};

struct RequestHead {
  std::string_view method;
  std::string_view target;
  int major = 1;  // the version as sent, also where it is not 1.0 or 1.1
  int minor = 1;
  std::vector<Field> fields;

  // HTTP/1.1 rules (persistent connections, chunked replies) apply to 1.1 and every later
  // version; 1.0 keeps its own.
  bool atLeast11() const { return major > 1 || (major == 1 && minor >= 1); }
  // The HTTP/2 connection preface, which we take as a request for "*" and refuse.
  bool isHttp2Preface() const;

  // First value of the field `name` (any letter case), if present.
  std::optional<std::string_view> field(std::string_view name) const;
  // Whether any field `name` lists `token` (comma-separated, any letter case).
  bool hasToken(std::string_view name, std::string_view token) const;
};

enum class HeadFault {
  TooLarge,
  Malformed,
  MissingHost,
  MalformedHost,
  InvalidName,
  InvalidValue,
  UnsupportedVersion,
  UnsupportedTransferCoding,
  // Not a fault of the head: reading it would pass the bound on the memory that unfinished
  // local requests hold together.
  OverMemoryBound,
};

// The first fault of a completely parsed head, in the order the server checks them.
std::optional<HeadFault> checkHead(const RequestHead& head);

// The whole reply the server sends for a fault, status line to body, ended by the close.
std::string_view faultReply(HeadFault fault);

// How the head asks to go on with its body.
enum class Expectation { None, Continue, Unsupported };
Expectation expectation(const RequestHead& head);

}  // namespace tovarek::localhttp
