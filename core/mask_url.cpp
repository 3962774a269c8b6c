#include "core/mask_url.hpp"

#include "base/url.hpp"

namespace tovarek::core {
namespace {

constexpr std::size_t kLongest = 7;  // bytes shown in full; longer pieces are cut to 4
constexpr std::size_t kKept = 4;
constexpr std::string_view kMask = "****";

// Returns whether anything was cut.
bool maskPath(std::string& path) {
  std::string out;
  out.reserve(path.size());
  bool cut = false;
  for (std::size_t start = 0;;) {
    const std::size_t slash = path.find('/', start);
    const std::string_view segment = std::string_view(path).substr(start, slash - start);
    if (segment.size() > kLongest) {
      out += segment.substr(0, kKept);
      out += kMask;
      cut = true;
    } else {
      out += segment;
    }
    if (slash == std::string::npos) break;
    out += '/';
    start = slash + 1;
  }
  if (cut) path = std::move(out);
  return cut;
}

// Keys and short values stay exactly as configured; a long value is measured and cut decoded,
// then escaped again.
std::string maskQuery(std::string_view query) {
  std::string out;
  out.reserve(query.size());
  for (std::size_t start = 0;;) {
    const std::size_t amp = query.find('&', start);
    const std::string_view param = query.substr(start, amp - start);
    // An item without '=' is measured whole: it may be a bare token.
    const std::size_t eq = param.find('=');
    const std::size_t valueStart = eq == std::string_view::npos ? 0 : eq + 1;
    const std::string_view raw = param.substr(valueStart);
    auto decoded = queryUnescape(raw);
    const std::string value = decoded ? std::move(decoded.value()) : std::string(raw);
    if (value.size() > kLongest) {
      out += param.substr(0, valueStart);
      out += queryEscape(std::string_view(value).substr(0, kKept));
      out += queryEscape(kMask);
    } else {
      out += param;
    }
    if (amp == std::string_view::npos) break;
    out += '&';
    start = amp + 1;
  }
  return out;
}

// A long fragment, measured and cut decoded, written escaped with the mask as "%2A%2A%2A%2A"
// like the other masks.
void maskFragment(URL& u) {
  if (u.fragment.size() <= kLongest) return;
  URL kept;
  kept.fragment = u.fragment.substr(0, kKept);
  u.rawFragment = kept.escapedFragment() + queryEscape(kMask);
  u.fragment = kept.fragment + std::string(kMask);
}

}  // namespace

std::string maskURL(std::string_view url) {
  // Where the parser cannot tell where a password ends, nothing from the "//" to the last '@' is
  // shown, whether or not the URL parses: what it read as host or path may be part of a password.
  std::string clear(url);
  if (const auto hidden = unclearUserInfo(url)) {
    clear.replace(hidden->first, hidden->second - hidden->first, kMask);
  }
  auto parsed = parseURL(clear);
  if (!parsed) {
    auto original = parseURL(url);
    if (!original) return maskURLText(url);
    // What follows the last '@' is no host: a URL that parses is shown as its scheme alone.
    URL shown;
    shown.scheme = std::move(original->scheme);
    shown.user = UserInfo{std::string(kMask), {}, false};
    return shown.string();
  }
  URL& u = parsed.value();
  // A cut path is always written in the standard escaping, even where the cut left it equal to
  // what was configured.
  if (maskPath(u.path)) u.rawPath.clear();
  if (u.user && u.user->hasPassword && !u.user->password.empty()) {
    u.user->password = std::string(kMask);
  }
  if (!u.rawQuery.empty()) u.rawQuery = maskQuery(u.rawQuery);
  maskFragment(u);
  return u.string();
}

}  // namespace tovarek::core
