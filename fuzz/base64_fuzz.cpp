// Every input through every Base64 decoder this CPU can run, checked against a byte-at-a-time
// state machine of the same rules: same success or same fault offset, same bytes. The input also
// goes through the encoder and back.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/base64.hpp"
#include "base/base64_bulk.hpp"

namespace {

// An empty errorOffset means success. On a fault, bytes stays empty, even if whole groups were
// decoded before it.
struct Outcome {
  std::optional<std::size_t> errorOffset;
  std::string bytes;
};

int valueOf(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Line breaks are skipped in every state, even between or after the pads, but still count in the
// reported offsets.
Outcome stateMachineDecode(std::string_view text) {
  enum class State { InGroup, WantSecondPad, Padded } state = State::InGroup;
  std::string out;
  std::uint32_t bits = 0;
  std::size_t inGroup = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\r' || c == '\n') continue;
    if (state == State::Padded) return {i, {}};
    if (state == State::WantSecondPad) {
      // The offset is one byte before the offending one, so "QQ=A" faults at 2, the first pad.
      if (c != '=') return {i - 1, {}};
      state = State::Padded;
      continue;
    }
    if (const int v = valueOf(c); v >= 0) {
      bits = bits << 6 | static_cast<std::uint32_t>(v);
      if (++inGroup == 4) {
        // Four 6-bit values make 24 bits, cut into three bytes from the top: "TWFu" gives "Man".
        out +=
            {static_cast<char>(bits >> 16), static_cast<char>(bits >> 8), static_cast<char>(bits)};
        bits = 0;
        inGroup = 0;
      }
      continue;
    }
    // A pad needs at least two digits before it, since one digit holds only 6 bits, less than a
    // byte.
    if (c != '=' || inGroup < 2) return {i, {}};
    if (inGroup == 2) {
      // Two digits hold 12 bits; the low four are dropped unchecked, so "QR==" decodes to "A" just
      // as "QQ==" does.
      out += static_cast<char>(bits >> 4);
      state = State::WantSecondPad;
    } else {
      out += {static_cast<char>(bits >> 10), static_cast<char>(bits >> 2)};
      state = State::Padded;
    }
  }
  if (state == State::WantSecondPad) return {text.size(), {}};
  // Steps back by the digits of the unfinished group, so "TWFuQ" faults at 4. Line breaks inside
  // that group are not counted.
  if (state == State::InGroup && inGroup != 0) return {text.size() - inGroup, {}};
  return {std::nullopt, out};
}

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const Outcome want = stateMachineDecode(text);

  using namespace tovarek;
  for (const auto& decoder : base64_detail::usableBulkDecoders()) {
    // Exactly the input's size, so that the sanitizer sees any access past the end.
    auto buffer = std::make_unique<char[]>(size);
    // Each decoder needs a fresh copy, because decoding overwrites its input.
    std::memcpy(buffer.get(), data, size);
    const Base64Decoded got =
        base64_detail::decodeInPlaceWith(decoder.decode, std::span<char>(buffer.get(), size));
    check(got.errorOffset == want.errorOffset);
    // After a fault only the offset is compared, not what the decoder left in the buffer.
    if (got.ok()) check(std::string_view(buffer.get(), got.size) == want.bytes);
  }

  std::string encoded = encodeBase64(text);
  const Base64Decoded back = decodeBase64InPlace(encoded);
  check(back.ok() && std::string_view(encoded.data(), back.size) == text);
  return 0;
}
