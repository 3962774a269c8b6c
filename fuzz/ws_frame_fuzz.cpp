// The frame reader over arbitrary bytes from a server. The first byte picks the options and how
// the bytes are cut into reads; the events must not depend on the cuts.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "link/ws/frame_reader.hpp"

using tovarek::ws::FrameReader;

namespace {

std::vector<std::string> run(std::string_view wire, bool compression, std::size_t chunk) {
  // A small reserve limit: the fuzzer's lengths claim far more than it sends. A small inflate
  // limit: a few bytes of deflate reach it, and the failure at the limit must not depend on the
  // cuts either.
  FrameReader reader({.compression = compression, .reserveLimit = 4096, .inflateLimit = 64 * 1024});
  std::vector<std::string> events;
  for (int guard = 0; guard < 1 << 20; ++guard) {
    const auto e = reader.next();
    switch (e) {
      case FrameReader::Event::NeedBytes: {
        if (wire.empty()) return events;
        const auto space = reader.space();
        if (space.empty()) std::abort();  // the reader must always take bytes when it asks
        const std::size_t n = std::min({space.size(), wire.size(), chunk});
        std::memcpy(space.data(), wire.data(), n);
        reader.commit(n);
        wire.remove_prefix(n);
        break;
      }
      case FrameReader::Event::Message: {
        auto m = reader.takeMessage();
        events.push_back("m" + std::to_string(m.text) + std::string(m.bytes.view()));
        break;
      }
      case FrameReader::Event::Ping:
      case FrameReader::Event::Pong:
        if (reader.payload().size() > 125) std::abort();
        events.push_back(std::to_string(int(e)) + std::string(reader.payload()));
        break;
      case FrameReader::Event::Close:
      case FrameReader::Event::Violation:
      case FrameReader::Event::Failed:
        events.push_back(std::to_string(int(e)) + std::to_string(reader.closeCode()) +
                         std::string(reader.payload()));
        if (reader.next() != e) std::abort();  // the end is final
        return events;
    }
  }
  std::abort();  // no progress
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const bool compression = data[0] & 1;
  const std::size_t chunk = 1 + (data[0] >> 1);
  const std::string_view wire(reinterpret_cast<const char*>(data + 1), size - 1);
  if (run(wire, compression, wire.size() + 1) != run(wire, compression, chunk)) std::abort();
  return 0;
}
