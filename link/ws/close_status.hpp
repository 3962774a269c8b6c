#pragma once
// The peer's close frame: which codes it may carry, and the failure text a read ends with.

#include <cstdint>
#include <string>
#include <string_view>

namespace tovarek::ws {

// 1000-1003, 1007-1013 and 3000-4999; the rest are reserved or may never appear on the wire.
bool isValidReceivedCloseCode(std::uint16_t code);

// "websocket: close 1000 (normal): reason": the description only for codes that have one, the
// reason only when the peer gave one.
std::string closeFailureText(std::uint16_t code, std::string_view reason);

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool isValidUtf8(std::string_view text);

}  // namespace tovarek::ws
