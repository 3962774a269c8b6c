/*
 * Picks the unit by divisibility by 1000: zero gives "0s", 1500 gives "1500ms".
 */
#include "base/duration_text.hpp"

namespace tovarek {

std::string durationText(std::chrono::milliseconds span) {
  const auto ms = span.count();
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + "s" : std::to_string(ms) + "ms";
}

}  // namespace tovarek
