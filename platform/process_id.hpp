#pragma once
// The running process's identifier, as Task Manager and ps show it.

#include <cstdint>

namespace tovarek::platform {

std::int64_t processId();

}  // namespace tovarek::platform
