#pragma once
// One connection to the back-end, from its opening to its teardown: runBackendConnection opens the
// WebSocket with the bearer token, starts readLoop on a coroutine of its own, pings every
// heartbeat period and sends what waits in the outbox, if it has one, until either side ends the
// connection. A back-end that sends no frame at all
// for two and a half periods while the reader waits is given up like a dropped one. Every failure
// is logged here; the caller only learns that the connection is over.
//
// The link is a transport: what a message means is the message handler's business.

#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "base/result.hpp"
#include "base/url.hpp"
#include "link/connect.hpp"
#include "link/outbox.hpp"
#include "link/ws/client.hpp"

namespace tovarek::link {

class StopSignal;

inline constexpr std::chrono::seconds kHeartbeatPeriod{30};

// The pause between the end of one connection and the next opening, in the configured seconds,
// which its log line names.
struct ReconnectDelay {
  std::int64_t seconds = 5;
  // How long each of those seconds lasts. Tests shorten it.
  ws::Clock::duration second = std::chrono::seconds(1);

  // Delays beyond what the clock can count (about 292 years) are cut to a century, the same as
  // for ever for a running agent; none is below zero.
  ws::Clock::duration pause() const {
    constexpr std::int64_t kCentury = 100LL * 365 * 24 * 3600;
    return second * std::clamp<std::int64_t>(seconds, 0, kCentury);
  }
};

// Every time limit of the link's life, in one place. Tests shorten them.
struct LinkTimings {
  std::chrono::milliseconds heartbeatPeriod = kHeartbeatPeriod;
  // The whole opening: name resolution, TCP, proxy, TLS, request and answer.
  ws::Clock::duration openingLimit = kOpeningLimit;
  // A pong or close reply the reader owes the back-end.
  ws::Clock::duration controlReplyLimit = ws::kControlReplyLimit;
  ReconnectDelay reconnect{};

  // How long the reader waits for the back-end's next frame. Every ping must be answered, so a
  // live back-end sends a frame at least once a period; two periods allow for a tick dropped
  // while a ping was still being written, and half a period more for the round trip and a busy
  // back-end: 75 s for the 30 s heartbeat.
  std::chrono::milliseconds silenceLimit() const { return heartbeatPeriod * 5 / 2; }
};

// Takes one whole data message, its buffer the handler's own from now on; the next message is not
// read until it returns, into a fresh buffer.
using MessageHandler = std::function<boost::asio::awaitable<void>(ws::ByteBuffer message)>;

// The opening step: connectBackend in the agent; tests put a connection over memory in its place.
using OpenConnection =
    std::function<boost::asio::awaitable<Result<std::shared_ptr<ws::Connection>>>(
        URL url, ws::Headers headers, ws::Clock::duration limit)>;

struct LinkSettings {
  // The back-end's URL, parsed once at start-up; a URL that did not parse is logged at every
  // attempt, and nothing is opened.
  Result<URL> backend{URL{}};
  std::string bearerToken;
  LinkTimings timings;
  MessageHandler onMessage;
  // Empty: connectBackend with the proxy the environment chooses.
  OpenConnection open;
  // Messages for the back-end, kept across connections; each connection sends what waits there,
  // oldest first, one at a time. Without one the agent sends the back-end nothing of its own.
  std::shared_ptr<Outbox> outbox;
  // The link's state, for those who show it: a connection is open; a connection, or an attempt
  // at one, has ended, with the failure's text as its log line shows it. Either may be empty.
  std::function<void()> onConnected;
  std::function<void(std::string failure)> onEnded;
};

// Runs one back-end connection until it ends, for whatever reason.
boost::asio::awaitable<void> runBackendConnection(const LinkSettings& settings);

// Receives messages one at a time and hands each to `onMessage` before reading the next. On a
// failed read: logs it, closes the connection and raises the stop signal with the failure's
// text. May outlive
// runBackendConnection, so it holds its own copy of the handler.
boost::asio::awaitable<void> readLoop(std::shared_ptr<ws::Connection> connection,
                                      std::shared_ptr<StopSignal> stop, MessageHandler onMessage);

}  // namespace tovarek::link
