#pragma once
// The connection step with its name service passed in, so that tests can stand in for the
// system's: a lookup that hangs, names with addresses of both families.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "platform/name_lookup.hpp"

namespace tovarek::net::dial_detail {

// Blocking; runs on a thread of its own, which it may hold for as long as the system takes.
using Lookup = std::function<platform::NameLookup(const std::string& host)>;

// How long the addresses of the second family wait for those of the first.
inline constexpr std::chrono::milliseconds kFallbackDelay{300};

// The least time an attempt gets when several addresses share what is left of the limit.
inline constexpr std::chrono::seconds kMinAttemptTime{2};

boost::asio::awaitable<Result<boost::asio::ip::tcp::socket>> dialTcp(
    std::string_view target, std::chrono::steady_clock::time_point deadline, Lookup lookup);

}  // namespace tovarek::net::dial_detail
