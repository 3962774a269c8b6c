#pragma once
// A time span as the log and the error texts write it: whole seconds as "75s", anything else in
// milliseconds, "150ms".

#include <chrono>
#include <string>

namespace tovarek {

std::string durationText(std::chrono::milliseconds span);

}  // namespace tovarek
