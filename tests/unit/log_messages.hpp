#pragma once
// What tests read back from captured standard error: the log's messages without their time
// stamps, one per line (Wine's "\r\n" taken as a line end too).

#include <cstddef>
#include <string>
#include <vector>

namespace tovarek::testing_log {

inline std::vector<std::string> messages(const std::string& captured) {
  constexpr std::size_t kStamp = 20;  // "YYYY/MM/DD HH:MM:SS "
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < captured.size()) {
    const auto nl = captured.find('\n', pos);
    std::string line = captured.substr(pos, nl == std::string::npos ? nl : nl - pos);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(line.size() >= kStamp ? line.substr(kStamp) : line);
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  return out;
}

}  // namespace tovarek::testing_log
