#pragma once
// A received message is written into one block straight from the network: a 300 MB job costs
// 300 MB once, with no pass of zeroing first, and memory is committed only as its bytes arrive,
// whatever size its frame header announced.

#include "platform/reserved_buffer.hpp"

namespace tovarek::ws {

using ByteBuffer = platform::ReservedBuffer;

}  // namespace tovarek::ws
