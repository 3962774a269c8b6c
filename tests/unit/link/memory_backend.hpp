#pragma once
// A back-end played over a scripted stream under the WebSocket client, for the link's own tests:
// it sends the frames the test queues, answers pings as told and keeps the opcode and time of
// every frame the agent writes. The stream's fail count breaks the n-th I/O step and every one
// after it, so that a loop over n breaks the connection at each step in turn.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "link/ws/client.hpp"
#include "net/await.hpp"
#include "tests/unit/scripted_stream.hpp"

namespace tovarek::testing_link {

using Clock = std::chrono::steady_clock;
using testing_stream::FailCount;
using testing_stream::ScriptedStream;

inline constexpr int kClose = 0x8;
inline constexpr int kPing = 0x9;
inline constexpr int kPong = 0xA;

// An unmasked frame with the FIN bit, as a server sends it.
inline std::string serverFrame(int opcode, std::string_view payload) {
  std::string f(1, char(0x80 | opcode));
  if (payload.size() < 126) {
    f += char(payload.size());
  } else {
    f += char(127);
    for (int i = 7; i >= 0; --i) f += char((std::uint64_t(payload.size()) >> (8 * i)) & 0xFF);
  }
  return f.append(payload);
}

inline constexpr int kText = 0x1;

struct Written {
  int opcode;
  Clock::time_point at;
  std::string payload;  // unmasked
};

// The payload of one whole masked frame, as a client sends it.
inline std::string unmaskedPayload(std::string_view frame) {
  std::size_t at = 2;
  std::uint64_t n = static_cast<unsigned char>(frame[1]) & 0x7F;
  if (n >= 126) {
    const std::size_t lengthBytes = n == 126 ? 2 : 8;
    n = 0;
    for (std::size_t i = 0; i < lengthBytes; ++i)
      n = n << 8 | static_cast<unsigned char>(frame[at++]);
  }
  const std::string_view key = frame.substr(at, 4);
  std::string payload(frame.substr(at + 4, n));
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = char(payload[i] ^ key[i % 4]);
  return payload;
}

class MemoryBackend {
 public:
  struct Script {
    bool answerPings = true;
    // After this many pings the back-end closes with 1000 (0: never).
    int closeAfterPings = 0;
    // The back-end takes none of the agent's bytes: every write waits until it is given up.
    bool stallWrites = false;
  };

  MemoryBackend(boost::asio::any_io_executor ex, Script script, FailCount& failCount)
      : stream_(ex, failCount), script_(script) {
    if (script.stallWrites) stream_.stallWrites();
    // The agent writes each frame whole, in one piece.
    stream_.onWrite = [this](std::string_view frame) {
      const int opcode = static_cast<unsigned char>(frame[0]) & 0x0F;
      written_.push_back({opcode, Clock::now(), unmaskedPayload(frame)});
      if (opcode != kPing) return;
      if (script_.answerPings) send(serverFrame(kPong, ""));
      if (pings() == script_.closeAfterPings) send(serverFrame(kClose, "\x03\xE8"));
    };
  }

  ScriptedStream& stream() { return stream_; }
  void send(const std::string& frame) { stream_.incoming(frame); }
  void end() { stream_.end(); }
  const std::vector<Written>& written() const { return written_; }
  // The text messages the agent sent, in order.
  std::vector<std::string> texts() const {
    std::vector<std::string> t;
    for (const Written& w : written_) {
      if (w.opcode == kText) t.push_back(w.payload);
    }
    return t;
  }
  int pings() const {
    int n = 0;
    for (const Written& w : written_) n += w.opcode == kPing;
    return n;
  }
  bool closed() const { return stream_.closed(); }
  // Whether a step failed.
  bool failed() const { return stream_.failCount().reached(); }

 private:
  ScriptedStream stream_;
  Script script_;
  std::vector<Written> written_;
};

// A connection over a fresh MemoryBackend, as the opening would hand it over; `backend` points
// at the back-end, which lives as long as the connection.
inline std::shared_ptr<ws::Connection> memoryConnection(boost::asio::any_io_executor ex,
                                                        MemoryBackend::Script script,
                                                        FailCount& failCount,
                                                        MemoryBackend*& backend) {
  auto owned = std::make_shared<MemoryBackend>(ex, script, failCount);
  backend = owned.get();
  return std::make_shared<ws::Connection>(owned->stream().connection(owned), "10.0.0.2:50000",
                                          "10.0.0.1:443", false, "");
}

}  // namespace tovarek::testing_link
