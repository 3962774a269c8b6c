#include "platform/name_lookup.hpp"

#include <cstring>

#include "platform/name_lookup_detail.hpp"

#ifdef _WIN32
// After the Asio headers, which bring in winsock2.h in the order it needs.
#include <ws2tcpip.h>
#else
#include <netinet/in.h>
#include <sys/socket.h>
#endif

namespace tovarek::platform {

NameLookup lookupHost(const std::string& host) {
  // A NUL would cut the name short and make the system look up another one.
  if (host.find('\0') != std::string::npos) return NameLookup{{}, kNoSuchHost};
  NameLookup out = name_lookup_detail::askSystem(host);
  if (out.addresses.empty() && out.failure.empty()) out.failure = kNoSuchHost;
  return out;
}

namespace name_lookup_detail {

void addAddress(std::vector<boost::asio::ip::address>& to, int family, const sockaddr* address,
                std::size_t length) {
  if (family == AF_INET && length >= sizeof(sockaddr_in)) {
    sockaddr_in sin;
    std::memcpy(&sin, address, sizeof sin);
    to.emplace_back(boost::asio::ip::address_v4(ntohl(sin.sin_addr.s_addr)));
  } else if (family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
    sockaddr_in6 sin6;
    std::memcpy(&sin6, address, sizeof sin6);
    boost::asio::ip::address_v6::bytes_type bytes;
    std::memcpy(bytes.data(), &sin6.sin6_addr, bytes.size());
    to.emplace_back(boost::asio::ip::address_v6(bytes, sin6.sin6_scope_id));
  }
}

}  // namespace name_lookup_detail
}  // namespace tovarek::platform
