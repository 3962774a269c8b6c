/*
 * Asks getaddrinfo for a host's addresses of either family and turns its result codes into failure
 * text. The entries pass through addAddress in the order given, and the list is freed once they
 * are copied.
 */
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <system_error>

#include "platform/name_lookup_detail.hpp"

namespace tovarek::platform {
namespace {

std::string reasonFor(int rc, int savedErrno) {
  switch (rc) {
    case EAI_NONAME:
#ifdef EAI_NODATA
    case EAI_NODATA:
#endif
      return kNoSuchHost;
    case EAI_SYSTEM:
      // For this code alone the reason is in errno, which the caller reads right after the lookup.
      return std::generic_category().message(savedErrno);
    default:
      return gai_strerror(rc);
  }
}

}  // namespace

NameLookup name_lookup_detail::askSystem(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type, the same address could be listed once for each type.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* list = nullptr;
  errno = 0;
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
  if (rc != 0) return NameLookup{{}, reasonFor(rc, errno)};
  NameLookup out;
  for (const addrinfo* a = list; a; a = a->ai_next) {
    addAddress(out.addresses, a->ai_family, a->ai_addr, a->ai_addrlen);
  }
  ::freeaddrinfo(list);
  return out;
}

std::uint32_t interfaceIndex(const std::string& name) { return ::if_nametoindex(name.c_str()); }

}  // namespace tovarek::platform
