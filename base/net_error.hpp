#pragma once
// Network failure texts, composed the same way everywhere:
//   <op> <net>[ [<source>->]<addr>]: <cause>
// e.g. "dial tcp 10.0.0.7:100: i/o timeout", "dial tcp: address 65536: invalid port",
//      "write tcp 127.0.0.1:51000->10.0.0.7:9100: wsasend: Broken pipe".
// Each layer fills in its part; nobody concatenates these texts by hand. Secrets never go in.

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

namespace tovarek {

struct NetError {
  std::string op;      // "dial", "write", "read"
  std::string net;     // "tcp"
  std::string source;  // local address and port; only with addr
  std::string addr;    // remote address and port, when the failure concerns one remote address
  std::string cause;   // what went wrong

  std::string text() const;
};

// Cause texts shared by several layers.
inline constexpr std::string_view kTimeoutCause = "i/o timeout";

// The system calls that failure texts name. Their names are the agent's own fixed words on every
// platform, those of the Windows calls ("connectex", "wsasend", "wsarecv"), which people and
// tools look for in the log.
enum class SysCall : std::uint8_t { socket, bind, listen, accept, connect, send, receive };

std::string_view sysCallName(SysCall call);

// "connectex: <system message>", "wsasend: <system message>": the call's name, then the
// operating system's message.
std::string sysCause(SysCall call, const std::error_code& ec);

// Host and port joined as the log and the error texts show them: a host holding ':' goes in
// brackets ("[fe80::1%3]:100"), an empty host leaves nothing before the colon (":100").
std::string joinHostPort(std::string_view host, std::string_view port);
std::string joinHostPort(std::string_view host, std::int64_t port);

}  // namespace tovarek
