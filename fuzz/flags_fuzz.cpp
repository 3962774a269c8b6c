// Any command line (words split at NUL bytes): parsing never crashes, a help request or fault
// always ends with the usage text and its status, and an integer that reads writes back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/flags.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> words;
  for (std::size_t start = 0;;) {
    const std::size_t end = text.find('\0', start);
    words.emplace_back(text.substr(start, end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  const auto parsed = tovarek::core::parseFlags("agent", words);
  if (const auto* exit = std::get_if<tovarek::core::FlagsExit>(&parsed)) {
    const std::string usage = tovarek::core::usageText("agent");
    if (exit->status != 0 && exit->status != 2) std::abort();
    if (!exit->text.ends_with(usage)) std::abort();
    if ((exit->status == 0) != (exit->text == usage)) std::abort();
  }
  if (auto n = tovarek::core::parseFlagInt(text)) {
    auto again = tovarek::core::parseFlagInt(std::to_string(n.value()));
    if (!again || again.value() != n.value()) std::abort();
  }
  return 0;
}
