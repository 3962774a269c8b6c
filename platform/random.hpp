#pragma once
// Bytes from the operating system's cryptographic random source: getrandom on Linux,
// BCryptGenRandom on Windows. Used for WebSocket handshake keys and frame masking keys.

#include <cstddef>

namespace tovarek::platform {

// Fills `size` bytes at `data`. False only when the system refuses (never expected in practice);
// the buffer's content is then unspecified and must not be used.
bool randomBytes(void* data, std::size_t size);

}  // namespace tovarek::platform
