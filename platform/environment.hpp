#pragma once
// The process environment.

#include <string>
#include <string_view>

namespace tovarek::platform {

// The value of the variable `name` as UTF-8 text; empty text when it is unset.
std::string getEnv(std::string_view name);

}  // namespace tovarek::platform
