#pragma once
// The body of GET /printers:
//   {"printers":[{"name":"Receipt","default":true,"state":"idle"},
//                {"name":"Labels","default":false,"state":"stopped","reason":"Paused"}]}
// with a line feed after it. "reason" is there only when the system gives one.

#include <string>
#include <string_view>
#include <vector>

#include "spool/queues.hpp"

namespace tovarek::localhttp {

std::string printersJson(const std::vector<spool::QueueInfo>& queues);

// `text` as a JSON string, quotes included. Control characters are escaped; bytes that are not
// UTF-8 become U+FFFD, so that any JSON reader takes the reply.
std::string jsonString(std::string_view text);

}  // namespace tovarek::localhttp
