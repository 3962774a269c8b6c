#pragma once
// The two routes of the local service: POST /print hands one job to raw print delivery and
// answers after the attempt with its outcome; /health answers "ok" to any method.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

#include "job/hand_off.hpp"
#include "localhttp/reply.hpp"
#include "localhttp/request.hpp"

namespace tovarek::localhttp {

// job::deliver in the service; a recorder in tests.
using PrintFunction = std::function<boost::asio::awaitable<job::PrintOutcome>(
    std::string_view address, std::int64_t port, std::span<char> data)>;

boost::asio::awaitable<void> handleLocalPrint(Reply& reply, Request& request,
                                              const PrintFunction& print);
boost::asio::awaitable<void> handleHealth(Reply& reply, Request& request);

// Why a print request must be refused because a web page may have sent it: an Origin that is
// not a loopback origin, or a Host (or absolute target) that names another host. Nothing when
// the request comes from a program on this machine.
std::optional<std::string_view> crossSiteRefusal(const RequestHead& head);

}  // namespace tovarek::localhttp
