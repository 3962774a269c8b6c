// SOCKS5 negotiation against a proxy that answers anything at all: no crash, no read out of
// bounds, never a byte taken beyond what was asked for, and never the password in a text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "link/proxy/socks5.hpp"

using tovarek::proxy::ProxyChoice;
using tovarek::proxy::ProxyKind;
using tovarek::proxy::Socks5Negotiation;

namespace {

constexpr std::string_view kPassword = "PaSsWoRd-42";

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint8_t mode = data[0];
  const std::uint8_t chunking = data[1];
  std::string_view answers(reinterpret_cast<const char*>(data) + 2, size - 2);

  static const char* const kHosts[] = {"backend.test", "10.0.0.7", "2001:db8::1", "[::1]", "x"};
  ProxyChoice proxy{ProxyKind::socks5, "socks.test", 1080, {}, {}};
  if (mode & 1) proxy.user = "alice";
  if (mode & 2) proxy.password = std::string(kPassword);
  Socks5Negotiation n(kHosts[(mode >> 2) % 5], 443, proxy);

  while (n.state() == Socks5Negotiation::State::running) {
    std::string out = n.takeOutput();
    check(out.size() <= 3 + 255 + 255 + 22);
    std::size_t want = n.bytesWanted();
    check(want > 0 && want <= 257);
    if (answers.empty()) break;
    // Sometimes offer more than asked: the surplus must stay untouched.
    std::size_t offer = (chunking & 1) ? answers.size() : std::min(want, 1 + answers.size() % want);
    offer = std::min(offer, answers.size());
    std::size_t taken = n.feed(answers.substr(0, offer));
    check(taken <= want && taken == std::min(offer, want));
    answers.remove_prefix(taken);
  }
  if (n.state() != Socks5Negotiation::State::running) {
    check(n.bytesWanted() == 0);
    check(n.takeOutput().empty());
    check(n.feed("more") == 0);
  }
  if (n.state() == Socks5Negotiation::State::failed) {
    check(!n.failureText().empty());
    check(n.failureText().find(kPassword) == std::string::npos);
  }
  return 0;
}
