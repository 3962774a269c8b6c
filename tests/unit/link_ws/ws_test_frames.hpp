#pragma once
// Building server frames byte by byte for the reader's tests, and driving the reader over them.

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "link/ws/frame_reader.hpp"

namespace tovarek::ws::testing {

// An unmasked frame as a server sends it. `first` is the whole first byte (FIN, RSV, opcode).
inline std::string serverFrame(std::uint8_t first, std::string_view payload) {
  std::string f(1, char(first));
  const std::size_t n = payload.size();
  if (n < 126) {
    f += char(n);
  } else if (n < 65536) {
    f += char(126);
    f += char(n >> 8);
    f += char(n & 0xFF);
  } else {
    f += char(127);
    for (int i = 7; i >= 0; --i) f += char((std::uint64_t(n) >> (8 * i)) & 0xFF);
  }
  f += payload;
  return f;
}

inline std::string closePayload(std::uint16_t code, std::string_view reason = {}) {
  std::string p{char(code >> 8), char(code & 0xFF)};
  p += reason;
  return p;
}

// Raw deflate of one message with the final 00 00 FF FF removed, as a sender without context
// takeover writes it.
inline std::string deflateMessage(std::string_view text) {
  z_stream z{};
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, uLong(text.size())) + 16, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = uInt(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = uInt(out.size());
  deflate(&z, Z_SYNC_FLUSH);
  out.resize(out.size() - z.avail_out);
  deflateEnd(&z);
  out.resize(out.size() - 4);
  return out;
}

// Feeds `wire` to the reader `chunk` bytes at a time and writes down every event, one line each:
// "text:<bytes>", "binary:<bytes>", "ping:<payload>", "pong:<payload>", "close:<code>:<reason>",
// "violation:<findings>", "failed:<text>". Stops at a close, violation or failure.
inline std::vector<std::string> readAll(FrameReader& reader, std::string_view wire,
                                        std::size_t chunk = SIZE_MAX) {
  std::vector<std::string> events;
  for (;;) {
    switch (reader.next()) {
      case FrameReader::Event::NeedBytes: {
        if (wire.empty()) return events;
        const auto space = reader.space();
        const std::size_t n = std::min({space.size(), wire.size(), chunk});
        std::copy_n(wire.data(), n, space.data());
        reader.commit(n);
        wire.remove_prefix(n);
        break;
      }
      case FrameReader::Event::Message: {
        Message m = reader.takeMessage();
        events.push_back((m.text ? "text:" : "binary:") + std::string(m.bytes.view()));
        break;
      }
      case FrameReader::Event::Ping:
        events.push_back("ping:" + std::string(reader.payload()));
        break;
      case FrameReader::Event::Pong:
        events.push_back("pong:" + std::string(reader.payload()));
        break;
      case FrameReader::Event::Close:
        events.push_back("close:" + std::to_string(reader.closeCode()) + ":" +
                         std::string(reader.payload()));
        return events;
      case FrameReader::Event::Violation:
        events.push_back("violation:" + std::string(reader.payload()));
        return events;
      case FrameReader::Event::Failed:
        events.push_back("failed:" + std::string(reader.payload()));
        return events;
    }
  }
}

}  // namespace tovarek::ws::testing
