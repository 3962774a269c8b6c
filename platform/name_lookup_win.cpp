#include "platform/name_lookup_detail.hpp"

// After the Asio headers, which bring in winsock2.h in the order it needs.
#include <windows.h>
#include <ws2tcpip.h>

#include "platform/win_text.hpp"

namespace tovarek::platform {

NameLookup name_lookup_detail::askSystem(const std::string& host) {
  ADDRINFOW hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  ADDRINFOW* list = nullptr;
  // Host names are UTF-8 text; the ANSI call would read them in the local code page.
  const int rc = GetAddrInfoW(widen(host).c_str(), nullptr, &hints, &list);
  if (rc == WSAHOST_NOT_FOUND || rc == WSANO_DATA) return NameLookup{{}, kNoSuchHost};
  if (rc != 0) return NameLookup{{}, systemMessage(DWORD(rc))};
  NameLookup out;
  for (const ADDRINFOW* a = list; a; a = a->ai_next) {
    addAddress(out.addresses, a->ai_family, a->ai_addr, a->ai_addrlen);
  }
  FreeAddrInfoW(list);
  return out;
}

std::uint32_t interfaceIndex(const std::string&) { return 0; }

}  // namespace tovarek::platform
