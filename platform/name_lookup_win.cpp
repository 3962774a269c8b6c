#include "platform/name_lookup.hpp"

// After the Asio headers, which bring in winsock2.h in the order it needs.
#include <windows.h>
#include <ws2tcpip.h>

#include <cstring>

#include "platform/win_text.hpp"

namespace tovarek::platform {

NameLookup lookupHost(const std::string& host) {
  NameLookup out;
  // A NUL would cut the name short and make the system look up another one.
  if (host.find('\0') != std::string::npos) {
    out.failure = kNoSuchHost;
    return out;
  }
  ADDRINFOW hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  ADDRINFOW* list = nullptr;
  // Host names are UTF-8 text; the ANSI call would read them in the local code page.
  const int rc = GetAddrInfoW(widen(host).c_str(), nullptr, &hints, &list);
  if (rc != 0) {
    out.failure =
        (rc == WSAHOST_NOT_FOUND || rc == WSANO_DATA) ? kNoSuchHost : systemMessage(DWORD(rc));
    return out;
  }
  for (const ADDRINFOW* a = list; a; a = a->ai_next) {
    if (a->ai_family == AF_INET && a->ai_addrlen >= sizeof(sockaddr_in)) {
      sockaddr_in sin;
      std::memcpy(&sin, a->ai_addr, sizeof sin);
      out.addresses.emplace_back(boost::asio::ip::address_v4(ntohl(sin.sin_addr.s_addr)));
    } else if (a->ai_family == AF_INET6 && a->ai_addrlen >= sizeof(sockaddr_in6)) {
      sockaddr_in6 sin6;
      std::memcpy(&sin6, a->ai_addr, sizeof sin6);
      boost::asio::ip::address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), &sin6.sin6_addr, bytes.size());
      out.addresses.emplace_back(boost::asio::ip::address_v6(bytes, sin6.sin6_scope_id));
    }
  }
  FreeAddrInfoW(list);
  if (out.addresses.empty()) out.failure = kNoSuchHost;
  return out;
}

std::uint32_t interfaceIndex(const std::string&) { return 0; }

}  // namespace tovarek::platform
