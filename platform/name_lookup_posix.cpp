#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "platform/name_lookup.hpp"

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
      return std::generic_category().message(savedErrno);
    default:
      return gai_strerror(rc);
  }
}

}  // namespace

NameLookup lookupHost(const std::string& host) {
  NameLookup out;
  // A NUL would cut the name short and make the system look up another one.
  if (host.find('\0') != std::string::npos) {
    out.failure = kNoSuchHost;
    return out;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* list = nullptr;
  errno = 0;
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
  if (rc != 0) {
    out.failure = reasonFor(rc, errno);
    return out;
  }
  for (const addrinfo* a = list; a; a = a->ai_next) {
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
  ::freeaddrinfo(list);
  if (out.addresses.empty()) out.failure = kNoSuchHost;
  return out;
}

std::uint32_t interfaceIndex(const std::string& name) { return ::if_nametoindex(name.c_str()); }

}  // namespace tovarek::platform
