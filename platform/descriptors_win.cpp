#include "platform/descriptors.hpp"

namespace tovarek::platform {

// Windows limits sockets by memory and ports, not by a count per process: there is nothing to
// raise, and nothing to count against.
void raiseDescriptorLimit() {}

std::optional<std::size_t> descriptorsLeft() { return std::nullopt; }

}  // namespace tovarek::platform
