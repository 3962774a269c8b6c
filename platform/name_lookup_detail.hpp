#pragma once
// What lookupHost leaves to each platform's resolver, and what both make of its answers. Not part
// of the module's interface.

#include <boost/asio/ip/address.hpp>
#include <cstddef>
#include <string>
#include <vector>

#include "platform/name_lookup.hpp"

struct sockaddr;

namespace tovarek::platform::name_lookup_detail {

// The system's answer for a name without a NUL: its addresses, or the reason there are none.
NameLookup askSystem(const std::string& host);

// Appends the address of one entry of the system's answer when it is IPv4 or IPv6.
void addAddress(std::vector<boost::asio::ip::address>& to, int family, const sockaddr* address,
                std::size_t length);

}  // namespace tovarek::platform::name_lookup_detail
