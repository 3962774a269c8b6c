#pragma once
// Base64 of the standard alphabet (RFC 4648) with required padding. The decoder skips CR and LF
// anywhere and works in place: the output never overtakes the input, so a job is held once.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tovarek {

struct Base64Decoded {
  std::size_t size = 0;                    // decoded bytes, at the start of the buffer
  std::optional<std::size_t> errorOffset;  // first fault, counted in input bytes from 0

  bool ok() const { return !errorOffset; }
  // "illegal base64 data at input byte N"
  std::string errorText() const;
};

// Decodes `text` into its own first bytes. On failure the buffer's content is unspecified.
Base64Decoded decodeBase64InPlace(std::span<char> text);

// Standard alphabet with padding, no line breaks.
std::string encodeBase64(std::span<const std::uint8_t> bytes);
std::string encodeBase64(std::string_view bytes);

}  // namespace tovarek
