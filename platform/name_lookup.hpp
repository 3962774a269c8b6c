#pragma once
// The system's name service, asked for the TCP addresses of a host name. The call blocks for as
// long as the system takes and cannot be cancelled: run it off the event loop.

#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <string>
#include <vector>

namespace tovarek::platform {

struct NameLookup {
  std::vector<boost::asio::ip::address> addresses;  // in the name service's order
  std::string failure;  // the reason when there are none: "no such host" or the system's words
};

NameLookup lookupHost(const std::string& host);

// The index of the network interface with this name, for an IPv6 zone; 0 where there is none.
// Windows knows its interfaces by number only here.
std::uint32_t interfaceIndex(const std::string& name);

// The reason given for a name that does not exist, on every platform.
inline constexpr const char* kNoSuchHost = "no such host";

}  // namespace tovarek::platform
