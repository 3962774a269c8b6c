#include "base/net_error.hpp"

namespace tovarek {

std::string NetError::text() const {
  std::string s = op;
  s += ' ';
  s += net;
  if (!addr.empty()) {
    s += ' ';
    if (!source.empty()) {
      s += source;
      s += "->";
    }
    s += addr;
  }
  s += ": ";
  s += cause;
  return s;
}

std::string_view sysCallName(SysCall call) {
  switch (call) {
    case SysCall::socket:
      return "socket";
    case SysCall::bind:
      return "bind";
    case SysCall::listen:
      return "listen";
    case SysCall::accept:
      return "accept";
    case SysCall::connect:
      return "connectex";
    case SysCall::send:
      return "wsasend";
    case SysCall::receive:
      return "wsarecv";
  }
  return "?";
}

std::string sysCause(SysCall call, const std::error_code& ec) {
  std::string s(sysCallName(call));
  s += ": ";
  s += ec.message();
  return s;
}

std::string joinHostPort(std::string_view host, std::string_view port) {
  std::string s;
  s.reserve(host.size() + port.size() + 3);
  if (host.find(':') != std::string_view::npos) {
    s += '[';
    s += host;
    s += ']';
  } else {
    s += host;
  }
  s += ':';
  s += port;
  return s;
}

std::string joinHostPort(std::string_view host, std::int64_t port) {
  return joinHostPort(host, std::to_string(port));
}

}  // namespace tovarek
