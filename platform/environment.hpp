#pragma once
// The process environment.

#include <functional>
#include <string>
#include <string_view>

namespace tovarek::platform {

// The value of the variable `name` as UTF-8 text; empty text when it is unset.
std::string getEnv(std::string_view name);

// Where values of the environment come from: getEnv, or a table in tests.
using EnvLookup = std::function<std::string(std::string_view name)>;

}  // namespace tovarek::platform
