// The proxy's answer to CONNECT, whatever it holds: no crash, and the reader never takes a byte
// past the first blank line, so the tunnel's bytes stay where they are.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "link/proxy/http_connect.hpp"

using tovarek::proxy::ConnectAnswer;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const bool polite = data[0] & 1;
  std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);

  ConnectAnswer answer;
  std::size_t total = 0;
  while (answer.state() == ConnectAnswer::State::reading && total < bytes.size()) {
    std::size_t want = answer.bytesWanted();
    check(want >= 1 && want <= 4);
    std::string_view offer = bytes.substr(total, polite ? want : bytes.size());
    std::size_t taken = answer.feed(offer);
    check(taken <= offer.size());
    if (polite) check(taken == offer.size());
    if (taken == 0) break;
    total += taken;
  }
  std::size_t end = bytes.find("\r\n\r\n");
  if (answer.state() == ConnectAnswer::State::open) {
    check(end != std::string_view::npos && total == end + 4);
  }
  if (answer.state() == ConnectAnswer::State::failed) {
    check(!answer.failureText().empty());
    check(end == std::string_view::npos || total <= end + 4);
  }
  if (answer.state() != ConnectAnswer::State::reading) check(answer.bytesWanted() == 0);
  return 0;
}
