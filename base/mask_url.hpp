#pragma once
// URLs as the log and the error texts show them: whatever could be a secret hidden. Passwords
// are hidden whole; path segments, query values, query items without '=' (bare tokens) and the
// fragment, each of 8 bytes or more, keep their first 4 bytes followed by the mask: URLs of ours
// carry tokens there. Host and query keys stay, and so does a port, as long as it is all digits:
// anything else in its place is what a password pasted without its host looks like
// ("http://alice:S3cret") and is hidden like one.
//
// Where the text has an '@' after the end of its authority (see unclearUserInfo), a password may
// hold the '/', '?' or '#' that ended it, and nothing from the "//" to the last '@' shows.

#include <cstdint>
#include <string>
#include <string_view>

namespace tovarek {

enum class URLMask : std::uint8_t {
  // The URL parsed and written out again: scheme in lower case, a path left alone as configured
  // when that is a valid escaping, otherwise the standard escaping, in which the masks are
  // written "%2A%2A%2A%2A", a password's too:
  //   "wss://user:%2A%2A%2A%2A@h/ws/abcd%2A%2A%2A%2A?token=abcd%2A%2A%2A%2A"
  // The start line shows this form. A text that does not parse comes out as `asWritten`.
  rewritten,
  // The text as it was written, which need not parse, cut where it shows a secret; a password
  // becomes "xxxxx" and a cut piece is followed by "****":
  //   "ws://u:xxxxx@h:1/ws/abcd****?k=0123****"
  // Error texts that quote a rejected URL show this form.
  asWritten,
};

std::string maskURL(std::string_view url, URLMask form);

}  // namespace tovarek
