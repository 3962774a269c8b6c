// Any text: parsing never crashes, and a parsed URL written out parses back to the same URL,
// whose writing is then stable. Its masked form for the log is a URL too.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/mask_url.hpp"
#include "base/url.hpp"

namespace {

bool sameURL(const tovarek::URL& a, const tovarek::URL& b) {
  if (a.user.has_value() != b.user.has_value()) return false;
  if (a.user &&
      (a.user->username != b.user->username || a.user->hasPassword != b.user->hasPassword ||
       a.user->password != b.user->password)) {
    return false;
  }
  return a.scheme == b.scheme && a.opaque == b.opaque && a.host == b.host && a.path == b.path &&
         a.hasQuery == b.hasQuery && a.rawQuery == b.rawQuery && a.fragment == b.fragment;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)tovarek::maskURL(text, tovarek::URLMask::asWritten);
  (void)tovarek::splitHostPort(text);
  if (auto q = tovarek::queryUnescape(text)) {
    auto back = tovarek::queryUnescape(tovarek::queryEscape(q.value()));
    if (!back || back.value() != q.value()) std::abort();
  }
  auto url = tovarek::parseURL(text);
  if (!url) return 0;
  (void)url->hostname();
  (void)url->port();
  (void)url->requestURI();
  const std::string written = url->string();
  auto again = tovarek::parseURL(written);
  if (!again || !sameURL(url.value(), again.value())) std::abort();
  if (again->string() != written) std::abort();
  if (!tovarek::parseURL(tovarek::maskURL(text, tovarek::URLMask::rewritten))) std::abort();
  return 0;
}
