#pragma once
// The back-end connection's opening: TCP to the back-end or to the proxy the environment
// chooses, the proxy's tunnel, TLS for wss, then the WebSocket opening over that stream.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>

#include "base/result.hpp"
#include "base/url.hpp"
#include "link/proxy/proxy_choice.hpp"
#include "link/ws/client.hpp"

namespace tovarek::link {

// The whole opening: name resolution, TCP, proxy, TLS, request and answer.
inline constexpr std::chrono::seconds kOpeningLimit{45};

// Opens a connection to a ws or wss URL with the extra request headers, a proxy chosen from `env`,
// within `limit`. Fails with the text of the step that failed or was cut off. The arguments are
// taken by value: the coroutine starts only when awaited.
boost::asio::awaitable<Result<std::shared_ptr<ws::Connection>>> connectBackend(
    URL url, ws::Headers extraHeaders, ws::Clock::duration limit = kOpeningLimit,
    platform::EnvLookup env = proxy::processEnvironment());

}  // namespace tovarek::link
