#pragma once
// One connection to the back-end, from its opening to its teardown: `run` opens the WebSocket with
// the bearer token, starts `readLoop` on a coroutine of its own and pings every 30 seconds until
// either side ends the connection. A back-end that sends no frame at all for 75 seconds while the
// reader waits is given up like a dropped one. Every failure is logged here; the caller only
// learns that the connection is over.

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>

#include <boost/asio/awaitable.hpp>

#include "base/json.hpp"
#include "core/config.hpp"

namespace tovarek {

namespace ws {
class Connection;
}
class StopSignal;

// A print job as the back-end sends it.
struct PrintJob {
  json::Text PrinterIP;
  std::int64_t PrinterPort = 0;
  json::Text DataBase64;
};

inline constexpr auto kPrintJobFields =
    json::record("PrintJob", json::field("printer_ip", &PrintJob::PrinterIP),
                 json::field("printer_port", &PrintJob::PrinterPort),
                 json::field("data_base64", &PrintJob::DataBase64));

inline constexpr std::chrono::seconds kHeartbeatPeriod{30};

// The heartbeat period, and the silence limit that follows from it. Tests shorten them.
struct LinkTimings {
  std::chrono::milliseconds heartbeatPeriod = kHeartbeatPeriod;

  // How long the reader waits for the back-end's next frame. Every ping must be answered, so a
  // live back-end sends a frame at least once a period; two periods allow for a tick dropped
  // while a ping was still being written, and half a period more for the round trip and a busy
  // back-end: 75 s for the 30 s heartbeat.
  std::chrono::milliseconds silenceLimit() const { return heartbeatPeriod * 5 / 2; }
};

// Runs one back-end connection until it ends, for whatever reason.
boost::asio::awaitable<void> run(const Config& config, LinkTimings timings = {});

// Receives messages one at a time and hands each to handlePrintJob before reading the next. On a
// failed read: logs it, closes the connection and gives the stop signal. May outlive `run`.
boost::asio::awaitable<void> readLoop(std::shared_ptr<ws::Connection> connection,
                                      std::shared_ptr<StopSignal> stop);

// Reads one whole message as a PrintJob and delivers it. The message's bytes are used in place
// (the print data is decoded where it lies).
boost::asio::awaitable<void> handlePrintJob(std::span<char> message);

}  // namespace tovarek
